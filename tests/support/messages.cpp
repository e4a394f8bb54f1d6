/*
 * Builds HELLO and TC messages and whole datagrams as raw bytes. A message starts as a zeroed
 * fixed header, gets its fields at their offsets, grows by appended addresses and has its size
 * written last, once the length is final. datagram_of then joins finished messages behind a packet
 * header.
 */
#include "support/messages.hpp"

#include "wire/format.hpp"

namespace kelp::test {

namespace {

void put_message_size(std::vector<uint8_t>& m) {
  put16(m.data() + off::message_size, static_cast<uint16_t>(m.size()));
}

void append_addr(std::vector<uint8_t>& m, uint32_t a) {
  size_t at = m.size();
  m.resize(at + 4);
  put_addr(m.data() + at, a);
}

}  // namespace

std::vector<uint8_t> hello_message_bytes(const std::vector<hello_link>& links, uint16_t mpr_seq) {
  std::vector<uint8_t> m(off::hello_links, 0);
  m[off::type] = HELLO_MSG;
  put16(m.data() + off::hello_seq, 1);
  put16(m.data() + off::hello_mpr_seq, mpr_seq);
  for (const auto& [type, address] : links) {
    size_t b = m.size();
    m.resize(b + off::link_addresses, 0);
    m[b + off::link_type] = type;
    // The size counts the block header and its one address, which is appended just after.
    put16(m.data() + b + off::link_size, off::link_addresses + 4);
    append_addr(m, address);
  }
  put_message_size(m);
  return m;
}

std::vector<uint8_t> tc_message_bytes(const tc_fields& tc) {
  std::vector<uint8_t> m(off::tc_addresses, 0);
  m[off::type] = TC_MSG;
  m[off::broadcast] = 1;
  put16(m.data() + off::tc_seq, tc.seq);
  put16(m.data() + off::tc_mssn, tc.mssn);
  // With gateways present this is the byte length of the selector list, which tells where the
  // gateway triples begin: two selectors give 8, none gives 0.
  put16(m.data() + off::tc_mprs_length,
        tc.gateways.empty() ? TC_NO_GWINFO : static_cast<uint16_t>(4 * tc.selectors.size()));
  m[off::tc_hop_count] = tc.hop_count;
  put_addr(m.data() + off::tc_originator, tc.originator);
  for (uint32_t s : tc.selectors) append_addr(m, s);
  for (const gateway_entry& g : tc.gateways) {
    append_addr(m, g.gw);
    append_addr(m, g.net);
    append_addr(m, g.mask);
  }
  put_message_size(m);
  return m;
}

std::vector<uint8_t> datagram_of(const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<uint8_t> d(PACKET_HEADER_SIZE, 0);
  for (const auto& m : messages) d.insert(d.end(), m.begin(), m.end());
  put16(d.data(), static_cast<uint16_t>(d.size()));
  return d;
}

}  // namespace kelp::test
