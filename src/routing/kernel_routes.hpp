// Kernel route installation: the one writer of kernel routes. The node keeps,
// per prefix, the route its tables want in the kernel and the route it knows
// the kernel holds; a call is made only when the two differ, and a call that
// failed is tried again at later ticks with a bounded back-off.
#pragma once

#include <cstdint>
#include <forward_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "routing/routing_table.hpp"

namespace kelp {

struct node;
struct attached_gw;

enum class route_kind : uint8_t {
  host,     // a route of the routing table (host routes and the default route)
  network,  // an attached network behind a gateway node
};

// The arguments of one kernel route, as they go to the layer.
struct route_args {
  uint32_t gateway = 0;         // for the add call
  uint32_t delete_gateway = 0;  // for the delete call
  int metric = 0;
  std::string device;
  // The same kernel route: the gateway of a delete call is not part of it.
  bool same_route(const route_args& o) const {
    return gateway == o.gateway && metric == o.metric && device == o.device;
  }
};

// One prefix of the kernel table as far as this node is concerned.
struct kernel_route {
  uint32_t destination = 0;  // network order
  uint32_t mask = 0;         // network order
  route_kind kind = route_kind::host;
  // What the tables want; hop_count is what the network route line prints.
  bool wanted = false;
  route_args want;
  uint16_t hop_count = 0;
  // What the kernel holds, as far as the calls that succeeded tell.
  bool installed = false;
  route_args have;
  // Sync state: queued for a call; after a failure, when to try again and
  // the failure already written to the log (0: none).
  bool queued = false;
  bool resync = false;  // call even if the memory says it is in place
  uint16_t failures = 0;
  uint64_t retry_at_ms = 0;
  int logged_failure = 0;
  uint32_t seen = 0;  // last calculation that wanted it

  bool in_sync() const { return !resync && (wanted ? installed && have.same_route(want) : !installed); }
};

// Everything the node installed or means to install, keyed by prefix.
struct kernel_state {
  std::unordered_map<uint64_t, kernel_route> routes;
  // Prefixes whose kernel route must change, in the order of the calls.
  std::vector<uint64_t> queue;
  // Prefixes of the attached networks routed by the last calculation.
  std::vector<uint64_t> networks;
  // The host routes wanted are those of the last calculation's table, for
  // this main address and device: an unchanged route needs no look-up.
  bool wishes_are_old_table = false;
  uint32_t main_address = 0;
  std::string device;
  uint32_t pass = 0;
};

inline uint64_t route_key(uint32_t destination, uint32_t mask) {
  return (static_cast<uint64_t>(destination) << 32) | mask;
}

// After a calculation: the host routes of the new table, then the attached
// networks, then the calls that bring the kernel in line.
void olsr_update_kernel_routes(node& n, routing_table_t& old_table, routing_table_t& new_table);
bool olsr_same_route(const route_entry& entry, const routing_table_t& table);
std::forward_list<route_entry*> olsr_routes_not_in(const routing_table_t& a, const routing_table_t& b);
void olsr_add_gateway_routes(node& n);
// One call each, with the prints that go with it; true when the layer
// accepted it (a delete of a route the kernel no longer has counts as done).
bool olsr_add_kernel_route(node& n, const kernel_route& route);
bool olsr_del_kernel_route(node& n, const kernel_route& route);
bool olsr_add_kernel_net_route(node& n, const kernel_route& route);

// Makes the calls that are due: every queued prefix not waiting for its
// back-off. The tick calls it so that failed calls are retried.
void olsr_sync_kernel_routes(node& n);
// The kernel may no longer hold what the node installed (a link went down,
// a hand edit): at the next sync every route the node wants is added again
// (an add replaces), and every delete still owed is made again (a delete
// of a route that is gone counts as done).
void olsr_mark_all_for_reinstall(node& n);
// The same for one prefix; false when the node has no route there.
bool olsr_mark_for_reinstall(node& n, uint32_t destination, uint32_t mask);
const kernel_route* olsr_lookup_kernel_route(const node& n, uint32_t destination, uint32_t mask);
// True when every prefix is as the tables want it.
bool olsr_kernel_in_sync(const node& n);

// The stop sequence's part: deletes every route the node installed.
void olsr_delete_kernel_routes(node& n);
// Removes routes with kelpd's protocol left on the device by an instance
// that died without its stop sequence.
void olsr_flush_stale_routes(node& n);

}  // namespace kelp
