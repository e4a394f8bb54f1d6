// Kernel route installation: the one writer of kernel routes.
#pragma once

#include <cstdint>
#include <forward_list>

#include "routing/routing_table.hpp"

namespace kelp {

struct node;
struct attached_gw;

void olsr_update_kernel_routes(node& n, routing_table_t& old_table, routing_table_t& new_table);
bool olsr_same_route(const route_entry& entry, const routing_table_t& table);
std::forward_list<route_entry*> olsr_routes_not_in(const routing_table_t& a, const routing_table_t& b);
bool olsr_add_kernel_route(node& n, const route_entry& entry);
bool olsr_del_kernel_route(node& n, const route_entry& entry);
void olsr_add_gateway_routes(node& n);
// True when the layer accepted the route.
bool olsr_add_kernel_net_route(node& n, uint32_t network, uint32_t mask, uint32_t gateway,
                               uint16_t hop_count);
void olsr_del_kernel_net_route(node& n, const attached_gw& gw);
// Deletes every host and network route this node put in the kernel.
void olsr_delete_kernel_routes(node& n);
// Removes routes with kelpd's protocol left on the device by an instance
// that died without its stop sequence.
void olsr_flush_stale_routes(node& n);

}  // namespace kelp
