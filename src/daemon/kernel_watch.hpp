// Following the kernel while the daemon runs: the link of its device going
// down and up, the device's address changing, and the routes of kelpd's
// protocol changing behind the daemon's back.
#pragma once

#include <cstdint>
#include <vector>

namespace kelp {

struct node;
struct hello_message;

// At start-up, once the interface is chosen: opens the layer's notifications
// and registers them with select, reads the link state and the kernel's
// routes. Without notifications the daemon runs as before.
void kernel_watch_start(node& n);
// The notification descriptor is readable.
void kernel_watch_events(node& n);
// Every tick: the periodic full compare, and without notifications the
// device's index.
void kernel_watch_tick(node& n);
// True when the node may send on its interface: link up and an address.
bool interface_usable(const node& n);
// A HELLO received while the former address still counts as the node's:
// ends that time once no neighbor names the address any more.
void former_address_hello(node& n, const hello_message& hello);

}  // namespace kelp
