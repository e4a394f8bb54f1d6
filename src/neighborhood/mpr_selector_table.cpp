// The MPR selector table. Every change of the set (a new selector, an expired
// one) moves mssn and raises tc_changed so the next tick sends a TC early.
#include "neighborhood/mpr_selector_table.hpp"

#include <new>

#include "base/serial.hpp"
#include "daemon/node.hpp"
#include "wire/packet.hpp"

namespace kelp {

mpr_selector_entry* olsr_insert_mpr_selector_table(node& n, mpr_selector_entry* entry) {
  return n.mpr_selector_table.insert(entry);
}

mpr_selector_entry* olsr_lookup_mpr_selector_table(const node& n, uint32_t address) {
  return n.mpr_selector_table.lookup(address);
}

void olsr_update_mpr_selector_table(node& n, const hello_message& hello) {
  mpr_selector_entry* e = olsr_lookup_mpr_selector_table(n, hello.hello_source);
  if (!e) {
    // Selectors are neighbors: the neighbors' cap holds for them too.
    if (at_cap(n, cap_kind::neighbors, n.mpr_selector_table.size())) return;
    auto* created = new (std::nothrow) mpr_selector_entry;
    if (!created) {
      ++n.drops.out_of_memory;
      return;
    }
    created->address = hello.hello_source;
    created->last_mpr_seq = hello.hello_mprseq;
    created->expiry = time_add(n.now, n.neighbor_hold_time);
    if (!n.mpr_selector_table.try_insert(created)) {
      ++n.drops.out_of_memory;
      return;
    }
    ++n.mssn;
    n.tc_changed = 1;
    return;
  }
  // Serial-number order: a wrapped counter is still newer; a late copy is
  // refused.
  if (seq_compare(e->last_mpr_seq, hello.hello_mprseq) == seq_order::older) return;
  e->last_mpr_seq = hello.hello_mprseq;
  e->expiry = time_add(n.now, n.neighbor_hold_time);
}

void olsr_timeout_mpr_selector_table(node& n) {
  n.mpr_selector_table.for_each([&n](mpr_selector_entry& e) {
    if (!time_expired(e.expiry, n.now)) return;
    olsr_delete_mpr_selector_entry(n, &e);
    ++n.mssn;
    n.tc_changed = 1;
  });
}

void olsr_delete_mpr_selector_entry(node& n, mpr_selector_entry* entry) { n.mpr_selector_table.erase(entry); }

void olsr_free_mpr_selector_table(node& n) {
  n.mpr_selector_table.for_each([&n](mpr_selector_entry& e) { olsr_delete_mpr_selector_entry(n, &e); });
}

void olsr_print_mpr_selector_table(node& n) {
  if (n.out.is_null()) return;
  n.out.printf("MPR SELECTOR TABLE\n");
  n.mpr_selector_table.for_each(
      [&n](const mpr_selector_entry& e) { n.out.printf("%s            \n", address_text(e.address).s); });
}

}  // namespace kelp
