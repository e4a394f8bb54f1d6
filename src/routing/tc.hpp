// TC processing and forwarding, and the store of networks attached behind
// gateway nodes learned from TCs.
#pragma once

#include <cstdint>
#include <forward_list>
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
  // Set once the network route was added, so that the stop sequence removes
  // exactly the network routes this daemon put in the kernel.
  bool installed = false;
};

// New entries at the front.
using attached_gw_list_t = std::list<attached_gw>;

// On return *forward is the record when it must be retransmitted, or null.
void olsr_process_received_tc(node& n, tc_message& tc, tc_message** forward);
// originator: the TC's originator, which is alive whatever the routing table
// says yet.
void olsr_process_tc_gateways(node& n, const std::forward_list<gateway_entry>& list, uint32_t originator);
attached_gw* olsr_lookup_attached_gw(node& n, uint32_t gateway, uint32_t network, uint32_t mask);
bool olsr_is_local_gateway(const node& n, uint32_t address);
void olsr_timeout_attached_gw(node& n);

}  // namespace kelp
