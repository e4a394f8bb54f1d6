// Placeholder until this part is built.
#include "core/node.hpp"
#include "neighborhood/neighbor_table.hpp"

namespace kelp {
neighbor_entry* olsr_insert_neighbor_table(node& n, neighbor_entry* e) { return n.neighbor_table.insert(e); }
neighbor_entry* olsr_lookup_neighbor_table(const node& n, uint32_t a) { return n.neighbor_table.lookup(a); }
void olsr_delete_neighbor_table(node& n, neighbor_entry* e) { n.neighbor_table.erase(e); }
void olsr_timeout_neighbor_table(node&) {}
void olsr_timeout_two_hop_links(node&, neighbor_entry*) {}
two_hop_link* olsr_lookup_two_hop_link(neighbor_entry*, uint32_t) { return nullptr; }
void olsr_remove_two_hop_links(node&, neighbor_entry*, uint32_t) {}
void olsr_free_neighbor_table(node& n) { n.neighbor_table.clear(); }
void olsr_print_neighbor_table(node&) {}
}  // namespace kelp
