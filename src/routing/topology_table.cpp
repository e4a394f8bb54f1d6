// Placeholder until this part is built.
#include "core/node.hpp"
#include "routing/topology_table.hpp"

namespace kelp {
top_last* olsr_lookup_last_topology_table(const node& n, uint32_t a) { return n.top_last_table.lookup(a); }
dest_topo* olsr_lookup_dest_topology_table(node& n, uint32_t a) { return n.dest_topo_table.lookup(a); }
dest_topo* olsr_in_list_dest_topo(node&, top_last*, uint32_t) { return nullptr; }
top_last* olsr_insert_last_topology_table(node&, const tc_message&) { return nullptr; }
dest_topo* olsr_insert_dest_topology_table(node&, uint32_t) { return nullptr; }
void olsr_update_last_topology_table(node&, top_last*, const tc_message&) {}
void olsr_delete_last_topology_table(node&, top_last*) {}
void olsr_timeout_topology_table(node&) {}
void olsr_print_topology_table(node&) {}
}  // namespace kelp
