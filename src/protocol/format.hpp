// Byte layouts of the datagrams on UDP port 698, with bounded readers and
// writers: every access is checked against the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelp {

constexpr uint16_t OLSR_PORT = 698;
constexpr int MAXPACKETSIZE = 516;  // largest datagram received
constexpr int MAX_SENT_PACKET = 512;

constexpr int PACKET_HEADER_SIZE = 4;
constexpr int MESSAGE_HEADER_SIZE = 4;
constexpr int HELLO_HEADER_SIZE = 8;  // message header + seq + mpr_seq
constexpr int LINK_HEADER_SIZE = 4;
constexpr int TC_HEADER_SIZE = 20;    // message header + 16-byte TC header
constexpr int GATEWAY_RECORD_SIZE = 12;
constexpr int ROUTE_ENTRY_SIZE = 12;

constexpr uint8_t HELLO_MSG = 1;
constexpr uint8_t TC_MSG = 2;
constexpr uint8_t HELLO_REQUEST = 3;
constexpr uint8_t ROUTE_REQUEST = 4;
constexpr uint8_t ROUTE_RESPONSE = 5;
constexpr uint8_t TRACE_ON_MSG = 6;
constexpr uint8_t TRACE_OFF_MSG = 7;
constexpr uint8_t UPDATE_NEIGHBORHOOD_MSG = 8;

constexpr uint8_t NEIGHBORHOOD_ADD = 1;
constexpr uint8_t NEIGHBORHOOD_REMOVE = 2;

constexpr uint16_t TC_NO_GWINFO = 0x0201;
constexpr uint8_t TC_INITIAL_HOP_COUNT = 16;

// Offsets within a message.
namespace off {
constexpr int type = 0, broadcast = 1, message_size = 2;
constexpr int hello_seq = 4, hello_mpr_seq = 6, hello_links = 8;
constexpr int link_type = 0, link_size = 2, link_addresses = 4;
constexpr int tc_seq = 4, tc_mssn = 6, tc_mprs_length = 8, tc_hop_count = 12, tc_originator = 16,
              tc_addresses = 20;
constexpr int gw_gw = 0, gw_net = 4, gw_mask = 8;
constexpr int rr_hop_count = 0, rr_destination = 4, rr_next_hop = 8, rr_entries = 4;
}  // namespace off

// Big-endian reads and writes at an offset; callers check the bounds.
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Addresses stay in network order: copied as they lie.
inline uint32_t get_addr(const uint8_t* p) {
  uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}
inline void put_addr(uint8_t* p, uint32_t a) { std::memcpy(p, &a, 4); }

// A read-only view of bytes; reads past the end yield nothing.
struct byte_view {
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool has(size_t offset, size_t width) const { return offset <= size && width <= size - offset; }
};

}  // namespace kelp
