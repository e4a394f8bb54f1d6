// The MPR selector table: neighbors that chose this node as MPR. Drives the
// addresses and mssn of this node's TCs and the forwarding of received TCs.
#pragma once

#include <cstdint>

#include "base/table.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct hello_message;

struct mpr_selector_entry : hashed_entry {
  uint16_t last_mpr_seq = 0;
  timeval expiry;
};

using mpr_selector_table_t = hash_table<mpr_selector_entry>;

mpr_selector_entry* olsr_insert_mpr_selector_table(node& n, mpr_selector_entry* entry);
mpr_selector_entry* olsr_lookup_mpr_selector_table(const node& n, uint32_t address);
void olsr_update_mpr_selector_table(node& n, const hello_message& hello);
void olsr_timeout_mpr_selector_table(node& n);
void olsr_delete_mpr_selector_entry(node& n, mpr_selector_entry* entry);
void olsr_free_mpr_selector_table(node& n);
void olsr_print_mpr_selector_table(node& n);

}  // namespace kelp
