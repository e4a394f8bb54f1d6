// HELLO processing and MPR selection; the change step that follows them is
// the daemon's (daemon/changes.hpp).
#pragma once

#include "wire/packet.hpp"

namespace kelp {

struct node;
struct neighbor_entry;

// Link type of the first listed entry with the node's own address; 0 if none.
uint8_t own_link_type(const node& n, const hello_message& hello);
int olsr_process_received_hello(node& n, hello_message* hello);
void olsr_process_two_hop_neighbors(node& n, neighbor_entry* entry, hello_message& hello);
void olsr_calculate_mpr_set(node& n);
// Link pairs of one selection. Wider than 16 bits: a dense neighborhood can
// hold more than 65535 (neighbor, two-hop neighbor) pairs, and a wrapped
// total would end the selection before every two-hop neighbor is covered.
using mpr_link_count = uint32_t;
void olsr_reset_mpr_counts(node& n, mpr_link_count& total);
void olsr_find_sole_reachers(node& n, std::forward_list<neighbor_entry*>& candidates);
void olsr_choose_mpr(node& n, neighbor_entry* entry, mpr_link_count& covered);
neighbor_entry* olsr_find_best_cover(node& n);

}  // namespace kelp
