// Following the kernel. A link that goes down stops the sends (the tables
// age as usual) and, since IPv4 drops the device's routes without a word,
// everything is installed again when it comes back. A new address is a new
// identity: what was learned under the old one is dropped, the routes go,
// and the node starts again as at start-up, keeping its configuration (the
// static-mode filter, fixed neighbors, gateway announcements). Route
// notifications feed the kernel view, which repairs what others changed.
#include "daemon/kernel_watch.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/address.hpp"
#include "base/log.hpp"
#include "daemon/build.hpp"
#include "daemon/changes.hpp"
#include "daemon/device.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/olsr.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "routing/duplicate_table.hpp"
#include "routing/kernel_routes.hpp"
#include "routing/kernel_view.hpp"
#include "routing/topology_table.hpp"
#include "static_neighborhood/static_neighborhood.hpp"

namespace kelp {

namespace {

// At the latest, the former address is an address like any other once every
// neighbor has forgotten the old identity: its hold time, and the tick at
// which it notices. Its TCs name the address only as long as its HELLOs do.
uint64_t former_address_hold_ms(const node& n) {
  const timeval& h = n.neighbor_hold_time;
  return static_cast<uint64_t>(h.tv_sec) * 1000 + static_cast<uint64_t>(h.tv_usec) / 1000 + TICK_MS;
}

void end_former_window(node& n, const char* why) {
  device_watch& d = n.device;
  log_printf(n.log, "kelpd: former address %s released: %s", address_text(d.former_address).s, why);
  d.former_until_ms = 0;
  d.former_named_by.clear();
}

const char* device_of(const node& n) {
  return n.interface_list.empty() ? "" : n.interface_list.front()->name.c_str();
}

// Sends stop while the link is down or the device has no address; for_each_interface
// skips an interface without the up flag.
void update_up_flag(node& n) {
  if (n.interface_list.empty()) return;
  interface& i = *n.interface_list.front();
  if (interface_usable(n))
    i.flags |= IFF_UP_FLAG;
  else
    i.flags &= ~IFF_UP_FLAG;
}

// A device made again under the same name (a radio reset, a dongle plugged
// in again) has a new index, by which input tells the mesh's datagrams.
void follow_device_index(node& n) {
  if (n.interface_list.empty()) return;
  const int index = n.sys->device_index(device_of(n));
  if (index == 0 || index == n.mesh_ifindex) return;
  if (n.mesh_ifindex) {
    log_printf(n.log, "kelpd: %s was made again: device index %d, was %d", device_of(n), index, n.mesh_ifindex);
    event(n.events, event_level::notice, "device %s was made again (index %d, was %d)", device_of(n), index,
          n.mesh_ifindex);
  }
  n.mesh_ifindex = index;
}

void send_hello_now(node& n) {
  if (!interface_usable(n)) return;
  hello_message hello;
  olsr_build_hello_packet(n, hello);
  for_each_interface(n, hello_build, &hello, nullptr);
  for_each_interface(n, flush_packet, nullptr, nullptr);
  n.hello_timer = 0;
}

void link_changed(node& n, bool up) {
  if (up == n.device.link_up) return;
  n.device.link_up = up;
  update_up_flag(n);
  if (!up) {
    log_printf(n.log, "kelpd: link of %s is down: sending stops until it is up", device_of(n));
    event(n.events, event_level::warning, "link %s down: sending stops until it is up", device_of(n));
    return;
  }
  const size_t wanted = olsr_count_kernel_routes(n).wanted;
  log_printf(n.log, "kelpd: link of %s is up: reinstalling %zu routes", device_of(n), wanted);
  event(n.events, event_level::notice, "link %s up: reinstalling %zu routes", device_of(n), wanted);
  // The kernel dropped the device's routes when the link went down.
  kernel_reinstall_all(n);
  send_hello_now(n);
}

// Drops what was learned under the old identity; the configuration stays.
void forget_learned_state(node& n) {
  std::vector<uint32_t> fixed;
  // Fixed neighbors are held far beyond any neighbor a HELLO refreshed.
  const timeval learned_limit = time_add(n.now, n.neighbor_hold_time);
  n.neighbor_table.for_each([&](const neighbor_entry& e) {
    if (!time_expired(e.expiry, learned_limit)) fixed.push_back(e.address);
  });

  olsr_delete_kernel_routes(n);
  olsr_flush_stale_routes(n);
  olsr_free_neighbor_table(n);
  olsr_free_two_hop_neighbor_table(n);
  olsr_free_mpr_selector_table(n);
  // With their indexes and counters: a stale key would point at a freed
  // entry, and a stale count would walk the node toward the caps.
  olsr_free_duplicate_table(n);
  olsr_free_topology_table(n);
  n.attached_gw_list.clear();
  n.gateway_records_to_check.clear();
  n.routing_table.clear();
  n.old_routing_table.clear();
  n.route_depth_of = UINT64_MAX;

  for (uint32_t a : fixed) add_fixed_neighbor(n, address_text(a).s);
  n.neighborhood_changed = true;
  olsr_process_changes(n);
}

void take_address(node& n, uint32_t address, uint32_t mask) {
  interface& i = *n.interface_list.front();
  const uint32_t old = n.main_address;
  set_interface_address(i, address, mask);
  n.own_address = i.address;
  n.main_address = address;
  for (gateway_entry& g : n.local_gateways)
    if (g.gw == old) g.gw = address;
}

// own_removed: the batch removed the node's address, which may be back by
// now. The kernel then dropped the device's routes without a word.
void address_changed(node& n, bool own_removed) {
  if (n.interface_list.empty()) return;
  interface& i = *n.interface_list.front();
  device_attrs attrs;
  bool has = n.sys->get_device_attrs(i.name.c_str(), &attrs) != 0;
  // Refused as at start-up: the node stays quiet as without an address.
  if (has && !prefix_reaches_others(attrs.words[3])) {
    if (attrs.words[2] != n.device.narrow_address)
      log_printf(n.log,
                 "kelpd: %s has the address %s/%d, whose broadcast address reaches no other node: "
                 "quiet until it has a prefix of /30 or shorter",
                 i.name.c_str(), address_text(attrs.words[2]).s, attrs.words[3] == 0xffffffffu ? 32 : 31);
    if (attrs.words[2] != n.device.narrow_address)
      event(n.events, event_level::warning, "address of %s is %s/%d, which reaches no other node: quiet",
            i.name.c_str(), address_text(attrs.words[2]).s, attrs.words[3] == 0xffffffffu ? 32 : 31);
    n.device.narrow_address = attrs.words[2];
    has = false;
  } else {
    n.device.narrow_address = 0;
  }
  const uint32_t address = has ? attrs.words[2] : 0;
  const uint32_t mask = has ? attrs.words[3] : 0;
  const uint32_t current = n.device.has_address ? n.main_address : 0;
  if (address == current) {
    // The same address with another netmask is no new identity.
    if (has && mask != i.subnet_mask) set_interface_address(i, address, mask);
    if (has && own_removed) {
      log_printf(n.log, "kelpd: address %s of %s was removed and given back: reinstalling the routes",
                 address_text(address).s, i.name.c_str());
      kernel_reinstall_all(n);
    }
    return;
  }

  log_printf(n.log, "kelpd: address of %s changed from %s to %s", i.name.c_str(),
             current ? address_text(current).s : "none", has ? address_text(address).s : "none");
  event(n.events, event_level::warning, "address of %s changed from %s to %s: learned state dropped",
        i.name.c_str(), current ? address_text(current).s : "none", has ? address_text(address).s : "none");
  if (current) {
    device_watch& d = n.device;
    d.former_address = current;
    d.former_until_ms = n.now_ms + former_address_hold_ms(n);
    d.former_named_by.clear();
    n.neighbor_table.for_each([&](const neighbor_entry& e) { d.former_named_by.push_back(e.address); });
    if (d.former_named_by.empty()) end_former_window(n, "no neighbor knew it");
  }
  forget_learned_state(n);
  n.device.has_address = has;
  if (has) take_address(n, address, mask);
  update_up_flag(n);
  // The kernel view is trusted again only after a fresh read.
  kernel_view_reload(n);
  send_hello_now(n);
}

}  // namespace

bool interface_usable(const node& n) { return n.device.link_up && n.device.has_address; }

void former_address_hello(node& n, const hello_message& hello) {
  device_watch& d = n.device;
  if (!d.is_former(d.former_address, n.now_ms)) return;
  // Only a symmetric listing can make the address state here; a neighbor
  // lists the old identity as lost for a tick before it forgets it.
  bool names = false;
  for (const hello_neighbor& x : hello.hello_neighbors)
    names = names || (x.address == d.former_address && is_symmetric(x.link_type));
  auto& by = d.former_named_by;
  const auto it = std::find(by.begin(), by.end(), hello.hello_source);
  if (names && it == by.end()) {
    by.push_back(hello.hello_source);
  } else if (!names && it != by.end()) {
    by.erase(it);
    if (by.empty()) end_former_window(n, "no neighbor names it any more");
  }
}

void kernel_watch_start(node& n) {
  n.device.started_ms = n.now_ms;
  if (n.interface_list.empty()) return;
  const char* dev = device_of(n);
  int desc = -1;
  if (!n.sys->watch_kernel(dev, &desc) || desc < 0) {
    log_printf(n.log, "kelpd: cannot follow the kernel for %s: routes are not repaired", dev);
    event(n.events, event_level::warning, "cannot follow the kernel for %s: routes are not repaired", dev);
    return;
  }
  if (!n.sys->add_desc(desc)) return;
  n.view.desc = desc;
  int up = 1;
  if (n.sys->get_link_state(dev, &up) && !up) {
    n.device.link_up = false;
    update_up_flag(n);
    log_printf(n.log, "kelpd: link of %s is down: sending stops until it is up", dev);
    event(n.events, event_level::warning, "link %s down: sending stops until it is up", dev);
  }
  kernel_view_reload(n);
}

void kernel_watch_events(node& n) {
  std::vector<kernel_event> events;
  const bool read = n.sys->read_kernel_events(&events) != 0;
  bool link_seen = false, link_up = n.device.link_up, address_seen = false, lost = !read;
  // A down or a removal counts even when the batch ends as it began: the
  // kernel dropped the routes meanwhile.
  bool went_down = false, own_removed = false;
  for (const kernel_event& e : events) {
    switch (e.kind) {
      case kernel_event::LINK_CHANGED:
        link_seen = true;
        link_up = e.up;
        went_down = went_down || !e.up;
        break;
      case kernel_event::ADDRESS_CHANGED:
        address_seen = true;
        own_removed = own_removed || (e.removed && n.device.has_address && e.dst == n.main_address);
        break;
      case kernel_event::ROUTE_CHANGED:
        kernel_view_note(n, e);
        break;
      case kernel_event::EVENTS_LOST:
        lost = true;
        break;
    }
  }
  // The address first: a new identity reloads the view and resets the routes.
  if (link_seen || lost) follow_device_index(n);
  if (address_seen || lost) address_changed(n, own_removed);
  if (link_seen || lost) {
    if (lost && !link_seen) {
      int up = 1;
      if (n.sys->get_link_state(device_of(n), &up)) link_up = up != 0;
    }
    if (went_down && link_up) link_changed(n, false);
    link_changed(n, link_up);
  }
  if (lost)
    kernel_view_reload(n);
  else
    kernel_view_compare(n);
}

void kernel_watch_tick(node& n) {
  // Without notifications, at the latest a tick after the change; with them
  // the device's own messages (and a lost batch) say when to look, and a
  // look-up costs three system calls.
  if (n.view.desc < 0) {
    follow_device_index(n);
    return;
  }
  kernel_view_tick(n);
}

}  // namespace kelp
