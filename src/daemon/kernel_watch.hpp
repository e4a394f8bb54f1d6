// Following the kernel while the daemon runs: the link of its device going
// down and up, the device's address changing, and the routes of kelpd's
// protocol changing behind the daemon's back.
#pragma once

#include <cstdint>
#include <vector>

namespace kelp {

struct node;
struct hello_message;

// The device as the daemon sees it between notifications.
struct device_watch {
  bool link_up = true;
  bool has_address = true;
  // The address given up at the last change: heard from neighbors that
  // have not yet noticed, it must not become state again for a while.
  uint32_t former_address = 0;
  uint64_t former_until_ms = 0;
  // The neighbors whose HELLOs may still name the former address for the
  // old identity: those of the change, and any whose last HELLO named it.
  // The window ends when none is left (a newcomer may take the address).
  std::vector<uint32_t> former_named_by;
  uint64_t started_ms = 0;
  // A /31 or /32 address the device has and the node does not take (said
  // once per address).
  uint32_t narrow_address = 0;

  bool is_former(uint32_t address, uint64_t now_ms) const {
    return address != 0 && address == former_address && now_ms < former_until_ms;
  }
};

// At start-up, once the interface is chosen: opens the layer's notifications
// and registers them with select, reads the link state and the kernel's
// routes. Without notifications the daemon runs as before.
void kernel_watch_start(node& n);
// The notification descriptor is readable.
void kernel_watch_events(node& n);
// Every tick: the periodic full compare.
void kernel_watch_tick(node& n);
// True when the node may send on its interface: link up and an address.
bool interface_usable(const node& n);
// A HELLO received while the former address still counts as the node's:
// ends that time once no neighbor names the address any more.
void former_address_hello(node& n, const hello_message& hello);

}  // namespace kelp
