// The kernel view. Notifications of the node's own calls arrive too, and
// they are all queued before the call returns, so a view that has read every
// waiting notification agrees with what the node believes it installed;
// only the prefixes notified since the last compare are looked at, which
// keeps a steady network free of kernel calls. Routes of other protocols
// never reach the view: the layer reports kelpd's protocol only.
#include "routing/kernel_view.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "daemon/node.hpp"
#include "routing/kernel_routes.hpp"

namespace kelp {

namespace {

constexpr uint32_t HOST_MASK = 0xffffffffu;

uint64_t view_key(uint32_t dst, uint32_t mask) { return (static_cast<uint64_t>(dst) << 32) | mask; }
uint32_t key_dst(uint64_t k) { return static_cast<uint32_t>(k >> 32); }
uint32_t key_mask(uint64_t k) { return static_cast<uint32_t>(k); }

const char* device_of(const node& n) {
  return n.interface_list.empty() ? "" : n.interface_list.front()->name.c_str();
}

// What the node believes the kernel holds at one prefix.
struct belief {
  bool installed = false;  // a route of ours should be there
  bool owned = false;      // the node has the prefix in hand (installed, wanted or pending)
  uint32_t gw = 0;         // 0 for on-link
  int metric = -1;         // -1: not compared
};

belief believed(const node& n, uint32_t dst, uint32_t mask) {
  belief b;
  if (mask == HOST_MASK || (dst == 0 && mask == 0)) {
    const route_entry* r = n.routing_table.lookup(dst);
    if (r && r->destination() != n.main_address) {
      b.installed = b.owned = true;
      b.gw = r->next_hop == r->destination() ? 0 : r->next_hop;
    }
    return b;
  }
  for (const attached_gw& a : n.attached_gw_list) {
    if (a.network != dst || a.mask != mask) continue;
    b.owned = true;
    b.installed = b.installed || a.installed;
  }
  b.metric = -1;
  b.gw = 0;
  return b;
}

bool kernel_has(const std::vector<owned_route>& held, const belief& b) {
  return std::any_of(held.begin(), held.end(), [&](const owned_route& r) {
    return (b.gw == 0 || r.gw == b.gw) && (b.metric < 0 || r.metric == b.metric);
  });
}

void reinstall(node& n, uint32_t dst, uint32_t mask) {
  if (mask == HOST_MASK || (dst == 0 && mask == 0)) {
    if (const route_entry* r = n.routing_table.lookup(dst)) olsr_add_kernel_route(n, *r);
    return;
  }
  olsr_add_gateway_routes(n);
}

// While the link is down or the device has no address the kernel holds
// nothing of ours; the comparison waits for the link or the new identity.
bool comparable(const node& n) { return n.device.link_up && n.device.has_address; }

void compare_prefix(node& n, uint64_t key) {
  const uint32_t dst = key_dst(key), mask = key_mask(key);
  static const std::vector<owned_route> none;
  auto it = n.view.routes.find(key);
  const std::vector<owned_route>& held = it == n.view.routes.end() ? none : it->second;
  const belief b = believed(n, dst, mask);
  if (b.installed) {
    if (kernel_has(held, b)) return;
    ++n.view.repairs;
    log_printf(n.log, "kelpd: route to %s/%s went missing from the kernel: added again", address_text(dst).s,
               address_text(mask).s);
    reinstall(n, dst, mask);
    return;
  }
  if (b.owned || held.empty()) return;
  // Ours by its protocol number, yet never installed by this node.
  ++n.view.repairs;
  log_printf(n.log, "kelpd: route to %s/%s of kelpd's protocol is not in the table: removed",
             address_text(dst).s, address_text(mask).s);
  n.sys->del_route(dst, mask, 0, device_of(n));
}

}  // namespace

void kernel_view_note(node& n, const kernel_event& e) {
  const uint64_t key = view_key(e.dst, e.mask);
  std::vector<owned_route>& held = n.view.routes[key];
  // The kernel keys a route by its prefix and metric: a new one replaces
  // the route of the same metric.
  std::erase_if(held, [&](const owned_route& r) { return r.metric == e.metric; });
  if (!e.removed) held.push_back({e.dst, e.mask, e.gw, e.metric});
  if (held.empty()) n.view.routes.erase(key);
  n.view.touched.push_back(key);
}

void kernel_view_compare(node& n) {
  if (!comparable(n)) return;
  if (n.view.stale) {
    kernel_view_reload(n);
    return;
  }
  std::vector<uint64_t> keys;
  keys.swap(n.view.touched);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (uint64_t k : keys) compare_prefix(n, k);
}

void kernel_view_reload(node& n) {
  if (n.view.desc < 0 || !comparable(n)) return;
  // Notifications already waiting describe the time before the dump; read
  // now, they can only repeat what the dump shows.
  std::vector<owned_route> routes;
  n.view.next_dump_ms = n.now_ms + KERNEL_COMPARE_MS;
  ++n.view.dumps;
  if (!n.sys->get_owned_routes(device_of(n), &routes)) {
    n.view.stale = true;
    return;
  }
  n.view.stale = false;
  n.view.routes.clear();
  n.view.touched.clear();
  for (const owned_route& r : routes) n.view.routes[view_key(r.dst, r.mask)].push_back(r);

  std::vector<uint64_t> keys;
  for (const auto& [k, held] : n.view.routes) keys.push_back(k);
  n.routing_table.for_each([&](const route_entry& r) {
    keys.push_back(view_key(r.destination(), r.destination() == 0 ? 0 : HOST_MASK));
  });
  for (const attached_gw& a : n.attached_gw_list) keys.push_back(view_key(a.network, a.mask));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (uint64_t k : keys) compare_prefix(n, k);
}

void kernel_view_tick(node& n) {
  if (n.now_ms >= n.view.next_dump_ms || n.view.stale) kernel_view_reload(n);
}

void kernel_reinstall_all(node& n) {
  // Until the node keeps what it installed per prefix, the view tells.
  kernel_view_reload(n);
}

size_t kernel_view_size(const node& n) {
  size_t count = 0;
  for (const auto& [k, held] : n.view.routes) count += held.size();
  return count;
}

}  // namespace kelp
