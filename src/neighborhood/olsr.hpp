// HELLO processing, the change step and MPR selection.
#pragma once

#include "protocol/packet.hpp"

namespace kelp {

struct node;
struct neighbor_entry;

int olsr_process_received_hello(node& n, hello_message* hello);
void olsr_process_two_hop_neighbors(node& n, neighbor_entry* entry, hello_message& hello);
int olsr_process_changes(node& n);

void olsr_calculate_mpr_set(node& n);
void olsr_reset_mpr_counts(node& n, uint16_t& total);
void olsr_find_sole_reachers(node& n, std::forward_list<neighbor_entry*>& candidates);
void olsr_choose_mpr(node& n, neighbor_entry* entry, uint16_t& covered);
neighbor_entry* olsr_find_best_cover(node& n);

}  // namespace kelp
