// Kernel route installation: the only code that asks the layer to add or
// delete routes. The node remembers per prefix what its tables want and what
// the kernel holds. After each calculation the host routes of the new table
// and the attached networks (one route per prefix, through the nearest
// gateway node) are compared with that memory, and a call is made only for
// a prefix whose next hop, metric or device changed. A changed route is one
// add call: the layer replaces a route it owns without a moment without a
// route. A failed call stays queued and is tried again at later ticks.
//
// Deliberate choices: no call is ever made for the node's own address, which
// can appear as a destination but is never installed; the kernel metric
// follows the hop count, also when only the hop count changed, so that the
// kernel shows what the daemon counts; a network route is withdrawn as soon
// as no gateway node of it can be reached; and the stop sequence also
// removes the network routes it added, so a stopped daemon leaves nothing of
// its own in the kernel.
#include "routing/kernel_routes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/log.hpp"
#include "base/table.hpp"
#include "daemon/node.hpp"
#include "routing/tc.hpp"

namespace kelp {

namespace {

constexpr uint32_t HOST_MASK = 0xffffffffu;
constexpr int DEVICE_BUFFER = 50;
constexpr const char* LESS_52 = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n";
constexpr const char* LESS_53 = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n";
// A failed call is tried again after 1 s, then 2, 4, ... up to 32 s: the
// next tick first, and a kernel that keeps refusing is not asked every tick.
constexpr uint64_t FIRST_RETRY_MS = 1000;
constexpr uint64_t LAST_RETRY_MS = 32000;
constexpr int FAILED_ADD = 1;
constexpr int FAILED_DELETE = 2;

// The first interface's name, cut to what the route calls take.
struct device_name {
  char s[DEVICE_BUFFER] = {};
  explicit device_name(const node& n) {
    if (!n.interface_list.empty() && n.interface_list.front())
      std::snprintf(s, sizeof s, "%s", n.interface_list.front()->name.c_str());
  }
};

uint32_t host_mask(uint32_t destination) { return destination == 0 ? 0 : HOST_MASK; }

size_t mix(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdull;
  key ^= key >> 33;
  return static_cast<size_t>(key);
}

// The index of a device name in the node's table, added when new. A node
// meets a handful of names in its life; the last index is shared by any
// beyond what the index can count.
uint8_t device_index(kernel_state& k, const char* name) {
  for (size_t i = 0; i < k.devices.size(); ++i)
    if (k.devices[i] == name) return static_cast<uint8_t>(i);
  if (k.devices.size() > UINT8_MAX) return UINT8_MAX;
  k.devices.emplace_back(name);
  return static_cast<uint8_t>(k.devices.size() - 1);
}

const char* device_text(const node& n, uint8_t device) {
  const std::vector<std::string>& d = n.kernel.devices;
  return device < d.size() ? d[device].c_str() : "";
}

// What the kernel must hold for a route of the routing table: a neighbor's
// goes in with the node's own address as the gateway.
route_args host_args_for(uint32_t main_address, const route_entry& r, uint8_t device) {
  route_args a;
  const uint32_t via = r.next_hop;  // read once: it is found through the table
  const bool neighbor = via == r.destination();
  a.gateway = neighbor ? main_address : via;
  a.delete_gateway = neighbor ? 0 : via;
  a.metric = r.hop_count;
  a.device = device;
  return a;
}

route_args host_args(const node& n, const route_entry& r, uint8_t device) {
  return host_args_for(n.main_address, r, device);
}

// A pass over the table waits for a sixteenth of it (kernel_state::fold_min
// at least) to be foldable: its cost is paid for by the records it folds.
constexpr size_t FOLD_SHARE = 16;

// The record comes back for a folded entry, as it was when folded; live:
// the entry is of the node's table and wished now, so it may fold back.
kernel_route& unfold(kernel_state& k, route_entry& e, bool live = false) {
  kernel_route& r = k.routes.get(e.destination(), host_mask(e.destination()));
  r = olsr_folded_record(k, e);
  if (live) {
    r.entry = &e;
    r.entry_of = k.wish_generation;
  }
  e.kernel_folded = e.kernel_held = e.kernel_held_on_link = false;
  --k.folded;
  return r;
}

// Every folded entry of the node's tables gets its record back, for the
// code that walks the records or a table that is not the node's.
void unfold_all(node& n) {
  kernel_state& k = n.kernel;
  for (routing_table_t* t : {&n.routing_table, &n.old_routing_table}) {
    if (!k.folded) break;
    const bool live = t == k.host_table;
    t->for_each_in_order([&](const route_entry& e) {
      if (e.kernel_folded) unfold(k, const_cast<route_entry&>(e), live);
    });
  }
  k.folded = 0;
}

bool same_state(const kernel_route& a, const kernel_route& b) {
  return a.want_gateway == b.want_gateway && a.have_gateway == b.have_gateway && a.want_metric == b.want_metric &&
         a.have_metric == b.have_metric && a.want_device == b.want_device && a.have_device == b.have_device &&
         a.want_delete == b.want_delete && a.have_delete == b.have_delete;
}

// The record gives way to the entry when the route is in the kernel as the
// entry wishes it, with nothing owed, and seen there by the view (when it
// watches). False when it stays.
bool fold_into(kernel_state& k, const kernel_route& r, route_entry& e, bool watching) {
  if (e.kernel_folded || e.address != r.destination || r.kind() != route_kind::host || !r.wanted ||
      !r.installed || r.queued || r.resync || r.failing || (watching && !r.held))
    return false;
  if (!same_state(r, olsr_folded_record(k, e))) return false;
  e.kernel_folded = true;
  e.kernel_held = r.held;
  e.kernel_held_on_link = r.held_on_link;
  ++k.folded;
  k.routes.erase(route_key(r.destination, r.mask));
  return true;
}

// Records of host routes fold into the entries of the node's table they
// were wished from; those wished from an earlier table (rare: a route
// unchanged while its call was owed) are found by a pass over the table
// once there are enough of them.
void fold_records(node& n) {
  kernel_state& k = n.kernel;
  const routing_table_t* t = k.host_table;
  if (!t || t != &n.routing_table || !k.wishes_are_old_table || !t->unique() || k.routes.empty()) return;
  if (k.fold_hint < std::min(k.fold_min, k.routes.size())) return;
  k.fold_hint = 0;
  if (!k.folded) {
    k.folded_main = k.main_address;
    k.folded_device = device_index(k, k.device.c_str());
  }
  const bool watching = n.view.desc >= 0;
  size_t stale = 0;
  for (size_t i = 0; i < k.routes.size();) {
    kernel_route& r = k.routes.at(i);
    if (r.entry_of != k.wish_generation || !r.entry) {
      stale += r.kind() == route_kind::host && r.wanted;
      ++i;
    } else if (!fold_into(k, r, *r.entry, watching)) {
      ++i;
    }  // else the last record moved to i
  }
  const size_t pass = std::max(k.fold_min, t->size() / FOLD_SHARE);
  if (stale >= k.stale_floor + pass) {
    t->for_each_in_order([&](const route_entry& ce) {
      if (ce.kernel_folded || ce.destination() == n.main_address) return;
      if (kernel_route* r = k.routes.find(route_key(ce.destination(), host_mask(ce.destination()))))
        if (fold_into(k, *r, const_cast<route_entry&>(ce), watching)) --stale;
    });
    k.stale_floor = stale;
  }
  k.routes.trim(std::max<size_t>(8, t->size() / (4 * FOLD_SHARE)));
}

// The host route of the prefix is wanted, by a record or a folded entry.
bool host_route_wanted(const kernel_state& k, uint64_t key) {
  const kernel_route* r = k.routes.find(key);
  if (r) return r->kind() == route_kind::host && r->wanted;
  return olsr_folded_entry(k, key) != nullptr;
}

kernel_route& entry_for(kernel_state& k, uint32_t destination, uint32_t mask) {
  return k.routes.get(destination, mask);
}

uint8_t delete_of(kernel_state& k, const kernel_route& r, const route_args& a,
                  uint32_t kernel_state::delete_gateways_of::*side) {
  if (a.delete_gateway == 0) return DELETE_WITHOUT;
  if (a.delete_gateway == a.gateway) return DELETE_VIA_GATEWAY;
  k.delete_gateways[route_key(r.destination, r.mask)].*side = a.delete_gateway;
  return DELETE_VIA_NOTED;
}

uint32_t delete_gateway_of(const kernel_state& k, const kernel_route& r, uint8_t via, uint32_t gateway,
                           uint32_t kernel_state::delete_gateways_of::*side) {
  if (via == DELETE_WITHOUT) return 0;
  if (via == DELETE_VIA_GATEWAY) return gateway;
  auto it = k.delete_gateways.find(route_key(r.destination, r.mask));
  return it == k.delete_gateways.end() ? 0 : it->second.*side;
}

uint32_t have_delete_gateway(const kernel_state& k, const kernel_route& r) {
  return delete_gateway_of(k, r, r.have_delete, r.have_gateway, &kernel_state::delete_gateways_of::have);
}

// A side entry nobody points at any more goes.
void drop_unused_delete_gateways(kernel_state& k, const kernel_route& r) {
  if (r.want_delete != DELETE_VIA_NOTED && r.have_delete != DELETE_VIA_NOTED && !k.delete_gateways.empty())
    k.delete_gateways.erase(route_key(r.destination, r.mask));
}

// The call that was made is now what the kernel holds. The view's memory of
// the route held before moves apart from the record when the route differs.
void have_as_wanted(node& n, kernel_route& r) {
  kernel_state& k = n.kernel;
  if (r.have_gateway != r.want_gateway || r.have_metric != r.want_metric) n.view.routes.release(r);
  r.have_gateway = r.want_gateway;
  r.have_metric = r.want_metric;
  r.have_device = r.want_device;
  r.have_delete = r.want_delete;
  if (r.want_delete == DELETE_VIA_NOTED) {
    auto& d = k.delete_gateways[route_key(r.destination, r.mask)];
    d.have = d.want;
  }
  drop_unused_delete_gateways(k, r);
}

route_failure* failure_of(kernel_state& k, const kernel_route& r) {
  if (!r.failing) return nullptr;
  auto it = k.failing.find(route_key(r.destination, r.mask));
  return it == k.failing.end() ? nullptr : &it->second;
}

uint64_t retry_at(kernel_state& k, const kernel_route& r) {
  const route_failure* f = failure_of(k, r);
  return f ? f->retry_at_ms : 0;
}

// A new wish, a reinstall: tried at once, whatever back-off it was in.
void retry_now(kernel_state& k, const kernel_route& r) {
  if (route_failure* f = failure_of(k, r)) f->retry_at_ms = 0;
}

// The record goes; so does the memory of its failures. The view keeps what
// the kernel holds of it until the kernel tells otherwise.
void forget(node& n, uint64_t key) {
  kernel_state& k = n.kernel;
  kernel_route* r = k.routes.find(key);
  if (!r) return;
  if (r->failing) k.failing.erase(key);
  if (r->want_delete == DELETE_VIA_NOTED || r->have_delete == DELETE_VIA_NOTED) k.delete_gateways.erase(key);
  n.view.routes.release(*r);
  k.routes.erase(key);
}

void enqueue(kernel_state& k, kernel_route& r) {
  if (r.queued) return;
  r.queued = true;
  k.queue.push_back(route_key(r.destination, r.mask));
}

// Sets what the tables want; a new wish is tried at once, whatever back-off
// the previous one was in.
void want(kernel_state& k, kernel_route& r, route_kind kind, const route_args& a) {
  const bool changed = !r.wanted || r.kind() != kind || !r.wants(a);
  r.network = kind == route_kind::network;
  r.wanted = true;
  r.want_gateway = a.gateway;
  r.want_metric = metric_field(a.metric);
  r.want_device = a.device;
  r.want_delete = delete_of(k, r, a, &kernel_state::delete_gateways_of::want);
  if (r.installed && r.has(a)) r.have_delete = delete_of(k, r, a, &kernel_state::delete_gateways_of::have);
  drop_unused_delete_gateways(k, r);
  if (changed) retry_now(k, r);
}

void unwant(kernel_state& k, kernel_route& r) {
  r.wanted = false;
  retry_now(k, r);
}

struct layer_error {
  int code = 0;
  char text[100] = {};
};

layer_error last_layer_error(node& n) {
  layer_error e;
  n.sys->get_last_error(e.text, &e.code);
  return e;
}

void report_layer_error(node& n, const layer_error& e) {
  n.out.printf("\nyarl error: %d - %s\n", e.code, e.text);
}

// One log line per route and kind of failure, however often it is retried.
void note_failure(node& n, kernel_route& r, int op, const layer_error& e) {
  route_failure& f = n.kernel.failing[route_key(r.destination, r.mask)];
  r.failing = true;
  if (f.failures < UINT16_MAX) ++f.failures;
  const uint64_t delay = std::min(LAST_RETRY_MS, FIRST_RETRY_MS << std::min<int>(f.failures - 1, 6));
  f.retry_at_ms = n.now_ms + delay;
  const int kind = e.code * 4 + op;
  if (f.logged_failure == kind) return;
  f.logged_failure = kind;
  log_printf(n.log, "route %s/%s: %s failed (%d %s), retrying", address_text(r.destination).s,
             address_text(r.mask).s, op == FAILED_ADD ? "add" : "delete", e.code, e.text);
}

void note_success(node& n, kernel_route& r) {
  if (!r.failing) return;
  const uint64_t key = route_key(r.destination, r.mask);
  auto it = n.kernel.failing.find(key);
  if (it != n.kernel.failing.end() && it->second.failures)
    log_printf(n.log, "route %s/%s: in the kernel as wanted after %d failed call(s)",
               address_text(r.destination).s, address_text(r.mask).s, it->second.failures);
  if (it != n.kernel.failing.end()) n.kernel.failing.erase(it);
  r.failing = false;
}

// One call towards what the tables want; true when the route is in sync.
bool sync_route(node& n, kernel_route& r) {
  if (r.in_sync()) return true;
  if (r.wanted) {
    const bool ok =
        r.kind() == route_kind::host ? olsr_add_kernel_route(n, r) : olsr_add_kernel_net_route(n, r);
    if (!ok) {
      const int failure = errno;
      if (r.kind() == route_kind::host && n.debug_level) n.out.printf("%s\n", std::strerror(failure));
      note_failure(n, r, FAILED_ADD, last_layer_error(n));
      return false;
    }
    r.installed = true;
    have_as_wanted(n, r);
    if (n.view.desc < 0 && r.kind() == route_kind::host) ++n.kernel.fold_hint;
  } else if (r.installed) {
    if (!olsr_del_kernel_route(n, r)) {
      const int failure = errno;
      if (r.kind() == route_kind::host && n.debug_level) n.out.printf("%s\n", std::strerror(failure));
      note_failure(n, r, FAILED_DELETE, last_layer_error(n));
      return false;
    }
    r.installed = false;
  }
  r.resync = false;
  note_success(n, r);
  return true;
}

// Host routes. Deletions come first, in the reverse of the old table's
// walk (buckets 0 to 31, each from its head), then the additions and
// changes in the reverse of the new table's.
//
// When the memory's wishes are those of the old table (every calculation
// after the first), a route equal to the old table's route needs no look at
// the memory at all. The calculation noted the others as it inserted them,
// so only they are looked at; and when every destination of the old table
// was inserted again, nothing is gone and the old table is not walked.
// Without the notes (a table built by hand) both tables' indexes are
// scanned instead.
void update_host_routes(node& n, const routing_table_t& old_table, const routing_table_t& new_table) {
  kernel_state& k = n.kernel;
  const device_name dev_name(n);
  const uint8_t dev = device_index(k, dev_name.s);
  const bool paired = k.wishes_are_old_table && k.main_address == n.main_address && k.device == dev_name.s;
  route_changes& noted = k.changes;
  const bool from_notes = paired && &new_table == &n.routing_table && &old_table == &n.old_routing_table &&
                          noted.calculation == n.route_calculations && noted.inserted == new_table.size() &&
                          new_table.addresses() == new_table.size();
  // The notes brought the folded routes over (an unchanged route's entry
  // stands for it in the new table) or back as records; without them every
  // route is a record again.
  if (!from_notes) unfold_all(n);

  // Records made or changed now may fold into the entries of the node's table.
  ++k.wish_generation;
  k.stale_floor = 0;
  const bool own_table = &new_table == &n.routing_table;
  // What changed, in the order of insertion when noted.
  std::vector<const route_entry*> added;
  auto look_at = [&](uint32_t dst, route_entry* m) {
    if (dst == n.main_address) return;  // never installed
    kernel_route& r = entry_for(k, dst, host_mask(dst));
    if (own_table) {
      r.entry = m;
      r.entry_of = k.wish_generation;
    }
    const route_args a = host_args(n, *m, dev);
    // Unchanged; one still failing stays in the queue with its back-off.
    if (r.wanted && r.kind() == route_kind::host && r.wants(a)) return;
    want(k, r, route_kind::host, a);
    m->kernel_mark = !from_notes;  // the walk below collects and clears the marks
    added.push_back(m);
  };
  if (from_notes) {
    for (route_entry* m : noted.changed) look_at(m->destination(), m);
  } else {
    new_table.for_each_address([&](uint32_t dst, route_entry* m, uint32_t) {
      if (paired) {
        const route_entry* o = old_table.lookup(dst);
        if (o && o->hop_count == m->hop_count && old_table.next_hop(*o) == new_table.next_hop(*m)) return;
      }
      look_at(dst, m);
    });
  }

  // By prefix: a folded route brought back as a record moves the others.
  std::vector<uint64_t> removed;
  auto drop = [&](kernel_route& r) {
    if (r.kind() != route_kind::host || !r.wanted) return;
    unwant(k, r);
    removed.push_back(route_key(r.destination, r.mask));
  };
  auto gone = [&](uint32_t dst) { return dst != n.main_address && !new_table.lookup(dst); };
  bool any_gone = !paired;
  if (from_notes)
    any_gone = noted.in_old < old_table.size();
  else if (paired)
    old_table.for_each_address(
        [&](uint32_t dst, route_entry*, uint32_t) { any_gone = any_gone || gone(dst); });
  if (any_gone) {
    old_table.for_each([&](const route_entry& o) {
      if (!gone(o.destination())) return;
      if (o.kernel_folded) unfold(k, const_cast<route_entry&>(o));
      if (kernel_route* r = k.routes.find(route_key(o.destination(), host_mask(o.destination())))) drop(*r);
    });
    // Wishes of a table that is not the old one (the first calculation
    // after the memory was emptied, a hand-built table in a test).
    if (!paired)
      for (auto [key, r] : k.routes)
        if (r.destination == n.main_address || !new_table.lookup(r.destination)) drop(r);
  }
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) enqueue(k, *k.routes.find(*it));
  // Any folded entry of the old table not brought over goes back to a record.
  if (k.folded > noted.carried)
    n.old_routing_table.for_each_in_order([&](const route_entry& e) {
      if (e.kernel_folded) unfold(k, const_cast<route_entry&>(e));
    });
  k.host_table = &new_table == &n.routing_table ? &n.routing_table : nullptr;
  k.wishes_are_old_table = true;
  k.main_address = n.main_address;
  if (k.device != dev_name.s) k.device = dev_name.s;
  noted.changed.clear();
  noted.inserted = noted.in_old = noted.carried = 0;
  // The first calculation notes every route; later ones few.
  if (noted.changed.capacity() > 32) decltype(noted.changed)().swap(noted.changed);

  if (added.empty()) return;
  if (from_notes) {
    // Inserted in this order, each at the head of its bucket: the reverse
    // of the walk is the order of insertion, the last bucket first.
    std::stable_sort(added.begin(), added.end(), [](const route_entry* x, const route_entry* y) {
      return route_bucket(x->address) > route_bucket(y->address);
    });
  } else {
    added.clear();
    new_table.for_each([&](const route_entry& e) {
      if (!e.kernel_mark) return;
      route_entry& m = const_cast<route_entry&>(e);  // the table's own scratch bit
      m.kernel_mark = false;
      added.push_back(&m);
    });
    std::reverse(added.begin(), added.end());
  }
  for (const route_entry* m : added) {
    const uint32_t dst = m->destination();
    enqueue(k, *k.routes.find(route_key(dst, host_mask(dst))));
  }
}

void print_net_route_line(node& n, uint32_t gateway, uint32_t network, uint32_t mask, int metric,
                          const char* device) {
  if (n.out.is_null()) return;
  n.out.printf("route: gw:%s  , net:%s,  mask:%s,   metric:%d, device:%s \n", address_text(gateway).s,
               address_text(network).s, address_text(mask).s, metric, device);
}

}  // namespace

bool olsr_same_route(const route_entry& entry, const routing_table_t& table) {
  const route_entry* other = table.lookup(entry.destination());
  return other && other->next_hop == entry.next_hop;
}

std::forward_list<route_entry*> olsr_routes_not_in(const routing_table_t& a, const routing_table_t& b) {
  std::forward_list<route_entry*> hits;
  a.for_each([&](const route_entry& e) {
    if (!olsr_same_route(e, b)) hits.push_front(const_cast<route_entry*>(&e));
  });
  return hits;
}

bool olsr_add_kernel_route(node& n, const kernel_route& route) {
  const char* device = device_text(n, route.want_device);
  n.out.printf("%s", LESS_52);
  n.out.printf("%s", LESS_52);
  print_net_route_line(n, route.want_gateway, route.destination, route.mask, route.want_metric, device);
  n.out.printf("%s", LESS_53);
  n.out.printf("%s", LESS_52);
  if (n.sys->add_route(route.destination, route.mask, route.want_gateway, route.want_metric, device))
    return true;
  // The caller's debug print shows errno of the failed call, not of the report.
  const int failure = errno;
  report_layer_error(n, last_layer_error(n));
  errno = failure;
  return false;
}

bool olsr_add_kernel_net_route(node& n, const kernel_route& route) {
  const char* device = device_text(n, route.want_device);
  n.out.printf("\n-------YARLaddRoute------------\n");
  // The line shows the hop count to the gateway node; the kernel metric
  // counts the hop to the network too.
  print_net_route_line(n, route.want_gateway, route.destination, route.mask, route.hop_count(), device);
  if (n.sys->add_route(route.destination, route.mask, route.want_gateway, route.want_metric, device)) {
    n.out.printf("yarl call is ok!!!!\n");
    return true;
  }
  const int failure = errno;
  report_layer_error(n, last_layer_error(n));
  errno = failure;
  return false;
}

bool olsr_del_kernel_route(node& n, const kernel_route& route) {
  if (n.sys->del_route(route.destination, route.mask, have_delete_gateway(n.kernel, route),
                       device_text(n, route.have_device)))
    return true;
  // Already gone (a hand edit, a device that went away): nothing to do.
  const int failure = errno;
  if (last_layer_error(n).code == ESRCH) return true;
  errno = failure;
  return false;
}

void olsr_update_kernel_routes(node& n, routing_table_t& old_table, routing_table_t& new_table) {
  update_host_routes(n, old_table, new_table);
  olsr_sync_kernel_routes(n);
  olsr_add_gateway_routes(n);
}

void olsr_add_gateway_routes(node& n) {
  kernel_state& k = n.kernel;
  const uint8_t dev = device_index(k, device_name(n).s);
  // The nearest reachable gateway node of each prefix; among equals the
  // first in the list. A prefix that is a host route of the table stays
  // the host route's.
  struct choice {
    const attached_gw* gw;
    const route_entry* route;
  };
  std::unordered_map<uint64_t, choice> best;
  for (const attached_gw& a : n.attached_gw_list) {
    const route_entry* r = n.routing_table.lookup(a.gateway);
    if (!r) continue;
    const uint64_t key = route_key(a.network, a.mask);
    if (host_route_wanted(k, key)) continue;
    auto [it, fresh] = best.try_emplace(key, choice{&a, r});
    if (!fresh && r->hop_count < it->second.route->hop_count) it->second = {&a, r};
  }
  // Networks no gateway node serves any more lose their route first.
  for (uint64_t key : k.networks) {
    kernel_route* r = k.routes.find(key);
    if (!r || best.count(key) || r->kind() != route_kind::network) continue;
    unwant(k, *r);
    enqueue(k, *r);
  }
  k.networks.clear();
  for (const auto& [key, c] : best) k.networks.push_back(key);
  olsr_sync_kernel_routes(n);

  n.out.printf("\n######################################\n");
  n.out.printf("######### ADD ROUTE IN KERNEL ##########\n");
  n.out.printf("######################################\n");
  for (const attached_gw& a : n.attached_gw_list) {
    if (!n.out.is_null())
      n.out.printf("sto per cercare  il gateway: %s nella routing table\n", address_text(a.gateway).s);
    const route_entry* r = olsr_lookup_routing_table(n, a.gateway);
    if (!r) {
      n.out.printf("non ho trovato il gateway!!\n");
      continue;
    }
    n.out.printf("ho trovato il gateway!!\n");
    if (!n.out.is_null())
      n.out.printf("route: gw:%s  , net:%s,  mask:%s\n", address_text(a.gateway).s, address_text(a.network).s,
                   address_text(a.mask).s);
    auto chosen = best.find(route_key(a.network, a.mask));
    if (chosen == best.end() || chosen->second.gw != &a) continue;
    route_args args;
    args.gateway = r->next_hop == 0 ? a.gateway : r->next_hop;
    args.delete_gateway = a.gateway;
    args.metric = r->hop_count + 1;
    args.device = dev;
    kernel_route& kr = entry_for(k, a.network, a.mask);
    want(k, kr, route_kind::network, args);
    if (kr.in_sync()) continue;
    const uint64_t retry = retry_at(k, kr);
    const bool due = retry == 0 || n.now_ms >= retry;
    if (!due || !sync_route(n, kr)) enqueue(k, kr);
  }
}

void olsr_sync_kernel_routes(node& n) {
  kernel_state& k = n.kernel;
  if (k.queue.empty()) {
    fold_records(n);
    return;
  }
  std::vector<uint64_t> queue;
  queue.swap(k.queue);
  for (uint64_t key : queue) {
    kernel_route* found = k.routes.find(key);
    if (!found) continue;
    kernel_route& r = *found;
    r.queued = false;
    const uint64_t retry = retry_at(k, r);
    const bool waiting = retry != 0 && n.now_ms < retry;
    if (!r.in_sync() && (waiting || !sync_route(n, r))) {
      enqueue(k, r);
      continue;
    }
    if (!r.wanted && !r.installed) forget(n, key);
  }
  fold_records(n);
}

void olsr_mark_all_for_reinstall(node& n) {
  kernel_state& k = n.kernel;
  unfold_all(n);
  for (auto [key, r] : k.routes) {
    r.resync = true;
    retry_now(k, r);
    enqueue(k, r);
  }
}

bool olsr_mark_for_reinstall(node& n, uint32_t destination, uint32_t mask) {
  kernel_state& k = n.kernel;
  kernel_route* found = k.routes.find(route_key(destination, mask));
  if (!found)
    if (route_entry* e = olsr_folded_entry(k, route_key(destination, mask))) found = &unfold(k, *e, true);
  if (!found) return false;
  kernel_route& r = *found;
  r.resync = true;
  retry_now(k, r);
  enqueue(k, r);
  return true;
}

const kernel_route* olsr_lookup_kernel_route(const node& n, uint32_t destination, uint32_t mask) {
  const kernel_state& k = n.kernel;
  const uint64_t key = route_key(destination, mask);
  if (const kernel_route* r = k.routes.find(key)) return r;
  const route_entry* e = olsr_folded_entry(k, key);
  if (!e) return nullptr;
  k.shown = olsr_folded_record(k, *e);
  return &k.shown;
}

route_entry* olsr_folded_entry(const kernel_state& k, uint64_t key) {
  if (!k.folded || !k.host_table) return nullptr;
  const uint32_t destination = static_cast<uint32_t>(key >> 32);
  if (static_cast<uint32_t>(key) != host_mask(destination)) return nullptr;
  route_entry* e = nullptr;
  if (!k.folded_by_address.empty()) {
    auto it = std::lower_bound(k.folded_by_address.begin(), k.folded_by_address.end(), destination,
                               [](const route_entry* x, uint32_t d) { return x->address < d; });
    if (it != k.folded_by_address.end() && (*it)->address == destination) e = *it;
  } else {
    e = k.host_table->lookup_in_bucket(destination);
  }
  return e && e->kernel_folded ? e : nullptr;
}

kernel_route olsr_folded_record(const kernel_state& k, const route_entry& e) {
  kernel_route r;
  r.destination = e.destination();
  r.mask = host_mask(r.destination);
  const route_args a = host_args_for(k.folded_main, e, k.folded_device);
  r.want_gateway = r.have_gateway = a.gateway;
  r.want_metric = r.have_metric = metric_field(a.metric);
  r.want_device = r.have_device = a.device;
  r.want_delete = r.have_delete = a.delete_gateway == 0 ? DELETE_WITHOUT : DELETE_VIA_GATEWAY;
  r.wanted = r.installed = true;
  r.held = e.kernel_held;
  r.held_on_link = e.kernel_held_on_link;
  return r;
}

kernel_route_counts olsr_count_kernel_routes(const node& n) {
  kernel_route_counts c;
  for (const auto& [key, r] : n.kernel.routes) {
    c.wanted += r.wanted;
    c.installed += r.installed;
    if (!r.wanted && !r.installed) continue;
    if (r.in_sync())
      ++c.in_sync;
    else
      ++c.pending;
  }
  c.wanted += n.kernel.folded;
  c.installed += n.kernel.folded;
  c.in_sync += n.kernel.folded;
  return c;
}

bool olsr_kernel_in_sync(const node& n) {
  for (const auto& [key, r] : n.kernel.routes)
    if (!r.in_sync()) return false;
  return true;
}

void olsr_delete_kernel_routes(node& n) {
  kernel_state& k = n.kernel;
  unfold_all(n);
  // Host routes in the order of the table's walk reversed, then whatever
  // else the kernel holds of ours.
  auto remove = [&](kernel_route& r) {
    if (!r.installed) return;
    if (!olsr_del_kernel_route(n, r) && n.debug_level) n.out.printf("%s\n", std::strerror(errno));
    r.installed = false;
  };
  for (route_entry* e : olsr_routes_not_in(n.routing_table, n.old_routing_table)) {
    kernel_route* r = k.routes.find(route_key(e->destination(), host_mask(e->destination())));
    if (r && r->kind() == route_kind::host) remove(*r);
  }
  for (auto [key, r] : k.routes) remove(r);
  for (auto [key, r] : k.routes) n.view.routes.release(r);
  k.routes.clear();
  k.failing.clear();
  k.delete_gateways.clear();
  k.queue.clear();
  k.networks.clear();
  k.wishes_are_old_table = false;
  k.host_table = nullptr;
  k.fold_hint = 0;
}

void olsr_flush_stale_routes(node& n) {
  const device_name dev(n);
  if (!n.sys->flush_routes(dev.s)) report_layer_error(n, last_layer_error(n));
}

namespace {

route_changes& changes_of_this_calculation(node& n) {
  route_changes& c = n.kernel.changes;
  if (c.calculation != n.route_calculations) {
    c.changed.clear();
    c.inserted = c.in_old = c.carried = 0;
    c.calculation = n.route_calculations;
  }
  return c;
}

// The counts are the caller's: a pass over a whole table keeps them apart.
// o: the old route, or null.
inline void note_route(node& n, route_changes& c, route_entry& entry, route_entry* o, size_t& in_old,
                       size_t& carried) {
  if (o) ++in_old;
  const bool same = o && o->hop_count == entry.hop_count &&
                    n.old_routing_table.next_hop(*o) == n.routing_table.next_hop(entry);
  if (o && o->kernel_folded) {
    if (same) {  // the new entry stands for the route now
      entry.kernel_folded = true;
      entry.kernel_held = o->kernel_held;
      entry.kernel_held_on_link = o->kernel_held_on_link;
      o->kernel_folded = o->kernel_held = o->kernel_held_on_link = false;
      ++carried;
    } else {
      unfold(n.kernel, *o);
    }
  }
  if (!same) c.changed.push_back(&entry);
}

}  // namespace

void olsr_note_new_route(node& n, route_entry& entry) {
  route_changes& c = changes_of_this_calculation(n);
  ++c.inserted;
  note_route(n, c, entry, n.old_routing_table.lookup(entry.destination()), c.in_old, c.carried);
}

void olsr_note_new_routes(node& n) {
  route_changes& c = changes_of_this_calculation(n);
  const size_t first = c.inserted;
  const routing_table_t& old = n.old_routing_table;
  // The old route of a destination is mostly at the same position: where
  // no address repeats, the entry there with the address is the one a
  // lookup finds.
  const bool beside_is_found = old.unique();
  size_t in_old = 0, carried = 0;
  n.routing_table.for_each_in_order_beside(first, old, [&](route_entry& e, route_entry* beside) {
    route_entry* o = beside_is_found && beside && beside->address == e.address ? beside : old.lookup(e.address);
    note_route(n, c, e, o, in_old, carried);
  });
  c.inserted = std::max(first, n.routing_table.size());
  c.in_old += in_old;
  c.carried += carried;
}

namespace {

// An index slot: the top byte of the key's hash over the position + 1.
uint32_t tag_of(size_t hash) { return static_cast<uint32_t>(hash >> 56) << 24; }
uint32_t slot_value(size_t hash, size_t position) {
  return tag_of(hash) | static_cast<uint32_t>(position + 1);
}
size_t position_of(uint32_t slot) { return (slot & kernel_route_table::POSITION_MASK) - 1; }

}  // namespace

kernel_route& kernel_route_table::get(uint32_t destination, uint32_t mask) {
  const uint64_t key = route_key(destination, mask);
  uint32_t* s = slot_of(key);
  if (s && *s) return records_[position_of(*s)];
  if (records_.size() >= POSITION_MASK) throw std::length_error("kernel_route_table");
  // Load at most 0.85: the tags keep the probes past other keys cheap.
  if ((records_.size() + 1) * 20 > index_.size() * 17) {
    grow();
    s = slot_of(key);
  }
  // A quarter more at a time: the records are most of the memory.
  if (records_.size() == records_.capacity()) records_.reserve(records_.size() + records_.size() / 4 + 16);
  *s = slot_value(mix(key), records_.size());
  kernel_route& r = records_.emplace_back();
  r.destination = destination;
  r.mask = mask;
  return r;
}

uint32_t* kernel_route_table::slot_of(uint64_t key) {
  if (index_.empty()) return nullptr;
  const size_t m = index_.size() - 1;
  const size_t h = mix(key);
  const uint32_t tag = tag_of(h);
  for (size_t i = h & m;; i = (i + 1) & m) {
    uint32_t& s = index_[i];
    if (s == 0) return &s;
    if ((s & ~POSITION_MASK) != tag) continue;
    const kernel_route& r = records_[position_of(s)];
    if (route_key(r.destination, r.mask) == key) return &s;
  }
}

void kernel_route_table::grow() { rebuild(index_.empty() ? 16 : index_.size() * 2); }

void kernel_route_table::rebuild(size_t slots) {
  std::vector<uint32_t> bigger(slots, 0);
  const size_t m = bigger.size() - 1;
  for (size_t pos = 0; pos < records_.size(); ++pos) {
    const kernel_route& r = records_[pos];
    const size_t h = mix(route_key(r.destination, r.mask));
    size_t i = h & m;
    while (bigger[i]) i = (i + 1) & m;
    bigger[i] = slot_value(h, pos);
  }
  index_.swap(bigger);
}

void kernel_route_table::erase(uint64_t key) {
  uint32_t* s = slot_of(key);
  if (!s || !*s) return;
  const size_t pos = position_of(*s);
  const size_t i = backward_shift(
      index_.size(), static_cast<size_t>(s - index_.data()), [&](size_t j) { return index_[j] != 0; },
      [&](size_t j) {
        const kernel_route& r = records_[position_of(index_[j])];
        return mix(route_key(r.destination, r.mask));
      },
      [&](size_t to, size_t from) { index_[to] = index_[from]; });
  index_[i] = 0;
  // The last record fills the gap.
  const size_t last = records_.size() - 1;
  if (pos != last) {
    const kernel_route& moved = records_[last];
    const uint64_t moved_key = route_key(moved.destination, moved.mask);
    *slot_of(moved_key) = slot_value(mix(moved_key), pos);
    records_[pos] = moved;
  }
  records_.pop_back();
}

void kernel_route_table::trim(size_t keep) {
  if (records_.size() * 4 > records_.capacity() || records_.capacity() <= keep) return;
  records_.shrink_to_fit();
  if (records_.empty()) {
    std::vector<uint32_t>().swap(index_);
    return;
  }
  size_t slots = 16;
  while ((records_.size() + 1) * 20 > slots * 17) slots *= 2;
  if (slots < index_.size()) rebuild(slots);
}

void kernel_route_table::clear() {
  records_.clear();
  std::fill(index_.begin(), index_.end(), 0);
}

}  // namespace kelp
