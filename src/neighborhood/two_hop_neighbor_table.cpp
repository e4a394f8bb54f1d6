// Placeholder until this part is built.
#include "core/node.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"

namespace kelp {
two_hop_neighbor_entry* olsr_insert_two_hop_neighbor_table(node& n, two_hop_neighbor_entry* e) { return n.two_hop_neighbor_table.insert(e); }
two_hop_neighbor_entry* olsr_lookup_two_hop_neighbor_table(const node& n, uint32_t a) { return n.two_hop_neighbor_table.lookup(a); }
void olsr_link_two_hop(node&, neighbor_entry*, two_hop_neighbor_entry*) {}
void olsr_delete_two_hop_neighbor_table(node& n, two_hop_neighbor_entry* e) { n.two_hop_neighbor_table.erase(e); }
void olsr_remove_neighbor_pointers(two_hop_neighbor_entry*, uint32_t) {}
void olsr_free_two_hop_neighbor_table(node& n) { n.two_hop_neighbor_table.clear(); }
void olsr_print_two_hop_neighbor_table(node&) {}
}  // namespace kelp
