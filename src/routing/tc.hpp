// TC processing and forwarding, and the store of networks attached behind
// gateway nodes learned from TCs.
#pragma once

#include <cstdint>
#include <list>

#include "base/time.hpp"
#include "wire/packet.hpp"

namespace kelp {

struct node;

struct attached_gw {
  uint32_t gateway = 0;
  uint32_t network = 0;
  uint32_t mask = 0;
  timeval expiry;
};

// New entries at the front.
using attached_gw_list_t = std::list<attached_gw>;

// On return *forward is the record when it must be retransmitted, or null.
void olsr_process_received_tc(node& n, tc_message& tc, tc_message** forward);
// originator: the TC's originator. Its own records teach and refresh at
// once; records it passes on for other gateway nodes wait for the route
// calculation that follows (olsr_check_gateway_records) when one is due,
// and are checked against the current routes otherwise.
void olsr_process_tc_gateways(node& n, const gateway_list& list, uint32_t originator);
// Learns the second-hand records whose gateway node the routing table now
// reaches, and drops the others. The route calculation calls it.
void olsr_check_gateway_records(node& n);
attached_gw* olsr_lookup_attached_gw(node& n, uint32_t gateway, uint32_t network, uint32_t mask);
bool olsr_is_local_gateway(const node& n, uint32_t address);
void olsr_timeout_attached_gw(node& n);

}  // namespace kelp
