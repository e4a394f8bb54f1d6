// In-memory forms of the messages that carry data: HELLO (also used for
// UPDATE NEIGHBORHOOD), TC and ROUTE RESPONSE. Lists are built by prepending,
// so a decoded list is in the reverse of wire order and a built list in the
// reverse of the table walk. Each list is released once, by the consumer.
#pragma once

#include <cstdint>
#include <forward_list>
#include <new>

namespace kelp {

struct hello_neighbor {
  uint8_t link_type = 0;
  uint32_t address = 0;
};

struct hello_message {
  uint32_t hello_source = 0;
  uint16_t hello_seq = 0;
  uint16_t hello_mprseq = 0;
  std::forward_list<hello_neighbor> hello_neighbors;
};

struct mprs_entry {
  uint32_t address = 0;
};

struct gateway_entry {
  uint32_t gw = 0;
  uint32_t net = 0;
  uint32_t mask = 0;
};

struct tc_message {
  uint32_t tc_lasthop = 0;
  uint32_t tc_originator = 0;
  uint16_t tc_seq = 0;
  uint8_t tc_hopcount = 0;
  uint16_t tc_mssn = 0;
  std::forward_list<mprs_entry> tc_mprsaddr;
  std::forward_list<gateway_entry> tc_gwinfo;
  // Built by this node, so numbered afresh when written. Never guessed from
  // the originator: a TC from the network naming one of our addresses (or
  // the broadcast address) must not be renumbered and flooded as ours.
  bool own = false;
};

struct route_response_entry {
  uint32_t destination = 0;
  uint32_t next_hop = 0;
  uint8_t hop_count = 0;
};

using route_response_list = std::forward_list<route_response_entry>;

// Prepends one entry; false, with the list unchanged, when memory runs out
// (decoders and builders then go on with what they have).
template <class T>
bool prepend(std::forward_list<T>& list, const T& value) noexcept {
  try {
    list.push_front(value);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void free_hello_neighbors(hello_message& hello);
void free_tc_lists(tc_message& tc);

}  // namespace kelp
