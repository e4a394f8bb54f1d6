// TC processing: sender and duplicate checks, the topology update, the
// networks announced behind gateway nodes, and the forwarding decision for
// TCs sent by a neighbor that chose this node as MPR.
#include "routing/tc.hpp"

#include "daemon/node.hpp"
#include "neighborhood/olsr.hpp"
#include "routing/kernel_routes.hpp"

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
// beyond the deepest route there is nobody this node knows of.
uint16_t route_depth(node& n) {
  if (n.route_depth_of != n.route_calculations) {
    n.route_depth = 0;
    n.routing_table.for_each([&](const route_entry& r) {
      if (r.hop_count > n.route_depth) n.route_depth = r.hop_count;
    });
    n.route_depth_of = n.route_calculations;
  }
  return n.route_depth;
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
    if (!seen->too_old && tc.tc_hopcount > seen->forwarded_hop_count &&
        (seen->forwarded_hop_count == 0 || seen->forwarded_hop_count <= route_depth(n)) &&
        olsr_lookup_mpr_selector_table(n, tc.tc_lasthop) && retransmit(n, tc, forward))
      seen->forwarded_hop_count = static_cast<uint8_t>(tc.tc_hopcount + 1);
    else
      discard(tc);
    return;
  }
  duplicate_entry* seen = olsr_insert_duplicate_table(n, tc);

  if (top_last* t = olsr_lookup_last_topology_table(n, tc.tc_originator)) {
    if (n.debug_level) n.out.printf("THE T_LAST EXISTS\n");
    if (t->mssn > tc.tc_mssn) {
      seen->too_old = true;
      discard(tc);
      if (n.debug_level) n.out.printf("TC_message TOO OLD\n");
      return;
    }
    if (n.debug_level) n.out.printf("THE NEW MSSN is %d and the old one is %d\n", tc.tc_mssn, t->mssn);
    if (t->mssn < tc.tc_mssn) {
      n.out.printf("**************** PROCESS RECEIVED TC 111\n");
      olsr_delete_last_topology_table(n, t);
      n.topology_changed = true;
      t = olsr_insert_last_topology_table(n, tc);
    }
    olsr_update_last_topology_table(n, t, tc);
  } else {
    n.out.printf("**************** PROCESS RECEIVED TC 222\n");
    n.topology_changed = true;
    t = olsr_insert_last_topology_table(n, tc);
    olsr_update_last_topology_table(n, t, tc);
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
  olsr_process_changes(n);
}

void olsr_process_tc_gateways(node& n, const std::forward_list<gateway_entry>& list, uint32_t originator) {
  if (list.empty()) {
    n.out.printf("il msg tc non ha info gws!!\n");
    return;
  }
  for (const gateway_entry& e : list) {
    // Our own announcement coming back through the mesh.
    if (olsr_is_local_gateway(n, e.gw)) continue;
    // Every node re-announces what it has learned, so two nodes would keep
    // a network of a vanished gateway alive for each other for ever. An
    // announcement counts only from the gateway itself or while the
    // gateway can be reached; otherwise the entry ages out.
    if (e.gw != originator && !n.routing_table.lookup(e.gw)) continue;
    if (attached_gw* a = olsr_lookup_attached_gw(n, e.gw, e.net, e.mask)) {
      a->expiry = time_add(n.now, n.gateway_hold_time);
      continue;
    }
    attached_gw a;
    a.gateway = e.gw;
    a.network = e.net;
    a.mask = e.mask;
    a.expiry = time_add(n.now, n.gateway_hold_time);
    n.attached_gw_list.push_front(a);
    n.out.printf("*****IL MSG HA GW INFO CHE HO ATTACHED: gw:%s  , net:%s,  mask:%s\n",
                 static_cast<const char*>(addr_str(e.gw)), static_cast<const char*>(addr_str(e.net)),
                 static_cast<const char*>(addr_str(e.mask)));
  }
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
    // Only a route this entry put in the kernel is taken out: another entry
    // may serve the same network.
    if (it->installed) olsr_del_kernel_net_route(n, *it);
    it = n.attached_gw_list.erase(it);
    n.topology_changed = true;
  }
}

}  // namespace kelp
