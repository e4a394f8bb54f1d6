// MPR selection: neighbors that are the only way to some two-hop neighbor
// first, then greedily the neighbor covering most uncovered two-hop
// neighbors. The result lives in the neighbor statuses; mpr_seq_nu counts
// the selections.
#include <iterator>

#include "daemon/node.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/olsr.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "trace/trace.hpp"

namespace kelp {

namespace {

bool counts(uint8_t status) { return status != ASYM_NEIGHBOR && status != LOST_NEIGHBOR; }

}  // namespace

// Must run before the other steps: it turns last round's MPRs back to SYM_NEIGHBOR, the only
// status olsr_find_sole_reachers accepts.
void olsr_reset_mpr_counts(node& n, mpr_link_count& total) {
  n.neighbor_table.for_each([&total](neighbor_entry& e) {
    if (!counts(e.status)) {
      // Zero keeps this neighbor out of olsr_find_best_cover, which needs a coverage above 0.
      e.coverage = 0;
      return;
    }
    if (e.status == MPR_NEIGHBOR) e.status = SYM_NEIGHBOR;
    const auto links = static_cast<int32_t>(std::distance(e.links.begin(), e.links.end()));
    e.coverage = links;
    total += static_cast<mpr_link_count>(links);
  });
}

void olsr_find_sole_reachers(node& n, std::forward_list<neighbor_entry*>& candidates) {
  // Candidates keep the order of the walk, so their trace events do too.
  auto tail = candidates.before_begin();
  // A forward_list has no push_back, so the last cell is found once and then carried along.
  for (auto it = candidates.begin(); it != candidates.end(); ++it) tail = it;
  n.two_hop_neighbor_table.for_each([&tail, &candidates](two_hop_neighbor_entry& t) {
    t.covered = 0;
    // A neighbor that is the sole way to two entries is listed twice; choosing it again adds
    // nothing to covered, since its entries are already marked.
    if (t.pointer_count == 1 && !t.pointers.empty() && t.pointers.front()->status == SYM_NEIGHBOR)
      tail = candidates.insert_after(tail, t.pointers.front());
  });
}

void olsr_choose_mpr(node& n, neighbor_entry* entry, mpr_link_count& covered) {
  entry->status = MPR_NEIGHBOR;
  if (n.trace.trace_enabled) trace_event(n, "CHANGE NEIGHBOR STATUS : MPR ", entry->address, nullptr, 0);
  for (const two_hop_link& l : entry->links) {
    two_hop_neighbor_entry* t = l.entry;
    if (t->covered) continue;
    t->covered = 1;
    for (neighbor_entry* m : t->pointers) {
      // Same filter as in the total, so covered meets total once every linked entry is covered.
      // With A reaching X and Y, and B reaching Y, total is 3; choosing A adds 1 for X and 2 for
      // Y, leaving both coverages at 0.
      if (!counts(m->status)) continue;
      ++covered;
      --m->coverage;
    }
  }
}

neighbor_entry* olsr_find_best_cover(node& n) {
  neighbor_entry* best = nullptr;
  int32_t best_value = 0;
  n.neighbor_table.for_each([&](neighbor_entry& e) {
    // Strictly greater: on a tie the first in table order wins.
    if (e.coverage > best_value) {
      best = &e;
      best_value = e.coverage;
    }
  });
  return best;
}

void olsr_calculate_mpr_set(node& n) {
  mpr_link_count total = 0;
  mpr_link_count covered = 0;
  olsr_reset_mpr_counts(n, total);

  std::forward_list<neighbor_entry*> candidates;
  olsr_find_sole_reachers(n, candidates);
  if (n.debug_level) n.out.printf(" nombre de liens total: %d\n", static_cast<int>(total));
  for (neighbor_entry* c : candidates) olsr_choose_mpr(n, c, covered);
  if (n.debug_level) n.out.printf(" nombre de liens total: %d\n", static_cast<int>(covered));

  while (covered < total) {
    neighbor_entry* best = olsr_find_best_cover(n);
    // No neighbor has uncovered links left, so another round could not raise covered and the loop
    // would not end.
    if (!best) break;
    olsr_choose_mpr(n, best, covered);
  }
  // Moves on each selection, even when the same MPRs result.
  ++n.mpr_seq_nu;
}

}  // namespace kelp
