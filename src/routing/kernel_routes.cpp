// Placeholder until this part is built.
#include "core/node.hpp"
#include "routing/kernel_routes.hpp"

namespace kelp {
void olsr_update_kernel_routes(node&, routing_table_t&, routing_table_t&) {}
bool olsr_same_route(const route_entry&, const routing_table_t&) { return false; }
std::forward_list<route_entry*> olsr_routes_not_in(const routing_table_t&, const routing_table_t&) { return {}; }
bool olsr_add_kernel_route(node&, const route_entry&) { return false; }
bool olsr_del_kernel_route(node&, const route_entry&) { return false; }
void olsr_add_gateway_routes(node&) {}
void olsr_add_kernel_net_route(node&, uint32_t, uint32_t, uint32_t, uint16_t) {}
void olsr_del_kernel_net_route(node&, const attached_gw&) {}
int olsr_shutdown(node& n, int sig) { n.sys->cleanup(); n.out.printf("\n ******************** Kelpd: Bye Bye !!!  ********************\n"); return sig; }
void olsr_flush_stale_routes(node&) {}
}  // namespace kelp
