// The node's status for the operator (kelpctl status): identity, link
// state, table sizes, kernel routes in sync or pending, and the datagrams
// dropped by reason. Served on the layer's local socket, so only this host,
// and only root or the daemon's own user, can ask.
#pragma once

#include <string>

namespace kelp {

struct node;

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
