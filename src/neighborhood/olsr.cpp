// Placeholder until this part is built.
#include "core/node.hpp"
#include "neighborhood/olsr.hpp"

namespace kelp {
int olsr_process_received_hello(node&, hello_message* h) { if (h) free_hello_neighbors(*h); return 0; }
void olsr_process_two_hop_neighbors(node&, neighbor_entry*, hello_message&) {}
int olsr_process_changes(node& n) { n.neighborhood_changed = n.topology_changed = false; return 0; }
}  // namespace kelp
