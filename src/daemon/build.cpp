// Builders: HELLO, TC and route-response records filled from the tables.
// They only read the tables. Every list is built by prepending, so it ends
// up in the reverse of the table walk, and the serialisers write it in list
// order.
#include "daemon/build.hpp"

#include <cstring>

#include "base/log.hpp"
#include "daemon/node.hpp"

namespace kelp {

namespace {

// The log lines show an address as the native integer its 4 bytes make.
int32_t as_native_int(uint32_t address_net) {
  int32_t v;
  std::memcpy(&v, &address_net, sizeof v);
  return v;
}

void out_of_memory(node& n) { n.out.printf("kelpd: out of memory \n"); }

}  // namespace

// Replaces the list and the fields set here, so the same record can be filled again.
void olsr_build_hello_packet(node& n, hello_message& hello) {
  hello.hello_neighbors.clear();
  hello.hello_seq = 0;
  hello.hello_mprseq = n.mpr_seq_nu;
  if (n.debug_level) n.out.printf("mpr is %d\n", hello.hello_mprseq);
  hello.hello_source = n.main_address;

  // The walk is not broken off from inside the callback; once a prepend fails, ok makes the
  // remaining calls return at once. The message keeps the neighbors added so far, and the caller
  // is not told that it is incomplete.
  bool ok = true;
  n.neighbor_table.for_each([&](const neighbor_entry& e) {
    if (!ok) return;
    hello_neighbor h;
    // The table's status is copied as the link type without translation, so the two must use the
    // same set of values.
    h.link_type = e.status;
    h.address = e.address;
    if (n.debug_level) {
      n.out.printf("%s           \n ", address_text(e.address).s);
      n.out.printf(" status  %d\n", e.status);
    }
    if (!prepend(hello.hello_neighbors, h)) {
      out_of_memory(n);
      ok = false;
    }
  });
}

// Collects the MPR selectors in one list and the gateways in another. The node enters itself as
// both originator and last hop, since the message starts here.
void olsr_build_tc_packet(node& n, tc_message& tc) {
  tc.tc_mprsaddr.clear();
  tc.tc_gwinfo.clear();
  tc.tc_seq = 0;
  tc.tc_hopcount = n.tc_hop_limit;
  tc.tc_mssn = n.mssn;
  tc.tc_originator = n.main_address;
  tc.tc_lasthop = n.main_address;
  tc.own = true;

  bool ok = true;
  n.mpr_selector_table.for_each([&](const mpr_selector_entry& e) {
    if (!ok) return;
    // The entry is logged only after it was added, so the log lines match the list even when
    // memory runs out.
    if (!prepend(tc.tc_mprsaddr, mprs_entry{e.address})) {
      out_of_memory(n);
      ok = false;
      return;
    }
    log_printf(n.log, "MPR: %d", as_native_int(e.address));
    n.out.printf("****OLSR_BUILD: ho aggiunto MPR:%s \n", address_text(e.address).s);
  });

  if (n.local_gateways.empty()) n.out.printf("************OLSR_BUILD: Non ho info locali di gw\n");
  // Local gateways go in first and attached ones after them, both by prepending. Locals L1, L2 and
  // one attached A1 therefore end up as A1, L2, L1.
  for (const gateway_entry& g : n.local_gateways) {
    if (!prepend(tc.tc_gwinfo, g)) {
      out_of_memory(n);
      // Ends this loop only; the attached gateways below are still tried.
      break;
    }
    n.out.printf("****OLSR_BUILDho aggiunto: gw:%s  , net:%s,  mask:%s\n",
                 static_cast<const char*>(addr_str(g.gw)), static_cast<const char*>(addr_str(g.net)),
                 static_cast<const char*>(addr_str(g.mask)));
  }

  for (const attached_gw& a : n.attached_gw_list) {
    gateway_entry g;
    g.gw = a.gateway;
    g.net = a.network;
    g.mask = a.mask;
    if (!prepend(tc.tc_gwinfo, g)) {
      out_of_memory(n);
      break;
    }
    log_printf(n.log, "ATTACHED GW: %d", as_native_int(g.gw));
  }

  log_printf(n.log, "FINE ----OLSR_BUILD_TC_PACKET\n ");
}

// Unlike the HELLO and TC builders this does not clear its list: the routes go in front of
// whatever head already holds, so callers pass an empty one.
void olsr_build_route_response(node& n, route_response_list& head) {
  bool ok = true;
  n.routing_table.for_each([&](const route_entry& r) {
    if (!ok) return;
    route_response_entry e;
    e.destination = r.destination();
    if (n.debug_level) n.out.printf("%s            \n", address_text(e.destination).s);
    e.next_hop = r.next_hop;
    if (n.debug_level) n.out.printf("%s              \n", address_text(e.next_hop).s);
    // The record has one byte for the hop count, so only the low 8 bits are kept.
    e.hop_count = static_cast<uint8_t>(r.hop_count & 0xff);
    if (!prepend(head, e)) {
      out_of_memory(n);
      ok = false;
      return;
    }
    if (n.debug_level) n.out.printf("Traitement ROUTE.\n");
  });
}

}  // namespace kelp
