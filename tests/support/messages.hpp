// Datagrams built field by field, for tests, the benchmarks and the fuzz
// target that feed a node what a (possibly hostile) peer would send.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "wire/packet.hpp"

namespace kelp::test {

// (link type, address in network order) of one listed neighbor.
using hello_link = std::pair<uint8_t, uint32_t>;

// One HELLO message: one link block per listed neighbor, in order.
std::vector<uint8_t> hello_message_bytes(const std::vector<hello_link>& links, uint16_t mpr_seq = 0);

struct tc_fields {
  uint32_t originator = 0;
  uint16_t seq = 1;
  uint16_t mssn = 1;
  uint8_t hop_count = 16;
  std::vector<uint32_t> selectors;
  std::vector<gateway_entry> gateways;  // none: mprs_length is TC_NO_GWINFO
};
std::vector<uint8_t> tc_message_bytes(const tc_fields& tc);

// A datagram of the given messages, with its true packet length.
std::vector<uint8_t> datagram_of(const std::vector<std::vector<uint8_t>>& messages);

}  // namespace kelp::test
