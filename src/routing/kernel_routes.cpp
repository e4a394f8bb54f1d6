// Kernel route installation: the only code that asks the layer to add or
// delete routes. After each calculation it deletes what left or changed and
// adds what appeared or changed (a route is its destination and next hop),
// then adds the network route of every attached network whose gateway node
// is reachable.
//
// Deliberate choices: no call is ever made for the node's own address, which
// can appear as a destination but is never installed; a network route is
// withdrawn as soon as its gateway node cannot be reached; and the stop
// sequence also removes the network routes it added, so a stopped daemon
// leaves nothing of its own in the kernel.
#include "routing/kernel_routes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/node.hpp"

namespace kelp {

namespace {

constexpr uint32_t HOST_MASK = 0xffffffffu;
constexpr int DEVICE_BUFFER = 50;
constexpr const char* LESS_52 = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n";
constexpr const char* LESS_53 = "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n";

// The first interface's name, cut to what the route calls take.
struct device_name {
  char s[DEVICE_BUFFER] = {};
  explicit device_name(const node& n) {
    if (!n.interface_list.empty() && n.interface_list.front())
      std::snprintf(s, sizeof s, "%s", n.interface_list.front()->name.c_str());
  }
};

uint32_t route_mask(const route_entry& r) { return r.destination() == 0 ? 0 : HOST_MASK; }

void report_layer_error(node& n) {
  char text[100] = {};
  int code = 0;
  n.sys->get_last_error(text, &code);
  n.out.printf("\nyarl error: %d - %s\n", code, text);
}

void delete_routes(node& n, const std::forward_list<route_entry*>& removed) {
  for (const route_entry* r : removed) {
    if (r->destination() == n.main_address) continue;  // never added
    if (!olsr_del_kernel_route(n, *r) && n.debug_level) n.out.printf("%s\n", std::strerror(errno));
  }
}

// Both lists of olsr_update_kernel_routes, exactly as olsr_routes_not_in
// builds them, without walking the chains when nothing changed, which is
// the common case. A scan of the old table's index pairs every address with
// the new route a lookup returns, and leaves on that route the next hop the
// reverse lookup would find; unchanged old routes are marked. The walks in
// bucket order that build the lists run only when the scan found a change,
// and read the pairing instead of looking up again.
void changed_routes(node& n, const routing_table_t& old_table, const routing_table_t& new_table,
                    std::forward_list<route_entry*>& removed, std::forward_list<route_entry*>& added) {
  if (++n.route_generation == 0) ++n.route_generation;
  const uint32_t pass = n.route_generation;
  bool all_kept = true;  // every old route is in the new table unchanged
  bool one_each = true;  // the old table holds one route per destination
  size_t unchanged = 0;  // new routes paired with an old one of the same next hop
  old_table.for_each_address([&](uint32_t address, route_entry* o, uint32_t count) {
    if (count > 1) one_each = false;
    route_entry* m = new_table.lookup(address);
    const bool same = m && m->next_hop == o->next_hop;
    if (m) {
      m->paired_pass = pass;
      m->paired_next_hop = o->next_hop;
      unchanged += same;
    }
    if (same)
      o->paired_pass = pass;
    else
      all_kept = false;
  });
  if (!all_kept || !one_each) {
    for (int bucket = 0; bucket < HASHSIZE; ++bucket)
      for (route_entry* o = old_table.first(bucket); o; o = old_table.next(o)) {
        const bool same = one_each ? o->paired_pass == pass : olsr_same_route(*o, new_table);
        if (!same) removed.push_front(o);
      }
  }
  if (unchanged == new_table.size()) return;
  for (int bucket = 0; bucket < HASHSIZE; ++bucket)
    for (route_entry* m = new_table.first(bucket); m; m = new_table.next(m)) {
      // An unpaired route is new, or a second route to one destination.
      const bool same =
          m->paired_pass == pass ? m->paired_next_hop == m->next_hop : olsr_same_route(*m, old_table);
      if (!same) added.push_front(m);
    }
}

// All deletions first, then the additions, then the attached networks.
void apply_changes(node& n, const std::forward_list<route_entry*>& removed,
                   const std::forward_list<route_entry*>& added) {
  delete_routes(n, removed);
  for (const route_entry* r : added) {
    if (r->destination() == n.main_address) continue;
    if (!olsr_add_kernel_route(n, *r) && n.debug_level) n.out.printf("%s\n", std::strerror(errno));
  }
  olsr_add_gateway_routes(n);
}

}  // namespace

bool olsr_same_route(const route_entry& entry, const routing_table_t& table) {
  const route_entry* other = table.lookup(entry.destination());
  return other && other->next_hop == entry.next_hop;
}

std::forward_list<route_entry*> olsr_routes_not_in(const routing_table_t& a, const routing_table_t& b) {
  std::forward_list<route_entry*> hits;
  for (int bucket = 0; bucket < HASHSIZE; ++bucket)
    for (route_entry* e = a.first(bucket); e; e = a.next(e))
      if (!olsr_same_route(*e, b)) hits.push_front(e);
  return hits;
}

bool olsr_add_kernel_route(node& n, const route_entry& entry) {
  const device_name dev(n);
  const uint32_t dst = entry.destination();
  const uint32_t mask = route_mask(entry);
  const uint32_t gw = entry.next_hop == dst ? n.main_address : entry.next_hop;
  n.out.printf("%s", LESS_52);
  n.out.printf("%s", LESS_52);
  if (!n.out.is_null())
    n.out.printf("route: gw:%s  , net:%s,  mask:%s,   metric:%d, device:%s \n",
                 static_cast<const char*>(addr_str(gw)), static_cast<const char*>(addr_str(dst)),
                 static_cast<const char*>(addr_str(mask)), entry.hop_count, dev.s);
  n.out.printf("%s", LESS_53);
  n.out.printf("%s", LESS_52);
  if (n.sys->add_route(dst, mask, gw, entry.hop_count, dev.s)) return true;
  // The caller's debug print shows errno of the failed call, not of the report.
  const int failure = errno;
  report_layer_error(n);
  errno = failure;
  return false;
}

bool olsr_del_kernel_route(node& n, const route_entry& entry) {
  const device_name dev(n);
  const uint32_t dst = entry.destination();
  const uint32_t gw = entry.next_hop == dst ? 0 : entry.next_hop;
  return n.sys->del_route(dst, route_mask(entry), gw, dev.s) != 0;
}

void olsr_update_kernel_routes(node& n, routing_table_t& old_table, routing_table_t& new_table) {
  std::forward_list<route_entry*> removed, added;
  changed_routes(n, old_table, new_table, removed, added);
  apply_changes(n, removed, added);
}

void olsr_add_gateway_routes(node& n) {
  // A network whose gateway can no longer be reached loses the route that
  // points at it, before the reachable ones are added again (one of them may
  // serve the same network).
  for (attached_gw& a : n.attached_gw_list) {
    if (!a.installed || n.routing_table.lookup(a.gateway)) continue;
    olsr_del_kernel_net_route(n, a);
    a.installed = false;
  }
  n.out.printf("\n######################################\n");
  n.out.printf("######### ADD ROUTE IN KERNEL ##########\n");
  n.out.printf("######################################\n");
  for (attached_gw& a : n.attached_gw_list) {
    if (!n.out.is_null())
      n.out.printf("sto per cercare  il gateway: %s nella routing table\n", address_text(a.gateway).s);
    const route_entry* r = olsr_lookup_routing_table(n, a.gateway);
    if (!r) {
      n.out.printf("non ho trovato il gateway!!\n");
      continue;
    }
    n.out.printf("ho trovato il gateway!!\n");
    if (!n.out.is_null())
      n.out.printf("route: gw:%s  , net:%s,  mask:%s\n", static_cast<const char*>(addr_str(a.gateway)),
                   static_cast<const char*>(addr_str(a.network)), static_cast<const char*>(addr_str(a.mask)));
    const uint32_t gw = r->next_hop == 0 ? a.gateway : r->next_hop;
    if (olsr_add_kernel_net_route(n, a.network, a.mask, gw, r->hop_count)) a.installed = true;
  }
}

bool olsr_add_kernel_net_route(node& n, uint32_t network, uint32_t mask, uint32_t gateway,
                               uint16_t hop_count) {
  const device_name dev(n);
  n.out.printf("\n-------YARLaddRoute------------\n");
  if (!n.out.is_null())
    n.out.printf("route: gw:%s  , net:%s,  mask:%s,   metric:%d, device:%s \n",
                 static_cast<const char*>(addr_str(gateway)), static_cast<const char*>(addr_str(network)),
                 static_cast<const char*>(addr_str(mask)), hop_count, dev.s);
  if (n.sys->add_route(network, mask, gateway, hop_count + 1, dev.s)) {
    n.out.printf("yarl call is ok!!!!\n");
    return true;
  }
  report_layer_error(n);
  return false;
}

void olsr_del_kernel_net_route(node& n, const attached_gw& gw) {
  const device_name dev(n);
  n.sys->del_route(gw.network, gw.mask, gw.gateway, dev.s);
}

void olsr_delete_kernel_routes(node& n) {
  delete_routes(n, olsr_routes_not_in(n.routing_table, n.old_routing_table));
  for (attached_gw& a : n.attached_gw_list) {
    if (!a.installed) continue;
    olsr_del_kernel_net_route(n, a);
    a.installed = false;
  }
}

void olsr_flush_stale_routes(node& n) {
  const device_name dev(n);
  if (!n.sys->flush_routes(dev.s)) report_layer_error(n);
}

}  // namespace kelp
