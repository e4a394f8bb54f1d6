// Neighbor entries and their two-hop links. Releasing a link also drops the
// matching back pointer and, once nothing reaches it, the two-hop entry, so
// the two tables stay one consistent graph.
#include "neighborhood/neighbor_table.hpp"

#include <deque>
#include <new>

#include "daemon/node.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "trace/trace.hpp"

namespace kelp {

namespace {

void trace_neighbor(node& n, const char* action, uint32_t address) {
  if (n.trace.trace_enabled) trace_event(n, action, address, nullptr, 0);
}

// The link cell itself is already off the neighbor's list. The back pointer
// is matched by identity, not by address: with two neighbor entries of one
// address (a fixed neighbor listed twice), matching by address would strip
// the other entry's pointer too and leave its link dangling.
void release_link(node& n, neighbor_entry* neighbor, two_hop_neighbor_entry* target) {
  --target->pointer_count;
  olsr_remove_neighbor_pointers(target, neighbor);
  if (target->pointer_count < 1) n.two_hop_neighbor_table.erase(target);
}

// Detaches the list and puts back, each at the front, the cells that keep
// living; drop releases what it takes.
template <class Drop>
void filter_links(node& n, neighbor_entry* entry, Drop&& drop) {
  std::forward_list<two_hop_link> detached;
  detached.swap(entry->links);
  while (!detached.empty()) {
    two_hop_link cell = detached.front();
    // drop may release the two-hop entry: its address is read first.
    const uint32_t address = cell.entry->address;
    if (drop(cell)) {
      olsr_forget_two_hop_link(n, entry, address, &detached.front());
      detached.pop_front();
    } else
      entry->links.splice_after(entry->links.before_begin(), detached, detached.before_begin());
  }
}

}  // namespace

neighbor_entry* olsr_insert_neighbor_table(node& n, neighbor_entry* entry) {
  entry->hash = address_hash(entry->address);
  // Null, with the entry released, when memory runs out.
  neighbor_entry* e = n.neighbor_table.try_insert(entry);
  if (e) trace_neighbor(n, "ADD NEIGHBOR", e->address);
  return e;
}

neighbor_entry* olsr_lookup_neighbor_table(const node& n, uint32_t address) {
  return n.neighbor_table.lookup(address);
}

void olsr_delete_neighbor_table(node& n, neighbor_entry* entry) {
  while (!entry->links.empty()) {
    two_hop_neighbor_entry* target = entry->links.front().entry;
    olsr_forget_two_hop_link(n, entry, target->address, &entry->links.front());
    entry->links.pop_front();
    release_link(n, entry, target);
  }
  trace_neighbor(n, "DELETE NEIGHBOR", entry->address);
  n.neighbor_table.erase(entry);
}

void olsr_timeout_neighbor_table(node& n) {
  for (int b = 0; b < HASHSIZE; ++b) {
    for (neighbor_entry* e = n.neighbor_table.first(b); e;) {
      neighbor_entry* succ = n.neighbor_table.next(e);
      if (n.debug_level) {
        n.out.printf("timeout: %d   %d\n ", e->expiry.tv_sec, e->expiry.tv_usec);
        n.out.printf("now: %d   %d\n ", n.now.tv_sec, n.now.tv_usec);
      }
      if (time_expired(e->expiry, n.now)) {
        if (e->status == ASYM_NEIGHBOR || e->status == LOST_NEIGHBOR) {
          if (n.debug_level) n.out.printf("deleting neighbor entry\n");
          olsr_delete_neighbor_table(n, e);
          n.neighborhood_changed = true;
          n.topology_changed = true;
        } else {
          // Advertised as lost by this tick's HELLO; deleted at the next
          // tick unless it is heard again. Its links wait until then.
          e->status = LOST_NEIGHBOR;
        }
      } else {
        olsr_timeout_two_hop_links(n, e);
      }
      e = succ;
    }
  }
}

void olsr_timeout_two_hop_links(node& n, neighbor_entry* entry) {
  filter_links(n, entry, [&n, entry](const two_hop_link& cell) {
    if (!time_expired(cell.expiry, n.now)) return false;
    release_link(n, entry, cell.entry);
    n.neighborhood_changed = true;
    n.topology_changed = true;
    return true;
  });
}

two_hop_link* olsr_lookup_two_hop_link(neighbor_entry* entry, uint32_t address) {
  return entry->link_index.find(address);
}

void olsr_forget_two_hop_link(node& n, neighbor_entry* entry, uint32_t address, const two_hop_link* cell) {
  entry->link_index.erase(address, cell);
  if (n.two_hop_link_count) --n.two_hop_link_count;
}

two_hop_link* two_hop_link_index::find(uint32_t address) const {
  if (slots_.empty()) return nullptr;
  const size_t m = slots_.size() - 1;
  for (size_t i = index_mix(address) & m;; i = (i + 1) & m) {
    const slot& s = slots_[i];
    if (!s.cell) return nullptr;
    if (s.address == address) return s.cell;
  }
}

void two_hop_link_index::set(uint32_t address, two_hop_link* cell) {
  if ((count_ + 1) * 4 > slots_.size() * 3) {
    // Allocates before anything moves.
    std::vector<slot> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    bigger.swap(slots_);
    const size_t m = slots_.size() - 1;
    for (const slot& s : bigger) {
      if (!s.cell) continue;
      size_t i = index_mix(s.address) & m;
      while (slots_[i].cell) i = (i + 1) & m;
      slots_[i] = s;
    }
  }
  const size_t m = slots_.size() - 1;
  for (size_t i = index_mix(address) & m;; i = (i + 1) & m) {
    slot& s = slots_[i];
    if (s.cell && s.address != address) continue;
    if (!s.cell) ++count_;
    s = {address, cell};
    return;
  }
}

void two_hop_link_index::erase(uint32_t address, const two_hop_link* cell) {
  if (slots_.empty()) return;
  const size_t m = slots_.size() - 1;
  size_t at = index_mix(address) & m;
  for (;; at = (at + 1) & m) {
    if (!slots_[at].cell) return;
    if (slots_[at].address == address) break;
  }
  if (slots_[at].cell != cell) return;
  const size_t i = backward_shift(
      slots_.size(), at, [&](size_t j) { return slots_[j].cell != nullptr; },
      [&](size_t j) { return index_mix(slots_[j].address); }, [&](size_t to, size_t from) { slots_[to] = slots_[from]; });
  slots_[i] = {};
  if (--count_ == 0) std::vector<slot>().swap(slots_);
}

void olsr_remove_two_hop_links(node& n, neighbor_entry* entry, uint32_t address) {
  filter_links(n, entry, [address](const two_hop_link& cell) { return cell.entry->address == address; });
}

void olsr_free_neighbor_table(node& n) {
  n.neighbor_table.for_each([&n](neighbor_entry& e) { olsr_delete_neighbor_table(n, &e); });
}

namespace {

bool unconfirmed(const neighbor_entry* e) { return e && !e->was_symmetric && !is_symmetric(e->status); }

}  // namespace

void olsr_note_unconfirmed_neighbor(node& n, uint32_t address) {
  auto& q = n.unconfirmed_neighbors;
  // Addresses of entries gone or confirmed since stay until they are met;
  // past twice the cap they are swept, so the queue stays bounded.
  if (q.size() >= 2 * n.limits.caps.neighbors + 2) {
    std::deque<uint32_t> kept;
    for (uint32_t a : q)
      if (unconfirmed(olsr_lookup_neighbor_table(n, a))) kept.push_back(a);
    q.swap(kept);
  }
  try {
    q.push_back(address);
  } catch (const std::bad_alloc&) {
    ++n.drops.out_of_memory;
  }
}

bool olsr_make_room_for_neighbor(node& n) {
  auto& q = n.unconfirmed_neighbors;
  while (!q.empty()) {
    neighbor_entry* e = olsr_lookup_neighbor_table(n, q.front());
    q.pop_front();
    if (!unconfirmed(e)) continue;
    olsr_delete_neighbor_table(n, e);
    n.neighborhood_changed = true;
    n.topology_changed = true;
    return true;
  }
  return false;
}

void olsr_print_neighbor_table(node& n) {
  if (n.out.is_null()) return;
  n.neighbor_table.for_each([&n](const neighbor_entry& e) {
    n.out.printf("ADDRESS        STATUS\n");
    n.out.printf("------------------------- \n");
    n.out.printf("%s                 ", address_text(e.address).s);
    n.out.printf("%d                 \n", e.status);
    n.out.printf("TWO HOP NEIGHBORS ADDRESS\n");
    n.out.printf("------------------------- \n");
    for (const two_hop_link& l : e.links) n.out.printf("%s \n", address_text(l.entry->address).s);
    n.out.printf("------------------------- \n");
  });
}

}  // namespace kelp
