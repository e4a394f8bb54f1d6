// The two-hop neighbor table: nodes reachable in two hops, each with the
// neighbors that reach it. Exists for MPR selection; routes do not use it.
#pragma once

#include <cstdint>
#include <forward_list>

#include "base/table.hpp"

namespace kelp {

struct node;
struct neighbor_entry;

struct two_hop_neighbor_entry : hashed_entry {
  uint8_t covered = 0;
  // 32 bits: a 16-bit count wraps past 32767 reaching neighbors and would
  // free the entry while links still point at it.
  int32_t pointer_count = 0;
  std::forward_list<neighbor_entry*> pointers;  // new cells at the front
};

using two_hop_neighbor_table_t = hash_table<two_hop_neighbor_entry>;

two_hop_neighbor_entry* olsr_insert_two_hop_neighbor_table(node& n, two_hop_neighbor_entry* entry);
two_hop_neighbor_entry* olsr_lookup_two_hop_neighbor_table(const node& n, uint32_t address);
// Links the neighbor to the entry and the entry back to the neighbor; the
// caller has checked that the neighbor has no link to that address yet.
// False, with nothing changed, at the links' cap or out of memory.
bool olsr_link_two_hop(node& n, neighbor_entry* neighbor, two_hop_neighbor_entry* entry);
// Removes every neighbor's links to the entry, then the entry itself.
void olsr_delete_two_hop_neighbor_table(node& n, two_hop_neighbor_entry* entry);
// Removes the pointers to neighbors of that address; pointer_count is the
// caller's to adjust. Survivors end up in reverse order.
void olsr_remove_neighbor_pointers(two_hop_neighbor_entry* entry, uint32_t address);
// Removes the pointers to that very neighbor entry, the same way.
void olsr_remove_neighbor_pointers(two_hop_neighbor_entry* entry, const neighbor_entry* neighbor);
void olsr_free_two_hop_neighbor_table(node& n);
void olsr_print_two_hop_neighbor_table(node& n);

}  // namespace kelp
