// The kernel view. Notifications of the node's own calls arrive too, and
// they are all queued before the call returns, so a view that has read every
// waiting notification agrees with what the node believes it installed;
// only the prefixes notified since the last compare are looked at, which
// keeps a steady network free of kernel calls. Routes of other protocols
// never reach the view: the layer reports kelpd's protocol only.
#include "routing/kernel_view.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/table.hpp"
#include "daemon/node.hpp"
#include "routing/kernel_routes.hpp"

namespace kelp {

namespace {

uint64_t view_key(uint32_t dst, uint32_t mask) { return (static_cast<uint64_t>(dst) << 32) | mask; }
uint32_t key_dst(uint64_t k) { return static_cast<uint32_t>(k >> 32); }
uint32_t key_mask(uint64_t k) { return static_cast<uint32_t>(k); }

const char* device_of(const node& n) {
  return n.interface_list.empty() ? "" : n.interface_list.front()->name.c_str();
}

// What the node believes the kernel holds at one prefix.
struct belief {
  bool installed = false;  // a route of ours is there and should stay
  bool owned = false;      // the node has the prefix in hand: installed, wanted or pending
  uint32_t gw = 0;         // 0 for on-link
  int metric = 0;
};

belief believed(const node& n, uint32_t dst, uint32_t mask) {
  belief b;
  const kernel_route* r = olsr_lookup_kernel_route(n, dst, mask);
  if (!r) return b;
  // A route on its way out, or marked for a call anyway, is not looked
  // for: the call that is due settles it.
  b.installed = r->installed && r->wanted && !r->resync;
  b.owned = r->installed || r->wanted || r->queued;
  // A neighbor's route goes in with the node's own address: on-link.
  b.gw = r->have_gateway == n.main_address ? 0 : r->have_gateway;
  b.metric = r->have_metric;
  return b;
}

bool kernel_has(const kernel_view_routes& held, uint64_t key, const belief& b) {
  bool found = false;
  held.for_prefix(key,
                  [&](const owned_route& r) { found = found || (r.gw == b.gw && r.metric == b.metric); });
  return found;
}

// While the link is down or the device has no address the kernel holds
// nothing of ours; the comparison waits for the link or the new identity.
bool comparable(const node& n) { return n.device.link_up && n.device.has_address; }

// A repair whose result no notification confirms (a call the kernel took
// differently, or one it did not change) is looked at again soon.
constexpr uint64_t RECHECK_MS = 2000;

void repaired(node& n) {
  ++n.view.repairs;
  n.view.next_dump_ms = std::min(n.view.next_dump_ms, n.now_ms + RECHECK_MS);
}

void compare_prefix(node& n, uint64_t key) {
  const uint32_t dst = key_dst(key), mask = key_mask(key);
  const belief b = believed(n, dst, mask);
  if (b.installed) {
    if (kernel_has(n.view.routes, key, b)) return;
    repaired(n);
    log_printf(n.log, "kelpd: route to %s/%s went missing from the kernel: added again", address_text(dst).s,
               address_text(mask).s);
    event(n.events, event_level::notice, "kernel repair: route to %s/%s went missing: added again",
          address_text(dst).s, address_text(mask).s);
    olsr_mark_for_reinstall(n, dst, mask);
    return;
  }
  if (b.owned || !n.view.routes.holds(key)) return;
  // Ours by its protocol number, yet never installed by this node.
  repaired(n);
  log_printf(n.log, "kelpd: route to %s/%s of kelpd's protocol is not in the table: removed",
             address_text(dst).s, address_text(mask).s);
  event(n.events, event_level::notice, "kernel repair: route to %s/%s of kelpd's protocol not ours: removed",
        address_text(dst).s, address_text(mask).s);
  n.sys->del_route(dst, mask, 0, device_of(n));
}

}  // namespace

void kernel_view_note(node& n, const kernel_event& e) {
  const uint64_t key = view_key(e.dst, e.mask);
  // The kernel keys a route by its prefix and metric, yet holds several of
  // one key side by side (a change of next hop adds the new route before
  // the old one goes): only a replace takes the place of the others.
  n.view.routes.erase_if(
      key, [&](const owned_route& r) { return r.metric == e.metric && (e.replaced || r.gw == e.gw); });
  if (!e.removed) n.view.routes.add({e.dst, e.mask, e.gw, e.metric});
  n.view.touched.push_back(key);
}

void kernel_view_compare(node& n) {
  // Not comparable: the reload when the link or the address comes back
  // looks at everything. Stale: the next periodic reload does.
  if (!comparable(n) || n.view.stale) {
    n.view.touched.clear();
    return;
  }
  std::vector<uint64_t> keys;
  keys.swap(n.view.touched);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (uint64_t k : keys) compare_prefix(n, k);
  olsr_sync_kernel_routes(n);
  n.view.routes.trim();
}

void kernel_view_reload(node& n) {
  if (n.view.desc < 0 || !comparable(n)) return;
  // Notifications still waiting were sent before the dump; each sets one
  // route's state, so applied after it they end where the dump stands.
  std::vector<owned_route> routes;
  n.view.next_dump_ms = n.now_ms + KERNEL_COMPARE_MS;
  if (!n.sys->get_owned_routes(device_of(n), &routes)) {
    n.view.stale = true;
    return;
  }
  n.view.stale = false;
  n.view.routes.clear();
  n.view.touched.clear();
  // A dump names every route: the folded ones are found by a sorted list
  // while it is read rather than one look through the table each.
  kernel_state& ks = n.kernel;
  ks.folded_by_address.clear();
  olsr_for_each_folded(ks, [&](route_entry& e) { ks.folded_by_address.push_back(&e); });
  std::sort(ks.folded_by_address.begin(), ks.folded_by_address.end(),
            [](const route_entry* x, const route_entry* y) { return x->address < y->address; });
  for (const owned_route& r : routes) n.view.routes.add(r);

  std::vector<uint64_t> keys;
  keys.reserve(n.view.routes.size() + ks.routes.size() + ks.folded);
  n.view.routes.for_each([&](const owned_route& r) { keys.push_back(kernel_view_routes::key_of(r)); });
  for (const auto& [k, r] : ks.routes) keys.push_back(k);
  olsr_for_each_folded(ks, [&](const route_entry& e) {
    keys.push_back(view_key(e.destination(), e.destination() == 0 ? 0 : 0xffffffffu));
  });
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (uint64_t k : keys) compare_prefix(n, k);
  std::vector<route_entry*>().swap(ks.folded_by_address);
  olsr_sync_kernel_routes(n);
}

void kernel_view_tick(node& n) {
  if (n.now_ms >= n.view.next_dump_ms) kernel_view_reload(n);
}

void kernel_reinstall_all(node& n) {
  olsr_mark_all_for_reinstall(n);
  kernel_view_reload(n);
  olsr_sync_kernel_routes(n);
}

void kernel_view_routes::add(const owned_route& o) {
  // The route the record installed (with the node's own address as the
  // gateway, the kernel tells a neighbor's route as on-link).
  const uint64_t key = key_of(o);
  kernel_route* r = records_.find(key);
  if (r && !r->held && o.metric == r->have_metric && (o.gw == r->have_gateway || o.gw == 0)) {
    r->held = true;
    r->held_on_link = o.gw != r->have_gateway;
    ++held_;
    ++kernel_.fold_hint;  // the record may give way to its entry now
    return;
  }
  if (!r)
    if (route_entry* e = olsr_folded_entry(kernel_, key); e && !e->kernel_held) {
      const kernel_route f = olsr_folded_record(kernel_, *e);
      if (o.metric == f.have_metric && (o.gw == f.have_gateway || o.gw == 0)) {
        e->kernel_held = true;
        e->kernel_held_on_link = o.gw != f.have_gateway;
        ++held_;
        return;
      }
    }
  others_.add(o);
}

void kernel_view_routes::release(kernel_route& r) {
  if (!r.held) return;
  others_.add(held_route(r));
  r.held = false;
  --held_;
}

void kernel_view_routes::clear() {
  if (held_) {
    for (auto [key, r] : records_) r.held = false;
    olsr_for_each_folded(kernel_, [](route_entry& e) { e.kernel_held = e.kernel_held_on_link = false; });
  }
  held_ = 0;
  others_.clear();
}

void view_route_runs::add(const owned_route& r) {
  if ((count_ + 1) * 10 > slots_.size() * 7) grow();
  const size_t m = slots_.size() - 1;
  size_t i = home(key_of(r));
  while (used_[i]) i = (i + 1) & m;
  slots_[i] = r;
  used_[i] = 1;
  ++count_;
}

// Backward shift keeps the routes of a prefix in their order.
void view_route_runs::erase_slot(size_t at) {
  const size_t i = backward_shift(
      slots_.size(), at, [&](size_t j) { return used_[j] != 0; },
      [&](size_t j) { return home(key_of(slots_[j])); },
      [&](size_t to, size_t from) { slots_[to] = slots_[from]; });
  used_[i] = 0;
  slots_[i] = owned_route{};
  --count_;
}

void view_route_runs::grow() {
  std::vector<owned_route> old_slots(slots_.empty() ? 64 : slots_.size() * 2);
  std::vector<uint8_t> old_used(old_slots.size(), 0);
  old_slots.swap(slots_);
  old_used.swap(used_);
  count_ = 0;
  // In the old array's probe order, so that each prefix's routes keep theirs.
  const size_t m = old_slots.size() - 1;
  size_t start = 0;
  while (start < old_slots.size() && old_used[start]) ++start;  // an empty slot begins a run
  for (size_t n = 0; n < old_slots.size(); ++n) {
    const size_t i = (start + n) & m;
    if (old_used[i]) add(old_slots[i]);
  }
}

void view_route_runs::clear() {
  count_ = 0;
  if (slots_.size() > 64) {
    std::vector<owned_route>().swap(slots_);
    std::vector<uint8_t>().swap(used_);
    return;
  }
  std::fill(used_.begin(), used_.end(), 0);
}

}  // namespace kelp
