// Every read goes through the bounded views of format.hpp, cut at the end of
// the received bytes; lists are prepended, so they end up in the reverse of
// wire order.
#include "wire/decode.hpp"

#include "wire/format.hpp"

namespace kelp {

namespace {

// The message as far as both its message_size and the datagram reach.
byte_view message_bytes(const uint8_t* message, int available) {
  byte_view rest{message, available > 0 ? static_cast<size_t>(available) : 0};
  message_header h;
  if (!read_message_header(rest, h)) return {message, 0};
  return message_extent(rest, h.message_size);
}

}  // namespace

bool decode_hello(stream& out, hello_message& hello, const uint8_t* message, int available,
                  const sockaddr_in& from) {
  hello.hello_neighbors.clear();
  byte_view m = message_bytes(message, available);
  uint8_t type = 0;
  if (!m.u8(off::type, type) || (type != HELLO_MSG && type != UPDATE_NEIGHBORHOOD_MSG)) return false;
  hello_header h;
  if (!read_hello_header(m, h)) return false;
  hello.hello_source = from.sin_addr.s_addr;
  hello.hello_seq = h.seq;
  hello.hello_mprseq = h.mpr_seq;
  for_each_link_address(m, [&](uint8_t link_type, uint32_t address) {
    if (prepend(hello.hello_neighbors, hello_neighbor{link_type, address})) return true;
    // Out of memory: the rest of this block is lost, the next one may fit.
    out.printf("kelpd: out of memory \n");
    return false;
  });
  return true;
}

bool decode_tc(stream& out, tc_message& tc, const uint8_t* message, int available, const sockaddr_in& from) {
  tc.tc_mprsaddr.clear();
  tc.tc_gwinfo.clear();
  byte_view m = message_bytes(message, available);
  uint8_t type = 0;
  if (!m.u8(off::type, type) || type != TC_MSG) return false;
  tc_header h;
  if (!read_tc_header(m, h)) return false;
  tc.own = false;
  tc.tc_lasthop = from.sin_addr.s_addr;
  tc.tc_originator = h.originator;
  tc.tc_seq = h.seq;
  tc.tc_hopcount = h.hop_count;
  tc.tc_mssn = h.mssn;

  // Whole addresses only: an mprs_length that is not a multiple of 4 or runs
  // past the message is cut to what is there.
  byte_view selectors = tc_selector_bytes(m, h.mprs_length);
  size_t whole = selectors.size / ADDRESS_SIZE;
  // One allocation at most for the whole list; without it, as many as fit.
  if (!tc.tc_mprsaddr.make_room(whole)) {
    whole = 0;
    for (size_t a = 0; selectors.has(a, ADDRESS_SIZE); a += ADDRESS_SIZE) {
      if (!prepend(tc.tc_mprsaddr, mprs_entry{get_addr(selectors.data + a)})) {
        out.printf("kelpd: out of memory \n");
        break;
      }
    }
  }
  mprs_entry* fill = tc.tc_mprsaddr.prepend_room(whole);
  for (size_t k = 0; k < whole; ++k) fill[k].address = get_addr(selectors.data + k * ADDRESS_SIZE);

  byte_view gateways = tc_gateway_bytes(m, h.mprs_length);
  for (size_t g = 0; gateways.has(g, GATEWAY_RECORD_SIZE); g += GATEWAY_RECORD_SIZE) {
    gateway_record r;
    read_gateway_record(gateways.sub(g, GATEWAY_RECORD_SIZE), r);
    if (!prepend(tc.tc_gwinfo, gateway_entry{r.gw, r.net, r.mask})) {
      out.printf("kelpd: out of memery \n");
      break;
    }
  }
  return true;
}

}  // namespace kelp
