// Placeholder until this part is built.
#include "core/node.hpp"
#include "routing/routing_table.hpp"

namespace kelp {
void olsr_calculate_routing_table(node&) {}
route_entry* olsr_lookup_routing_table(node& n, uint32_t a) { return n.routing_table.lookup(a); }
route_entry* olsr_insert_routing_table(node&, uint32_t, uint32_t, uint16_t) { return nullptr; }
void olsr_mirror_routing_table(node&) {}
void olsr_free_routing_table(routing_table_t& t) { t.clear(); }
void olsr_print_routing_table(node&, const routing_table_t&) {}
}  // namespace kelp
