// Byte layouts of the datagrams on UDP port 698, with bounded readers and
// writers: every access is checked against the bytes it is given, so a size
// field read from the network can never move a read or write outside them.
//
// A datagram is a 4-byte packet header and messages back to back. Each
// message starts with a 4-byte header (type, broadcast, message_size). The
// bodies are laid out below; every field is big-endian, addresses are kept
// in network order as they lie.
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
constexpr int TC_HEADER_SIZE = 20;  // message header + 16-byte TC header
constexpr int ADDRESS_SIZE = 4;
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
// An addition to the message types: the cookie a requester must echo before
// it gets a reply larger than its request (daemon/reply_cookie.hpp).
constexpr uint8_t REPLY_COOKIE_MSG = 12;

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
constexpr int trace_on_name = 4;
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
  // The bytes from offset on, at most length of them: cut at the end.
  byte_view sub(size_t offset, size_t length) const {
    if (offset >= size) return {data + size, 0};
    size_t rest = size - offset;
    return {data + offset, length < rest ? length : rest};
  }
  bool u8(size_t offset, uint8_t& v) const {
    if (!has(offset, 1)) return false;
    v = data[offset];
    return true;
  }
  bool u16(size_t offset, uint16_t& v) const {
    if (!has(offset, 2)) return false;
    v = get16(data + offset);
    return true;
  }
  bool addr(size_t offset, uint32_t& v) const {
    if (!has(offset, 4)) return false;
    v = get_addr(data + offset);
    return true;
  }
};

// A writable view of bytes; writes past the end are refused.
struct byte_span {
  uint8_t* data = nullptr;
  size_t size = 0;
  bool has(size_t offset, size_t width) const { return offset <= size && width <= size - offset; }
  bool u8(size_t offset, uint8_t v) const {
    if (!has(offset, 1)) return false;
    data[offset] = v;
    return true;
  }
  bool u16(size_t offset, uint16_t v) const {
    if (!has(offset, 2)) return false;
    put16(data + offset, v);
    return true;
  }
  bool addr(size_t offset, uint32_t v) const {
    if (!has(offset, 4)) return false;
    put_addr(data + offset, v);
    return true;
  }
  bool zero(size_t offset, size_t width) const {
    if (!has(offset, width)) return false;
    std::memset(data + offset, 0, width);
    return true;
  }
};

// ---- Packet header: packet_length, reserved.

inline bool read_packet_length(byte_view d, uint16_t& length) { return d.u16(0, length); }
inline bool write_packet_header(byte_span p, uint16_t length) { return p.u16(0, length) && p.u16(2, 0); }

// ---- Message header, at the start of every message.

struct message_header {
  uint8_t type = 0;
  uint8_t broadcast = 0;
  uint16_t message_size = 0;
};

inline bool read_message_header(byte_view m, message_header& h) {
  return m.u8(off::type, h.type) && m.u8(off::broadcast, h.broadcast) &&
         m.u16(off::message_size, h.message_size);
}
inline bool write_message_header(byte_span p, size_t at, const message_header& h) {
  return p.u8(at + off::type, h.type) && p.u8(at + off::broadcast, h.broadcast) &&
         p.u16(at + off::message_size, h.message_size);
}

// The bytes of one message: message_size bytes from its start, cut at the
// end of what was received.
inline byte_view message_extent(byte_view rest, uint16_t message_size) { return rest.sub(0, message_size); }

// ---- HELLO (and UPDATE NEIGHBORHOOD): seq, mpr_seq, then link blocks of
// {link_type, reserved, link_size, addresses}.

struct hello_header {
  uint16_t seq = 0;
  uint16_t mpr_seq = 0;
};

inline bool read_hello_header(byte_view m, hello_header& h) {
  return m.u16(off::hello_seq, h.seq) && m.u16(off::hello_mpr_seq, h.mpr_seq);
}
inline bool write_hello_header(byte_span p, size_t at, const hello_header& h) {
  return p.u16(at + off::hello_seq, h.seq) && p.u16(at + off::hello_mpr_seq, h.mpr_seq);
}

struct link_header {
  uint8_t link_type = 0;
  uint16_t link_size = 0;
};

inline bool read_link_header(byte_view block, link_header& h) {
  return block.u8(off::link_type, h.link_type) && block.u16(off::link_size, h.link_size);
}
inline bool write_link_start(byte_span p, size_t at, uint8_t link_type) {
  return p.u8(at + off::link_type, link_type) && p.u8(at + 1, 0);
}
inline bool write_link_size(byte_span p, size_t at, uint16_t link_size) {
  return p.u16(at + off::link_size, link_size);
}

// Calls f(link_type, address) for every whole address of every link block of
// a HELLO-shaped message, in wire order; when f returns false the rest of
// that block is skipped. A link_size below the block header ends the blocks
// (nothing would advance); a block that runs past the message is cut there,
// and a trailing partial address is not read.
template <class F>
void for_each_link_address(byte_view m, F&& f) {
  size_t at = off::hello_links;
  while (at < m.size) {
    link_header lh;
    if (!read_link_header(m.sub(at, LINK_HEADER_SIZE), lh)) return;
    if (lh.link_size < LINK_HEADER_SIZE) return;
    byte_view block = m.sub(at, lh.link_size);
    for (size_t a = off::link_addresses; block.has(a, ADDRESS_SIZE); a += ADDRESS_SIZE)
      if (!f(lh.link_type, get_addr(block.data + a))) break;
    at += lh.link_size;
  }
}

// ---- TC: seq, mssn, mprs_length, reserved, hop_count, reserved(3),
// originator, MPR selector addresses, gateway records {gw, net, mask}.

struct tc_header {
  uint16_t seq = 0;
  uint16_t mssn = 0;
  uint16_t mprs_length = 0;
  uint8_t hop_count = 0;
  uint32_t originator = 0;
};

inline bool read_tc_header(byte_view m, tc_header& h) {
  return m.u16(off::tc_seq, h.seq) && m.u16(off::tc_mssn, h.mssn) &&
         m.u16(off::tc_mprs_length, h.mprs_length) && m.u8(off::tc_hop_count, h.hop_count) &&
         m.addr(off::tc_originator, h.originator);
}
inline bool write_tc_header(byte_span p, size_t at, const tc_header& h) {
  return p.u16(at + off::tc_seq, h.seq) && p.u16(at + off::tc_mssn, h.mssn) &&
         p.u16(at + off::tc_mprs_length, h.mprs_length) && p.zero(at + 10, 2) &&
         p.u8(at + off::tc_hop_count, h.hop_count) && p.zero(at + 13, 3) &&
         p.addr(at + off::tc_originator, h.originator);
}

// The selector addresses of a TC: with TC_NO_GWINFO every whole word to the
// end of the message, else mprs_length bytes cut to what the message holds.
inline byte_view tc_selector_bytes(byte_view m, uint16_t mprs_length) {
  if (mprs_length == TC_NO_GWINFO) return m.sub(off::tc_addresses, m.size);
  return m.sub(off::tc_addresses, mprs_length);
}
// The gateway records: from offset 20 + mprs_length to the end; none with
// TC_NO_GWINFO.
inline byte_view tc_gateway_bytes(byte_view m, uint16_t mprs_length) {
  if (mprs_length == TC_NO_GWINFO) return {m.data + m.size, 0};
  return m.sub(static_cast<size_t>(off::tc_addresses) + mprs_length, m.size);
}

struct gateway_record {
  uint32_t gw = 0;
  uint32_t net = 0;
  uint32_t mask = 0;
};

inline bool read_gateway_record(byte_view r, gateway_record& g) {
  return r.addr(off::gw_gw, g.gw) && r.addr(off::gw_net, g.net) && r.addr(off::gw_mask, g.mask);
}
inline bool write_gateway_record(byte_span p, size_t at, const gateway_record& g) {
  return p.addr(at + off::gw_gw, g.gw) && p.addr(at + off::gw_net, g.net) &&
         p.addr(at + off::gw_mask, g.mask);
}

// ---- ROUTE RESPONSE: entries {hop_count, reserved(3), destination,
// next_hop} from offset 4 to the end of the message.

struct route_record {
  uint8_t hop_count = 0;
  uint32_t destination = 0;
  uint32_t next_hop = 0;
};

inline bool read_route_record(byte_view r, route_record& e) {
  return r.u8(off::rr_hop_count, e.hop_count) && r.addr(off::rr_destination, e.destination) &&
         r.addr(off::rr_next_hop, e.next_hop);
}
inline bool write_route_record(byte_span p, size_t at, const route_record& e) {
  return p.u8(at + off::rr_hop_count, e.hop_count) && p.zero(at + 1, 3) &&
         p.addr(at + off::rr_destination, e.destination) && p.addr(at + off::rr_next_hop, e.next_hop);
}

// ---- TRACE ON: the file name from message offset 4 to the first zero byte
// or the end of the datagram (message_size is not used). Returns its length.
inline size_t trace_on_name_length(byte_view rest_of_datagram) {
  byte_view name = rest_of_datagram.sub(off::trace_on_name, rest_of_datagram.size);
  const void* z = name.size ? std::memchr(name.data, 0, name.size) : nullptr;
  return z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - name.data) : name.size;
}

}  // namespace kelp
