// The routing table: shortest-hop routes computed breadth-first from the
// symmetric neighbors through the topology table.
#pragma once

#include <cstdint>

#include "base/table.hpp"

namespace kelp {

struct node;

// The destination is the hashed address; 0.0.0.0 for the default route.
struct route_entry : hashed_entry {
  uint32_t next_hop = 0;
  uint16_t hop_count = 0;
  // Scratch of the kernel update: the pass that found this route new or
  // changed.
  uint32_t kernel_pass = 0;
  uint32_t destination() const { return address; }
};

using routing_table_t = hash_table<route_entry>;

void olsr_calculate_routing_table(node& n);
route_entry* olsr_lookup_routing_table(node& n, uint32_t address);
route_entry* olsr_insert_routing_table(node& n, uint32_t destination, uint32_t next_hop, uint16_t hop_count);
void olsr_mirror_routing_table(node& n);
void olsr_free_routing_table(routing_table_t& table);
void olsr_print_routing_table(node& n, const routing_table_t& table);

}  // namespace kelp
