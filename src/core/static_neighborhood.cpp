// Placeholder until this part is built.
#include "core/node.hpp"
#include "core/static_neighborhood.hpp"

namespace kelp {
// Leaves the node unchanged, like the other void functions here except apply_neighborhood_update.
void read_static_neighborhood(node&) {}
void add_fixed_neighbor(node&, const char*) {}
bool is_allowed_neighbor(const node&, const sockaddr_in&, const sockaddr_in&) { return false; }
const uint32_t* find_allowed_neighbor(const node&, uint32_t) { return nullptr; }
void allow_neighbor(node&, uint32_t) {}
void disallow_neighbor(node&, uint32_t) {}
// Changes nothing in the node but still releases the neighbor list of u, so a caller must not
// count on that list afterwards.
void apply_neighborhood_update(node&, hello_message& u) { free_hello_neighbors(u); }
}  // namespace kelp
