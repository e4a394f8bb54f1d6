// The node's status for the operator (kelpctl status): identity, link
// state, table sizes, kernel routes in sync or pending, and the datagrams
// dropped by reason. Served on the layer's local socket, so only this host,
// and only root or the daemon's own user, can ask.
#pragma once

#include <cstddef>
#include <string>

namespace kelp {

struct node;

// What both the status and the metrics count by walking tables: routes
// leave out the node's own entry; kernel routes wanted or installed.
struct state_counts {
  size_t symmetric = 0;
  size_t routes = 0;
  size_t in_sync = 0;
  size_t pending = 0;
};
state_counts count_state(const node& n);

// The abstract socket name of the daemon on a device.
std::string status_socket_name(const std::string& device);
// One "name<TAB>value" line per item.
std::string status_text(const node& n);
// At start-up: opens the local socket and registers it with select; the
// daemon runs without it when it cannot.
void status_start(node& n);
// The local socket is readable: answers every request waiting.
void status_serve(node& n);

}  // namespace kelp
