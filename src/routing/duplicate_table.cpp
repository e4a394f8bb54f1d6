// The duplicate table: one entry per accepted TC, never refreshed, aged out
// by the tick. Entries of one (originator, sequence number) are unique, since
// a TC is recorded only after the check failed, so the index by that pair
// returns exactly the entry the bucket walk would.
#include "routing/duplicate_table.hpp"

#include <new>

#include "daemon/node.hpp"

namespace kelp {

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc) {
  auto it = n.duplicate_index.find(duplicate_key(tc.tc_originator, tc.tc_seq));
  if (it == n.duplicate_index.end()) return nullptr;
  duplicate_entry* e = it->second;
  if (n.debug_level)
    n.out.printf(
        "THIS TC MESSAGE IS IN THE DUPLICATE TABLE YET seq_nu of this message is %d  and in the TC Table "
        "is %d\n",
        tc.tc_seq, e->seq_nu);
  return e;
}

duplicate_entry* olsr_insert_duplicate_table(node& n, const tc_message& tc) {
  if (at_cap(n, cap_kind::duplicates, n.duplicate_table.size()) ||
      at_share(n, cap_kind::duplicates, share_kind::duplicates, tc.tc_lasthop))
    return nullptr;
  std::unique_ptr<duplicate_entry> e(new (std::nothrow) duplicate_entry);
  if (!e) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  e->seq_nu = tc.tc_seq;
  e->address = tc.tc_originator;
  e->last_hop = tc.tc_lasthop;
  e->expiry = time_add(n.now, n.duplicate_hold_time);
  const uint64_t key = duplicate_key(tc.tc_originator, tc.tc_seq);
  try {
    n.duplicate_index.emplace(key, e.get());
    duplicate_entry* inserted = n.duplicate_table.insert(std::move(e));
    n.shares.add(inserted->last_hop, share_kind::duplicates);
    return inserted;
  } catch (const std::bad_alloc&) {
    n.duplicate_index.erase(key);
    ++n.drops.out_of_memory;
    return nullptr;
  }
}

void olsr_timeout_duplicate_table(node& n) {
  n.duplicate_table.for_each([&](duplicate_entry& e) {
    if (!time_expired(e.expiry, n.now)) return;
    n.duplicate_index.erase(duplicate_key(e.address, e.seq_nu));
    n.shares.remove(e.last_hop, share_kind::duplicates);
    n.duplicate_table.erase(&e);
  });
}

void olsr_free_duplicate_table(node& n) {
  n.duplicate_index.clear();
  n.duplicate_table.clear();
  n.shares.remove_all(share_kind::duplicates);
}

}  // namespace kelp
