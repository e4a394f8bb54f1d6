// The topology table: last hops (TC originators) and the destinations they
// advertise, joined both ways by lists of pointers. A destination lives as
// long as one last hop lists it; deleting a last hop releases the
// destinations it was the only one to list.
#include "routing/topology_table.hpp"

#include <algorithm>
#include <new>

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
  if (!t->listed.count(address)) return nullptr;
  return n.dest_topo_table.lookup(address);
}

top_last* olsr_insert_last_topology_table(node& n, const tc_message& tc) {
  if (at_cap(n, cap_kind::last_hops, n.top_last_table.size()) ||
      at_share(n, cap_kind::last_hops, share_kind::last_hops, tc.tc_lasthop))
    return nullptr;
  std::unique_ptr<top_last> t(new (std::nothrow) top_last);
  if (!t) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  t->address = tc.tc_originator;
  t->via = tc.tc_lasthop;
  t->mssn = tc.tc_mssn;
  t->expiry = time_add(n.now, n.topology_hold_time);
  dest_topo* same = n.dest_topo_table.lookup(t->address);
  top_last* inserted = n.top_last_table.try_insert(std::move(t));
  if (!inserted) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  if ((inserted->same_address = same)) same->same_address = inserted;
  n.shares.add(inserted->via, share_kind::last_hops);
  return inserted;
}

dest_topo* olsr_insert_dest_topology_table(node& n, uint32_t address) {
  std::unique_ptr<dest_topo> d(new (std::nothrow) dest_topo);
  if (!d) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  d->address = address;
  top_last* same = n.top_last_table.lookup(address);
  dest_topo* inserted = n.dest_topo_table.try_insert(std::move(d));
  if (!inserted) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  if ((inserted->same_address = same)) same->same_address = inserted;
  return inserted;
}

namespace {

// A destination no last hop lists any more.
void release_destination(node& n, dest_topo* d) {
  if (d->same_address) d->same_address->same_address = nullptr;
  n.shares.remove(d->via, share_kind::destinations);
  n.dest_topo_table.erase(d);
}

// Links t and d both ways; false, with nothing changed, out of memory.
bool link_last_and_dest(node& n, top_last* t, dest_topo* d) {
  try {
    t->listed.insert(d->address);
    try {
      t->destinations.push_front(d);
      try {
        d->last_hops.push_front(t);
      } catch (const std::bad_alloc&) {
        t->destinations.pop_front();
        throw;
      }
    } catch (const std::bad_alloc&) {
      t->listed.erase(d->address);
      throw;
    }
  } catch (const std::bad_alloc&) {
    ++n.drops.out_of_memory;
    return false;
  }
  ++n.topology_link_count;
  n.shares.add(t->via, share_kind::topology_links);
  return true;
}

}  // namespace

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
    // The node's own address stays: a neighbor that chose this node as MPR
    // advertises it, and kernel route installation leaves it out.
    if (m.address != n.main_address && !address_can_be_state(n, m.address)) {
      ++n.drops.bad_address;
      continue;
    }
    if (!olsr_in_list_dest_topo(n, t, m.address)) {
      if (at_cap(n, cap_kind::destinations_per_last_hop, t->destinations.size()) ||
          at_cap(n, cap_kind::topology_links, n.topology_link_count) ||
          at_share(n, cap_kind::topology_links, share_kind::topology_links, t->via))
        continue;
      n.out.printf("NON ho trovato dest_topo\n");
      if (n.debug_level) n.out.printf("Ce DEST n'est pas dans la liste liee a ce LAST\n");
      dest_topo* d = olsr_lookup_dest_topology_table(n, m.address);
      if (!d) {
        if (at_cap(n, cap_kind::destinations, n.dest_topo_table.size()) ||
            at_share(n, cap_kind::destinations, share_kind::destinations, t->via))
          continue;
        if (!(d = olsr_insert_dest_topology_table(n, m.address))) continue;
        d->via = t->via;
        n.shares.add(d->via, share_kind::destinations);
      }
      if (!link_last_and_dest(n, t, d)) {
        if (d->last_hops.empty()) release_destination(n, d);
        continue;
      }
      n.topology_changed = true;
    }
    n.out.printf("fatto\n");
  }
}

void olsr_delete_last_topology_table(node& n, top_last* t) {
  const uint32_t address = t->address;
  for (dest_topo* d : t->destinations) {
    d->last_hops.remove_if([address](const top_last* l) { return l->address == address; });
    if (d->last_hops.empty()) release_destination(n, d);
  }
  n.topology_link_count -= std::min(n.topology_link_count, t->destinations.size());
  n.shares.remove(t->via, share_kind::topology_links, t->destinations.size());
  n.shares.remove(t->via, share_kind::last_hops);
  t->destinations.clear();
  t->listed.clear();
  if (t->same_address) t->same_address->same_address = nullptr;
  n.top_last_table.erase(t);
}

void olsr_free_topology_table(node& n) {
  n.dest_topo_table.clear();
  n.top_last_table.clear();
  n.topology_link_count = 0;
  for (share_kind k : {share_kind::last_hops, share_kind::destinations, share_kind::topology_links})
    n.shares.remove_all(k);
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
  // Printed on every TC from a new originator: the walk alone would cost
  // more than the TC where nobody reads the stream.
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
