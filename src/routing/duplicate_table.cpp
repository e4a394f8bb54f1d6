// The duplicate table: one entry per accepted TC, never refreshed, aged out
// by the tick. An originator has as many entries as TCs accepted from it
// within the hold time, so the check walks the bucket rather than asking the
// index, which only knows the newest entry of an address.
#include "routing/duplicate_table.hpp"

#include "daemon/node.hpp"

namespace kelp {

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc) {
  const uint32_t hash = address_hash(tc.tc_originator);
  auto& table = n.duplicate_table;
  for (duplicate_entry* e = table.first(static_cast<int>(hash & HASHMASK)); e; e = table.next(e)) {
    if (e->hash != hash || e->address != tc.tc_originator) continue;
    if (e->seq_nu != tc.tc_seq) continue;
    if (n.debug_level)
      n.out.printf(
          "THIS TC MESSAGE IS IN THE DUPLICATE TABLE YET seq_nu of this message is %d  and in the TC Table "
          "is %d\n",
          tc.tc_seq, e->seq_nu);
    return e;
  }
  return nullptr;
}

duplicate_entry* olsr_insert_duplicate_table(node& n, const tc_message& tc) {
  auto e = std::make_unique<duplicate_entry>();
  e->seq_nu = tc.tc_seq;
  e->address = tc.tc_originator;
  e->expiry = time_add(n.now, n.duplicate_hold_time);
  return n.duplicate_table.insert(std::move(e));
}

void olsr_timeout_duplicate_table(node& n) {
  n.duplicate_table.for_each([&](duplicate_entry& e) {
    if (time_expired(e.expiry, n.now)) n.duplicate_table.erase(&e);
  });
}

}  // namespace kelp
