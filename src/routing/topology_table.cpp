// The topology table: last hops (TC originators) and the destinations they
// advertise, joined both ways by lists of numbers. A destination lives as
// long as one last hop lists it; deleting a last hop releases the
// destinations it was the only one to list.
#include "routing/topology_table.hpp"

#include <algorithm>
#include <new>

#include "daemon/node.hpp"

namespace kelp {

namespace {

// Room for one more, doubling: reserve(size + 1) would copy every time.
template <class T>
void make_room(std::vector<T>& v, size_t wanted) {
  if (wanted > v.capacity()) v.reserve(std::max<size_t>({16, wanted, 2 * v.capacity()}));
}

}  // namespace

bool topology_id_table::acquire(uint32_t address, uint32_t& id) {
  try {
    if (!spare.empty()) {
      id = spare.back();
      spare.pop_back();
      records[id] = record{address};
      owners[id] = owner{};
      return true;
    }
    // Both arrays grow first, then the number is taken: out of memory
    // nothing is half made.
    make_room(records, records.size() + 1);
    make_room(owners, owners.size() + 1);
    make_room(routed, routed.size() + 1);
    make_room(spare, records.size() + 1);  // its release can then never fail
  } catch (const std::bad_alloc&) {
    return false;
  }
  id = static_cast<uint32_t>(records.size());
  records.push_back(record{address});
  owners.push_back(owner{});
  routed.push_back(0);
  return true;
}

void topology_id_table::release_if_unused(uint32_t id) {
  if (owners[id].last_hop || owners[id].dest) return;
  records[id] = record{};
  spare.push_back(id);
}

void topology_id_table::clear() {
  std::vector<record>().swap(records);
  std::vector<owner>().swap(owners);
  std::vector<uint32_t>().swap(routed);
  std::vector<uint32_t>().swap(spare);
}

bool dest_topo::listed_by(uint32_t last_hop_id) const {
  return std::binary_search(last_hops.begin(), last_hops.end(), last_hop_id);
}

top_last* olsr_lookup_last_topology_table(const node& n, uint32_t address) {
  return n.top_last_table.lookup(address);
}

dest_topo* olsr_lookup_dest_topology_table(node& n, uint32_t address) {
  if (n.debug_level) n.out.printf("olsr_lookup_dest_topology_table\n");
  return n.dest_topo_table.lookup(address);
}

dest_topo* olsr_in_list_dest_topo(node& n, top_last* t, uint32_t address) {
  if (n.debug_level) n.out.printf("olsr_in_list_dest_topo\n");
  dest_topo* d = n.dest_topo_table.lookup(address);
  return d && d->listed_by(t->id) ? d : nullptr;
}

top_last* olsr_insert_last_topology_table(node& n, const tc_message& tc) {
  if (at_cap(n, cap_kind::last_hops, n.top_last_table.size()) ||
      at_share(n, cap_kind::last_hops, share_kind::last_hops, tc.tc_lasthop))
    return nullptr;
  std::unique_ptr<top_last> t(new (std::nothrow) top_last);
  dest_topo* same = n.dest_topo_table.lookup(tc.tc_originator);
  uint32_t id = same ? same->id : 0;
  if (!t || (!same && !n.topology_ids.acquire(tc.tc_originator, id))) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  t->address = tc.tc_originator;
  t->id = id;
  t->via = tc.tc_lasthop;
  t->mssn = tc.tc_mssn;
  t->expiry = time_add(n.now, n.topology_hold_time);
  top_last* inserted = n.top_last_table.try_insert(std::move(t));
  if (!inserted) {
    n.topology_ids.release_if_unused(id);
    ++n.drops.out_of_memory;
    return nullptr;
  }
  n.topology_ids.owners[id].last_hop = inserted;
  n.shares.add(inserted->via, share_kind::last_hops);
  return inserted;
}

dest_topo* olsr_insert_dest_topology_table(node& n, uint32_t address) {
  std::unique_ptr<dest_topo> d(new (std::nothrow) dest_topo);
  top_last* same = n.top_last_table.lookup(address);
  uint32_t id = same ? same->id : 0;
  if (!d || (!same && !n.topology_ids.acquire(address, id))) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  d->address = address;
  d->id = id;
  dest_topo* inserted = n.dest_topo_table.try_insert(std::move(d));
  if (!inserted) {
    n.topology_ids.release_if_unused(id);
    ++n.drops.out_of_memory;
    return nullptr;
  }
  n.topology_ids.owners[id].dest = inserted;
  return inserted;
}

namespace {

// The copy of where t's links lie, after every change of the list.
void note_links(node& n, const top_last* t) {
  topology_id_table::record& r = n.topology_ids.records[t->id];
  r.links = t->destinations.data();
  r.link_count = static_cast<uint32_t>(t->destinations.size());
}

// A destination no last hop lists any more.
void release_destination(node& n, dest_topo* d) {
  const uint32_t id = d->id;
  n.shares.remove(d->via, share_kind::destinations);
  n.dest_topo_table.erase(d);
  n.topology_ids.owners[id].dest = nullptr;
  n.topology_ids.release_if_unused(id);
}

// Links t and d both ways; false, with nothing changed, out of memory.
bool link_last_and_dest(node& n, top_last* t, dest_topo* d) {
  try {
    auto at = std::lower_bound(d->last_hops.begin(), d->last_hops.end(), t->id);
    at = d->last_hops.insert(at, t->id);
    try {
      t->destinations.push_front(d->id);
      note_links(n, t);
    } catch (const std::bad_alloc&) {
      d->last_hops.erase(at);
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

// Removes t from d's last hops; true when d is left without any.
bool unlink_from(dest_topo* d, const top_last* t) {
  auto at = std::lower_bound(d->last_hops.begin(), d->last_hops.end(), t->id);
  if (at != d->last_hops.end() && *at == t->id) d->last_hops.erase(at);
  return d->last_hops.empty();
}

// Takes every link of t away, with the counts that go with them.
// Destinations left without a last hop are released, or with keep left in
// the table without one (and without their share), for a replacement to
// take back.
size_t unlink_all(node& n, top_last* t, bool keep) {
  size_t orphans = 0;
  for (uint32_t id : t->destinations) {
    dest_topo* d = n.topology_ids.dest(id);
    if (!unlink_from(d, t)) continue;
    if (!keep) {
      release_destination(n, d);
      continue;
    }
    n.shares.remove(d->via, share_kind::destinations);
    ++orphans;
  }
  n.topology_link_count -= std::min(n.topology_link_count, t->destinations.size());
  n.shares.remove(t->via, share_kind::topology_links, t->destinations.size());
  return orphans;
}

// The update proper. Orphans counts the destinations that a replacement
// left in the table without a last hop: to the caps they are not there,
// and taking one back is the creation of a destination.
void update_links(node& n, top_last* t, const tc_message& tc, size_t& orphans) {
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
      const bool orphan = d && d->last_hops.empty();
      if (!d || orphan) {
        if (at_cap(n, cap_kind::destinations, n.dest_topo_table.size() - orphans) ||
            at_share(n, cap_kind::destinations, share_kind::destinations, t->via))
          continue;
        if (orphan)
          --orphans;
        else if (!(d = olsr_insert_dest_topology_table(n, m.address)))
          continue;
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

}  // namespace

void olsr_update_last_topology_table(node& n, top_last* t, const tc_message& tc) {
  size_t orphans = 0;
  update_links(n, t, tc, orphans);
}

top_last* olsr_replace_last_topology_table(node& n, top_last* t, const tc_message& tc) {
  // Refused as the insertion after a deletion would be: the old entry no
  // longer counts, and the new sender's share decides.
  n.shares.remove(t->via, share_kind::last_hops);
  if (at_cap(n, cap_kind::last_hops, n.top_last_table.size() - 1) ||
      at_share(n, cap_kind::last_hops, share_kind::last_hops, tc.tc_lasthop)) {
    n.shares.add(t->via, share_kind::last_hops);
    olsr_delete_last_topology_table(n, t);
    return nullptr;
  }
  std::vector<uint32_t> old_links;
  try {
    old_links.assign(t->destinations.data(), t->destinations.data() + t->destinations.size());
  } catch (const std::bad_alloc&) {
    // Without room for the list, the plain way: delete and insert afresh.
    ++n.drops.out_of_memory;
    n.shares.add(t->via, share_kind::last_hops);
    olsr_delete_last_topology_table(n, t);
    if (!(t = olsr_insert_last_topology_table(n, tc))) return nullptr;
    olsr_update_last_topology_table(n, t, tc);
    return t;
  }
  size_t orphans = unlink_all(n, t, true);
  t->destinations.clear(true);
  note_links(n, t);
  t->via = tc.tc_lasthop;
  t->mssn = tc.tc_mssn;
  t->expiry = time_add(n.now, n.topology_hold_time);
  n.shares.add(t->via, share_kind::last_hops);
  // A fresh entry would be the first of its bucket.
  n.top_last_table.move_to_front(t);
  update_links(n, t, tc, orphans);
  // What the new TC no longer names and no other last hop lists.
  for (uint32_t id : old_links)
    if (dest_topo* d = n.topology_ids.dest(id); d && d->last_hops.empty()) {
      n.shares.add(d->via, share_kind::destinations);  // released with the share it was counted in
      release_destination(n, d);
    }
  return t;
}

void olsr_delete_last_topology_table(node& n, top_last* t) {
  unlink_all(n, t, false);
  n.shares.remove(t->via, share_kind::last_hops);
  t->destinations.clear();
  const uint32_t id = t->id;
  n.top_last_table.erase(t);
  n.topology_ids.owners[id].last_hop = nullptr;
  n.topology_ids.records[id].links = nullptr;
  n.topology_ids.records[id].link_count = 0;
  n.topology_ids.release_if_unused(id);
}

void olsr_free_topology_table(node& n) {
  n.dest_topo_table.clear();
  n.top_last_table.clear();
  n.topology_ids.clear();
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
    for (uint32_t id : t.destinations) n.out.printf("%s \n", address_text(n.topology_ids.address(id)).s);
  });
}

}  // namespace kelp
