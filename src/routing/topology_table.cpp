// The topology table: last hops (TC originators) and the destinations they
// advertise, joined both ways by lists of pointers. A destination lives as
// long as one last hop lists it; deleting a last hop releases the
// destinations it was the only one to list.
#include "routing/topology_table.hpp"

#include <algorithm>

#include "daemon/node.hpp"

namespace kelp {

top_last* olsr_lookup_last_topology_table(const node& n, uint32_t address) {
  return n.top_last_table.lookup(address);
}

dest_topo* olsr_lookup_dest_topology_table(node& n, uint32_t address) {
  if (n.debug_level) n.out.printf("olsr_lookup_dest_topology_table\n");
  return n.dest_topo_table.lookup(address);
}

dest_topo* olsr_in_list_dest_topo(node& n, top_last* t, uint32_t address) {
  if (n.debug_level) n.out.printf("olsr_in_list_dest_topo\n");
  for (dest_topo* d : t->destinations)
    if (d->address == address) return d;
  return nullptr;
}

top_last* olsr_insert_last_topology_table(node& n, const tc_message& tc) {
  auto t = std::make_unique<top_last>();
  t->address = tc.tc_originator;
  t->mssn = tc.tc_mssn;
  t->expiry = time_add(n.now, n.topology_hold_time);
  if ((t->same_address = n.dest_topo_table.lookup(t->address))) t->same_address->same_address = t.get();
  return n.top_last_table.insert(std::move(t));
}

dest_topo* olsr_insert_dest_topology_table(node& n, uint32_t address) {
  auto d = std::make_unique<dest_topo>();
  d->address = address;
  if ((d->same_address = n.top_last_table.lookup(address))) d->same_address->same_address = d.get();
  return n.dest_topo_table.insert(std::move(d));
}

void olsr_update_last_topology_table(node& n, top_last* t, const tc_message& tc) {
  t->expiry = time_add(n.now, n.topology_hold_time);
  if (n.debug_level) {
    n.out.printf("UPDATING THIS TOP_LAST!!!!!!!!! timeout is %d and now is %d \n", t->expiry.tv_sec,
                 n.now.tv_sec);
    if (tc.tc_mprsaddr.empty()) {
      n.out.printf("DEBUG:il messagio non ha mpr!!!\n");
    } else {
      n.out.printf("The list of MPRs is:\n");
      for (const mprs_entry& m : tc.tc_mprsaddr) n.out.printf("This mpr is %s\n", address_text(m.address).s);
    }
  }
  n.out.printf("aggiorno top_last\n");
  for (const mprs_entry& m : tc.tc_mprsaddr) {
    if (!n.out.is_null()) n.out.printf("mpr: %s\n", address_text(m.address).s);
    if (!olsr_in_list_dest_topo(n, t, m.address)) {
      n.out.printf("NON ho trovato dest_topo\n");
      if (n.debug_level) n.out.printf("Ce DEST n'est pas dans la liste liee a ce LAST\n");
      n.topology_changed = true;
      dest_topo* d = olsr_lookup_dest_topology_table(n, m.address);
      if (!d) d = olsr_insert_dest_topology_table(n, m.address);
      t->destinations.push_front(d);
      d->last_hops.push_front(t);
    }
    n.out.printf("fatto\n");
  }
}

void olsr_delete_last_topology_table(node& n, top_last* t) {
  const uint32_t address = t->address;
  for (dest_topo* d : t->destinations) {
    d->last_hops.remove_if([address](const top_last* l) { return l->address == address; });
    if (d->last_hops.empty()) {
      if (d->same_address) d->same_address->same_address = nullptr;
      n.dest_topo_table.erase(d);
    }
  }
  t->destinations.clear();
  if (t->same_address) t->same_address->same_address = nullptr;
  n.top_last_table.erase(t);
}

void olsr_timeout_topology_table(node& n) {
  n.top_last_table.for_each([&](top_last& t) {
    if (!time_expired(t.expiry, n.now)) return;
    if (n.debug_level)
      n.out.printf("TIMEOUT POUR CE TOP_LAST!!!!!!!!! le timeout est %d  %d et le now is %d %d \n",
                   t.expiry.tv_sec, t.expiry.tv_usec, n.now.tv_sec, n.now.tv_usec);
    olsr_delete_last_topology_table(n, &t);
    n.topology_changed = true;
  });
}

void olsr_print_topology_table(node& n) {
  // A walk of the whole table for a sink that drops it would make every new
  // originator cost as much as the mesh is large.
  if (n.out.is_null()) return;
  n.out.printf("TOPOLOGY TABLE\n");
  n.top_last_table.for_each([&](const top_last& t) {
    n.out.printf("ADDRESS        \n");
    n.out.printf("%s \n", address_text(t.address).s);
    n.out.printf("LAST HOP OF\n");
    for (const dest_topo* d : t.destinations) n.out.printf("%s \n", address_text(d->address).s);
  });
}

}  // namespace kelp
