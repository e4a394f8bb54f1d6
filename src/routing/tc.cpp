// TC processing: sender and duplicate checks, the topology update, the
// networks announced behind gateway nodes, and the forwarding decision for
// TCs sent by a neighbor that chose this node as MPR.
#include "routing/tc.hpp"

#include <algorithm>
#include <new>
#include <vector>

#include "base/serial.hpp"
#include "daemon/node.hpp"
#include "neighborhood/olsr.hpp"

namespace kelp {

namespace {

void discard(tc_message& tc) { free_tc_lists(tc); }

// Hands the TC to output with one hop less, when it has a hop left.
bool retransmit(node& n, tc_message& tc, tc_message** forward) {
  if (tc.tc_hopcount <= 1) return false;
  tc.tc_lasthop = n.main_address;
  --tc.tc_hopcount;
  *forward = &tc;
  return true;
}

// A TC passed on with hop count h reaches nodes up to h - 1 hops further;
// beyond the deepest route there is nobody this node knows of. The route
// calculation records it; a table built otherwise is walked once.
uint16_t route_depth(node& n) {
  if (n.route_depth_of != n.route_calculations) {
    n.route_depth = 0;
    n.routing_table.for_each_in_order([&](const route_entry& r) {
      if (r.hop_count > n.route_depth) n.route_depth = r.hop_count;
    });
    n.route_depth_of = n.route_calculations;
  }
  return n.route_depth;
}

// One of the node's addresses, the one given up at the last change included
// while it still counts as the node's own.
bool own_address(const node& n, uint32_t address) {
  if (address == n.main_address || n.device.is_former(address, n.now_ms)) return true;
  for (const auto& i : n.interface_list)
    if (address == i->address.sin_addr.s_addr) return true;
  return false;
}

// A record that may become a kernel route: a gateway that can be a node, and
// a network that is a valid prefix outside the on-link one.
bool gateway_record_valid(const node& n, const gateway_entry& e) {
  if (!address_can_be_state(n, e.gw)) return false;
  if (n.interface_list.empty()) return gateway_prefix_valid(e.net, e.mask, 0, 0);
  for (const auto& i : n.interface_list)
    if (!gateway_prefix_valid(e.net, e.mask, i->address.sin_addr.s_addr & i->subnet_mask, i->subnet_mask))
      return false;
  return true;
}

}  // namespace

void olsr_process_received_tc(node& n, tc_message& tc, tc_message** forward) {
  *forward = nullptr;
  n.out.printf("***************** SONO IN PROCESS RECEIVED TC\n");
  if (n.debug_level)
    for (const mprs_entry& m : tc.tc_mprsaddr)
      n.out.printf("Debut de Tc_received, la liste des mprs dans ce message :This mpr is %s\n",
                   address_text(m.address).s);

  // Our own TC coming back.
  if (tc.tc_originator == n.main_address) return discard(tc);
  // An originator no node can have (the broadcast address, one of ours):
  // never state, and never flooded on.
  if (!address_can_be_state(n, tc.tc_originator)) {
    ++n.drops.bad_originator;
    return discard(tc);
  }

  // Only symmetric neighbors are believed; the check comes before the
  // duplicate table so that a copy heard first over an asymmetric link is
  // still accepted when it arrives over a symmetric one.
  const neighbor_entry* sender = olsr_lookup_neighbor_table(n, tc.tc_lasthop);
  if (!sender || !is_symmetric(sender->status)) return discard(tc);

  if (duplicate_entry* seen = olsr_check_duplicate_table(n, tc)) {
    // Copies race each other through the mesh: the first one here may have
    // come a longer way, with a lower hop count, or from a neighbor that did
    // not choose this node as MPR. Passing on only that copy would end the
    // flood short of the hop limit or leave a hole in it, and which copy
    // wins changes from one TC to the next, so routes far away would come
    // and go. A copy from an MPR selector goes out when none has yet, or
    // when it arrives with a higher hop count than the one passed on and
    // that one would not reach every node this node has a route to. Its
    // content is the same, so it is not processed again.
    if (tc.tc_hopcount > seen->forwarded_hop_count &&
        (seen->forwarded_hop_count == 0 || seen->forwarded_hop_count <= route_depth(n)) &&
        olsr_lookup_mpr_selector_table(n, tc.tc_lasthop) && retransmit(n, tc, forward))
      seen->forwarded_hop_count = static_cast<uint8_t>(tc.tc_hopcount + 1);
    else
      discard(tc);
    return;
  }
  duplicate_entry* seen = olsr_insert_duplicate_table(n, tc);
  // A TC that cannot be recorded would escape suppression: dropped.
  if (!seen) return discard(tc);

  if (top_last* t = olsr_lookup_last_topology_table(n, tc.tc_originator)) {
    if (n.debug_level) n.out.printf("THE T_LAST EXISTS\n");
    const seq_order order = seq_compare(t->mssn, tc.tc_mssn);
    if (order == seq_order::older) {
      // No copy of it goes out either.
      seen->forwarded_hop_count = NEVER_RETRANSMITTED;
      discard(tc);
      if (n.debug_level) n.out.printf("TC_message TOO OLD\n");
      return;
    }
    if (n.debug_level) n.out.printf("THE NEW MSSN is %d and the old one is %d\n", tc.tc_mssn, t->mssn);
    if (order != seq_order::same) {
      n.out.printf("**************** PROCESS RECEIVED TC 111\n");
      n.topology_changed = true;
      // What stays keeps its records and links. Refused (the sender's share
      // is full), the old entry is gone all the same.
      if (!(t = olsr_replace_last_topology_table(n, t, tc))) return discard(tc);
    } else {
      olsr_update_last_topology_table(n, t, tc);
    }
  } else {
    if (!(t = olsr_insert_last_topology_table(n, tc))) return discard(tc);
    n.out.printf("**************** PROCESS RECEIVED TC 222\n");
    n.topology_changed = true;
    olsr_update_last_topology_table(n, t, tc);
    if (!n.out.is_null())
      n.out.printf("PROCESS TC: UPDATE TOPOLOGI TAB CON MSG DI %s\n\n", address_text(tc.tc_originator).s);
    olsr_print_topology_table(n);
  }
  olsr_process_tc_gateways(n, tc.tc_gwinfo, tc.tc_originator);

  if (olsr_lookup_mpr_selector_table(n, tc.tc_lasthop)) {
    if (n.debug_level) n.out.printf(".................WE R MPR OF %s\n", address_text(tc.tc_lasthop).s);
    tc.tc_lasthop = n.main_address;
    if (n.debug_level) {
      n.out.printf("........::.THE ORIGINATOR OF THIS MPR %s\n", address_text(tc.tc_originator).s);
      n.out.printf("...NOW WE R  THE SOURCE OF THIS MSG %s\n", address_text(tc.tc_lasthop).s);
      n.out.printf("The hop count is %d\n", tc.tc_hopcount);
    }
    if (retransmit(n, tc, forward))
      seen->forwarded_hop_count = static_cast<uint8_t>(tc.tc_hopcount + 1);
    else
      free_tc_lists(tc);
  } else {
    free_tc_lists(tc);
  }

  if (n.debug_level) olsr_print_topology_table(n);
}

namespace {

bool same_network(const attached_gw& a, const gateway_entry& e) {
  return a.gateway == e.gw && a.network == e.net && a.mask == e.mask;
}

// A network that expired here is not learned back second hand for twice the
// hold time: the other nodes' copies, refreshed by the same last
// announcement, expire within a few ticks, and learning them back from each
// other's re-announcements would keep a network its gateway dropped alive
// for ever.
bool retired(node& n, const gateway_entry& e) {
  for (auto it = n.retired_gw_list.begin(); it != n.retired_gw_list.end();) {
    if (time_expired(it->expiry, n.now)) {
      it = n.retired_gw_list.erase(it);
      continue;
    }
    if (same_network(*it, e)) return true;
    ++it;
  }
  return false;
}

// A network heard of; refused at the table's cap or without memory.
void learn(node& n, const gateway_entry& e) {
  if (at_cap(n, cap_kind::attached_networks, n.attached_gw_list.size())) return;
  n.retired_gw_list.remove_if([&](const attached_gw& r) { return same_network(r, e); });
  attached_gw a;
  a.gateway = e.gw;
  a.network = e.net;
  a.mask = e.mask;
  a.expiry = time_add(n.now, n.gateway_hold_time);
  try {
    n.attached_gw_list.push_front(a);
  } catch (const std::bad_alloc&) {
    ++n.drops.out_of_memory;
    return;
  }
  n.out.printf("*****IL MSG HA GW INFO CHE HO ATTACHED: gw:%s  , net:%s,  mask:%s\n", address_text(e.gw).s,
               address_text(e.net).s, address_text(e.mask).s);
  // Its route follows in the calculation this flag brings.
  n.topology_changed = true;
}

}  // namespace

void olsr_process_tc_gateways(node& n, const gateway_list& list, uint32_t originator) {
  if (list.empty()) {
    n.out.printf("il msg tc non ha info gws!!\n");
    return;
  }
  // Taken before this list's own records raise the flag.
  const bool calculation_due = n.topology_changed || n.neighborhood_changed;
  // Second-hand records learned after the first-hand ones, as a
  // calculation would.
  std::vector<gateway_entry> reachable;
  for (const gateway_entry& e : list) {
    // Our own announcement coming back through the mesh, or what the others
    // still re-announce of one we no longer make: a route to our own
    // network through a neighbor would be a loop.
    if (olsr_is_local_gateway(n, e.gw) || own_address(n, e.gw)) continue;
    if (!gateway_record_valid(n, e)) {
      ++n.drops.bad_gateway;
      continue;
    }
    attached_gw* a = olsr_lookup_attached_gw(n, e.gw, e.net, e.mask);
    // Only the gateway node's own TCs keep a network alive: every node
    // re-announces what it has learned, so re-announcements would keep a
    // network the gateway dropped (or a vanished gateway's) alive for ever.
    if (e.gw == originator) {
      if (a)
        a->expiry = time_add(n.now, n.gateway_hold_time);
      else
        learn(n, e);
      continue;
    }
    if (a || retired(n, e)) continue;
    // Second hand: learned only when the gateway node is reachable. When a
    // calculation is due anyway (this very TC may make the gateway
    // reachable), it decides. Otherwise the routes are those of the
    // topology as it stands: the record is learned now or dropped, and the
    // next re-announcement brings it back. A record that can never be
    // learned (a gateway beyond the TCs' reach) then costs no calculation.
    if (!calculation_due) {
      if (!n.routing_table.lookup(e.gw)) continue;
      try {
        reachable.push_back(e);
      } catch (const std::bad_alloc&) {
        ++n.drops.out_of_memory;
      }
      continue;
    }
    auto& pending = n.gateway_records_to_check;
    auto same = [&](const gateway_entry& p) { return p.gw == e.gw && p.net == e.net && p.mask == e.mask; };
    if (std::find_if(pending.begin(), pending.end(), same) != pending.end()) continue;
    if (at_cap(n, cap_kind::attached_networks, pending.size())) continue;
    try {
      pending.push_back(e);
    } catch (const std::bad_alloc&) {
      ++n.drops.out_of_memory;
      continue;
    }
  }
  for (const gateway_entry& e : reachable)
    if (!olsr_lookup_attached_gw(n, e.gw, e.net, e.mask)) learn(n, e);
}

void olsr_check_gateway_records(node& n) {
  std::vector<gateway_entry> records;
  records.swap(n.gateway_records_to_check);
  // The calculation in progress routes what is learned here: no flag for
  // another one.
  const bool flagged = n.topology_changed;
  for (const gateway_entry& e : records)
    if (n.routing_table.lookup(e.gw) && !olsr_lookup_attached_gw(n, e.gw, e.net, e.mask)) learn(n, e);
  n.topology_changed = flagged;
}

attached_gw* olsr_lookup_attached_gw(node& n, uint32_t gateway, uint32_t network, uint32_t mask) {
  for (attached_gw& a : n.attached_gw_list)
    if (a.gateway == gateway && a.network == network && a.mask == mask) return &a;
  return nullptr;
}

bool olsr_is_local_gateway(const node& n, uint32_t address) {
  for (const gateway_entry& g : n.local_gateways)
    if (g.gw == address) return true;
  return false;
}

void olsr_timeout_attached_gw(node& n) {
  for (auto it = n.attached_gw_list.begin(); it != n.attached_gw_list.end();) {
    if (!time_expired(it->expiry, n.now)) {
      ++it;
      continue;
    }
    // The calculation this flag brings moves the network's kernel route to
    // another gateway node of it, or deletes it.
    attached_gw r = *it;
    r.expiry = time_add(n.now, time_add(n.gateway_hold_time, n.gateway_hold_time));
    n.retired_gw_list.push_front(r);
    it = n.attached_gw_list.erase(it);
    n.topology_changed = true;
  }
}

}  // namespace kelp
