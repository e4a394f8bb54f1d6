// The worked examples of the wire format, serialised from records and
// decoded back byte for byte, and the decoders' bounds on malformed sizes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/interface.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"
#include "wire/decode.hpp"

namespace kelp {
namespace {

using test::heap_bytes;
using test::hex;
using test::ip;
using test::sa;
using test::wire_node;

// Packet header first: 0x001C is 28 bytes, the 4 of that header plus a message of 0x18 = 24. The
// message is 8 bytes of header (sequence 5, MPR sequence 2) and two 8-byte link blocks of one
// address each.
const char* HELLO_EXAMPLE =
    "00 1C 00 00  01 00 00 18  00 05 00 02  02 00 00 08 0A 00 00 02  03 00 00 08 0A 00 00 03";
// 44 bytes: the packet header, the 20-byte TC header, two selectors (8 bytes) and one gateway
// record of gateway, network and mask (12). The 00 08 after the two sequence numbers is the
// selectors' length in bytes, which tells where the gateway records start.
const char* TC_EXAMPLE =
    "00 2C 00 00  02 01 00 28  00 07 00 03 00 08 00 00  10 00 00 00 0A 00 00 01  0A 00 00 02 0A 00 00 04"
    "  0A 00 00 01 C0 A8 05 00 FF FF FF 00";
// Without a gateway record the message shrinks to 20 + 8 = 28 bytes (0x1C), and the length field
// holds 02 01 instead of the selectors' 8 bytes.
const char* TC_EXAMPLE_NO_GW =
    "00 20 00 00  02 01 00 1C  00 07 00 03 02 01 00 00  10 00 00 00 0A 00 00 01  0A 00 00 02 0A 00 00 04";

hello_message example_hello() {
  hello_message h;
  h.hello_mprseq = 2;
  h.hello_neighbors.push_front({MPR_NEIGHBOR, ip("10.0.0.3")});
  h.hello_neighbors.push_front({SYM_NEIGHBOR, ip("10.0.0.2")});
  return h;
}

tc_message example_tc(bool with_gateway) {
  tc_message tc;
  tc.tc_originator = tc.tc_lasthop = ip("10.0.0.1");
  tc.tc_seq = 7;
  tc.tc_mssn = 3;
  tc.tc_hopcount = 16;
  tc.tc_mprsaddr.push_front({ip("10.0.0.4")});
  tc.tc_mprsaddr.push_front({ip("10.0.0.2")});
  if (with_gateway) tc.tc_gwinfo.push_front({ip("10.0.0.1"), ip("192.168.5.0"), ip("255.255.255.0")});
  return tc;
}

TEST(wire_format, HelloExampleSerialisesAndLeavesOnFlush) {
  wire_node w;
  // This counter is the source of the 00 05 in the expected bytes; building one HELLO uses the
  // number up and leaves 6.
  w.n.hello_seqno = 5;
  hello_message h = example_hello();
  for_each_interface(w.n, hello_build, &h, nullptr);
  EXPECT_TRUE(h.hello_neighbors.empty());  // consumed by the serialiser
  // The packet header with its total length is already in place while the datagram waits, before
  // any flush.
  EXPECT_EQ(w.pending(), hex(HELLO_EXAMPLE));
  EXPECT_TRUE(w.sys.sent.empty());
  EXPECT_EQ(w.n.hello_seqno, 6);

  // Building only queues, as the empty sent list above shows; this second pass over the interfaces
  // hands the datagram to the system and resets the pending length, so the next message starts a
  // new packet.
  for_each_interface(w.n, flush_packet, nullptr, nullptr);
  ASSERT_EQ(w.sys.sent.size(), 1u);
  EXPECT_EQ(w.sys.sent[0].bytes, hex(HELLO_EXAMPLE));
  EXPECT_EQ(w.sys.sent[0].to.sin_addr.s_addr, ip("10.0.0.255"));
  EXPECT_EQ(ntohs(w.sys.sent[0].to.sin_port), 698);
  EXPECT_EQ(w.sys.sent[0].flags, MSG_DONTROUTE_FLAG);
  EXPECT_EQ(w.n.pending_length, 0);
}

TEST(wire_format, TcExamplesOwnAndForwarded) {
  struct tc_case {
    const char* node_address;
    bool with_gateway;
    const char* bytes;
    const char* out;
    // All three cases put sequence number 7 on the wire, so the counter left behind is what tells
    // a TC numbered here (7 becomes 8) from one passed on.
    uint16_t seqno_after;
  } cases[] = {
      // Own TC (built by this node): numbered by tc_seqno.
      {"10.0.0.1", true, TC_EXAMPLE, "sono in DA INVIARE\n", 8},
      {"10.0.0.1", false, TC_EXAMPLE_NO_GW, "tc_build: non ho info gw!\nsono in DA INVIARE\n", 8},
      // Forwarded: the received number travels, tc_seqno is untouched.
      {"10.0.0.9", true, TC_EXAMPLE, "sono in DA INVIARE\n", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A new node for each case, so that pending bytes, log text and counter start afresh and the
    // comparisons below see one message alone.
    wire_node w(c.node_address);
    w.n.tc_seqno = 7;
    tc_message tc = example_tc(c.with_gateway);
    tc.own = std::string(c.node_address) == "10.0.0.1";
    if (!tc.own) tc.tc_seq = 7;
    for_each_interface(w.n, tc_build, nullptr, &tc);
    EXPECT_EQ(w.pending(), hex(c.bytes));
    EXPECT_EQ(w.n.out.take(), c.out);
    EXPECT_EQ(w.n.tc_seqno, c.seqno_after);
    // Serialising empties both lists of the caller's record, so a TC needed again afterwards must
    // be copied first.
    EXPECT_TRUE(tc.tc_mprsaddr.empty());
    EXPECT_TRUE(tc.tc_gwinfo.empty());
  }
}

TEST(wire_format, HelloExampleDecodesReversed) {
  wire_node w;
  heap_bytes d(hex(HELLO_EXAMPLE));
  hello_message h;
  h.hello_neighbors.push_front({9, 9});  // stale entries are dropped
  ASSERT_TRUE(decode_hello(w.n.out, h, d.data.get() + 4, d.size - 4, sa("10.0.0.7", 698)));
  EXPECT_EQ(h.hello_source, ip("10.0.0.7"));
  EXPECT_EQ(h.hello_seq, 5);
  EXPECT_EQ(h.hello_mprseq, 2);
  std::vector<std::pair<int, uint32_t>> got;
  for (auto& e : h.hello_neighbors) got.emplace_back(e.link_type, e.address);
  std::vector<std::pair<int, uint32_t>> want = {{3, ip("10.0.0.3")}, {2, ip("10.0.0.2")}};
  EXPECT_EQ(got, want);
}

TEST(wire_format, TcExamplesDecodeReversed) {
  wire_node w;
  for (bool with_gateway : {true, false}) {
    heap_bytes d(hex(with_gateway ? TC_EXAMPLE : TC_EXAMPLE_NO_GW));
    tc_message tc;
    ASSERT_TRUE(decode_tc(w.n.out, tc, d.data.get() + 4, d.size - 4, sa("10.0.0.8", 698)));
    EXPECT_EQ(tc.tc_lasthop, ip("10.0.0.8"));
    EXPECT_EQ(tc.tc_originator, ip("10.0.0.1"));
    EXPECT_EQ(tc.tc_seq, 7);
    EXPECT_EQ(tc.tc_mssn, 3);
    EXPECT_EQ(tc.tc_hopcount, 16);
    std::vector<uint32_t> selectors;
    for (auto& s : tc.tc_mprsaddr) selectors.push_back(s.address);
    EXPECT_EQ(selectors, (std::vector<uint32_t>{ip("10.0.0.4"), ip("10.0.0.2")}));
    ASSERT_EQ(std::distance(tc.tc_gwinfo.begin(), tc.tc_gwinfo.end()), with_gateway ? 1 : 0);
    if (with_gateway) {
      EXPECT_EQ(tc.tc_gwinfo.front().gw, ip("10.0.0.1"));
      EXPECT_EQ(tc.tc_gwinfo.front().net, ip("192.168.5.0"));
      EXPECT_EQ(tc.tc_gwinfo.front().mask, ip("255.255.255.0"));
    }
  }
}

// Malformed sizes: the decoders take what lies inside both the message and
// the bytes given, and never loop on a zero size.
TEST(wire_format, HelloDecoderStaysInsideTheBytes) {
  // Two cuts traced: a link_size of 0x40 = 64 at offset 8 of a 16-byte message leaves 8 bytes, a
  // block header and one address. With link_size 6 the two bytes after the block header hold no
  // whole address and are skipped, and the next block starts at 8 + 6 = 14.
  struct hello_case {
    const char* name;
    const char* message;  // from the message header on; the whole buffer
    bool decoded;
    std::vector<uint32_t> last_octets;  // decoded list, in list order
  } cases[] = {
      {"no blocks", "01 00 00 08 00 01 00 02", true, {}},
      {"message shorter than its header", "01 00 00 06 00 01 00 02", false, {}},
      {"bytes end inside the header", "01 00 00 08 00 01", false, {}},
      {"link_size 0 ends the blocks", "01 00 00 10 00 01 00 02 02 00 00 00 0A 00 00 05", true, {}},
      {"link_size 2 ends the blocks", "01 00 00 10 00 01 00 02 02 00 00 02 0A 00 00 05", true, {}},
      {"link_size past the message is cut", "01 00 00 10 00 01 00 02 02 00 00 40 0A 00 00 05", true, {5}},
      {"message_size past the bytes is cut",
       "01 00 01 F4 00 01 00 02 02 00 00 0C 0A 00 00 05 0A 00",
       true,
       {5}},
      {"a partial block header is not read", "01 00 00 0A 00 01 00 02 02 00", true, {}},
      {"link_size 6: no whole address, next block at +6",
       "01 00 00 16 00 01 00 02 02 00 00 06 0A 00 03 00 00 08 0A 00 00 07",
       true,
       {7}},
      {"blocks in any order and number",
       "01 00 00 18 00 01 00 02 03 00 00 08 0A 00 00 01 03 00 00 08 0A 00 00 02",
       true,
       {2, 1}},
      {"UPDATE NEIGHBORHOOD has the same layout", "08 00 00 0C 00 00 00 00 01 00 00 04", true, {}},
      {"another type is refused", "02 00 00 0C 00 00 00 00 01 00 00 04", false, {}},
  };
  wire_node w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heap_bytes d(hex(c.message));
    // A new record each time, so a refused message must leave the list empty to match its row.
    hello_message h;
    EXPECT_EQ(decode_hello(w.n.out, h, d.data.get(), d.size, sa("10.0.0.7", 698)), c.decoded);
    std::vector<uint32_t> got;
    for (auto& e : h.hello_neighbors) got.push_back(ntohl(e.address) & 0xff);
    EXPECT_EQ(got, c.last_octets);
  }
}

TEST(wire_format, TcDecoderStaysInsideTheBytes) {
  // A printf format: the first gap takes the low byte of message_size, the second the two bytes of
  // mprs_length. The high size byte is fixed at 00, so a case's message_size must stay below 256.
  const std::string head = "02 01 00 %02X 00 01 00 01 %s 00 00 10 00 00 00 0A 00 00 01";
  struct tc_case {
    const char* name;
    int message_size;
    const char* mprs_length;
    const char* body;  // after the 20-byte header
    bool decoded;
    std::vector<uint32_t> selectors;  // last octets, list order
    // For the odd length 6, one selector is read at offset 20, the two EE bytes are passed over,
    // and the gateway record starts at 20 + 6 = 26 and ends at 38, the message size. An
    // mprs_length of 0x0190 = 400 in a 28-byte message leaves 8 bytes, two selectors and no
    // gateways.
    std::vector<uint32_t> gateways;   // last octet of gw, list order
  } cases[] = {
      {"no gateway info, ends after originator", 20, "02 01", "", true, {}, {}},
      {"mprs_length 0 with a gateway", 32, "00 00", "0A 00 00 09 C0 A8 00 00 FF FF 00 00", true, {}, {9}},
      {"odd mprs_length: whole addresses only, gateways where it says",
       38,
       "00 06",
       "0A 00 00 02 EE EE 0A 00 00 09 C0 A8 00 00 FF FF 00 00",
       true,
       {2},
       {9}},
      {"oversized mprs_length is cut at the message",
       28,
       "01 90",
       "0A 00 00 02 0A 00 00 03",
       true,
       {3, 2},
       {}},
      {"no gateway info, trailing partial word", 26, "02 01", "0A 00 00 02 0A 00", true, {2}, {}},
      {"partial gateway record is not read", 30, "00 00", "0A 00 00 09 C0 A8 00 00 FF FF", true, {}, {}},
      {"message_size past the bytes is cut", 200, "02 01", "0A 00 00 02", true, {2}, {}},
      {"message shorter than the TC header", 16, "02 01", "", false, {}, {}},
  };
  wire_node w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char header[128];
    std::snprintf(header, sizeof header, head.c_str(), c.message_size, c.mprs_length);
    std::vector<uint8_t> bytes = hex(std::string(header) + " " + c.body);
    // The format yields 20 bytes whatever the size says, so the case of 16 is trimmed to end where
    // its message does.
    if (c.message_size < 20) bytes.resize(static_cast<size_t>(c.message_size));
    heap_bytes d(bytes);
    tc_message tc;
    EXPECT_EQ(decode_tc(w.n.out, tc, d.data.get(), d.size, sa("10.0.0.7", 698)), c.decoded);
    std::vector<uint32_t> selectors, gateways;
    for (auto& s : tc.tc_mprsaddr) selectors.push_back(ntohl(s.address) & 0xff);
    for (auto& g : tc.tc_gwinfo) gateways.push_back(ntohl(g.gw) & 0xff);
    EXPECT_EQ(selectors, c.selectors);
    EXPECT_EQ(gateways, c.gateways);
  }
}

// Lists longer than a record holds in itself, decoded into a record that
// held a longer one before: newest first, nothing left over, copies equal.
TEST(wire_format, LongTcListsKeepTheirOrder) {
  auto big_tc = [](int selectors, int gateways) {
    // For 300 selectors and 9 gateways this is 20 + 1200 + 108 = 1328, stored high byte first as
    // 05 30; the selectors' length 1200 goes in as 04 B0.
    const int size = 20 + 4 * selectors + 12 * gateways;
    std::vector<uint8_t> m = hex("02 01 00 00 00 01 00 01 00 00 00 00 10 00 00 00 0A 00 00 01");
    m[2] = static_cast<uint8_t>(size >> 8);
    m[3] = static_cast<uint8_t>(size);
    m[8] = static_cast<uint8_t>((4 * selectors) >> 8);
    m[9] = static_cast<uint8_t>(4 * selectors);
    for (int i = 0; i < selectors; ++i) {
      const uint32_t a = ip("10.0.1.0") + htonl(static_cast<uint32_t>(i));
      m.insert(m.end(), reinterpret_cast<const uint8_t*>(&a), reinterpret_cast<const uint8_t*>(&a) + 4);
    }
    for (int g = 0; g < gateways; ++g) {
      std::vector<uint8_t> r = hex("0A 00 02 00 C0 A8 00 00 FF FF FF 00");
      r[3] = static_cast<uint8_t>(g);
      m.insert(m.end(), r.begin(), r.end());
    }
    return m;
  };
  wire_node w;
  // Kept across the passes, whose lists shrink from 300 to 70 to 1 selectors, so an entry
  // surviving from the pass before would show up in the comparison.
  tc_message tc;
  for (auto [selectors, gateways] : {std::pair{300, 9}, std::pair{70, 3}, std::pair{1, 0}}) {
    SCOPED_TRACE(selectors);
    heap_bytes d(big_tc(selectors, gateways));
    ASSERT_TRUE(decode_tc(w.n.out, tc, d.data.get(), d.size, sa("10.0.0.7", 698)));
    std::vector<int> got, gw;
    // The index is recovered by subtracting in host order; the last octet alone would not do, as
    // indexes run past 255.
    for (auto& s : tc.tc_mprsaddr) got.push_back(static_cast<int>(ntohl(s.address) - ntohl(ip("10.0.1.0"))));
    for (auto& g : tc.tc_gwinfo) gw.push_back(static_cast<int>(ntohl(g.gw) & 0xff));
    std::vector<int> want, want_gw;
    for (int i = selectors; i-- > 0;) want.push_back(i);
    for (int g = gateways; g-- > 0;) want_gw.push_back(g);
    EXPECT_EQ(got, want);
    EXPECT_EQ(gw, want_gw);
    EXPECT_EQ(tc.tc_mprsaddr.front().address, ip("10.0.1.0") + htonl(static_cast<uint32_t>(selectors - 1)));

    tc_message copy = tc;
    copy.tc_mprsaddr.reverse();  // wire order
    std::vector<int> again;
    for (auto& s : copy.tc_mprsaddr) again.push_back(static_cast<int>(ntohl(s.address) - ntohl(ip("10.0.1.0"))));
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(again, want);
    EXPECT_EQ(std::distance(copy.tc_gwinfo.begin(), copy.tc_gwinfo.end()), gateways);
  }
  // The last pass left one selector in the record, so there is still an entry to drop here.
  free_tc_lists(tc);
  EXPECT_TRUE(tc.tc_mprsaddr.empty() && tc.tc_gwinfo.empty());
}

TEST(wire_format, BoundedViewsRefuseOutOfRangeAccess) {
  uint8_t buf[4] = {1, 2, 3, 4};
  byte_view v{buf, 4};
  uint16_t x = 0;
  uint32_t a = 0;
  EXPECT_TRUE(v.u16(2, x));
  EXPECT_EQ(x, 0x0304);
  EXPECT_FALSE(v.u16(3, x));
  EXPECT_FALSE(v.addr(1, a));
  // Offset plus 2 would wrap round to 1 and seem to fit, so the bounds check has to hold without
  // that sum overflowing.
  EXPECT_FALSE(v.u16(SIZE_MAX, x));
  // A part is clipped rather than refused: from offset 3 one byte remains of the 100 asked for,
  // and a start past the end gives an empty view.
  EXPECT_EQ(v.sub(3, 100).size, 1u);
  EXPECT_EQ(v.sub(9, 1).size, 0u);
  byte_span s{buf, 4};
  EXPECT_FALSE(s.addr(1, 0));
  EXPECT_FALSE(s.zero(2, 3));
  // Both refused writes would have reached past this last byte; it still holds 4, so they did not
  // store the part that fits here.
  EXPECT_EQ(buf[3], 4);
  // TRACE ON name: to the first zero or the end of the bytes.
  EXPECT_EQ(trace_on_name_length({reinterpret_cast<const uint8_t*>("\x06\0\0\x08"
                                                                   "ab\0c"),
                                  8}),
            2u);
  // The literal is split after the header because a hex escape swallows the hex digits behind it,
  // and a and b are such digits. The header claims 8 bytes but 7 are given, so the name ends with
  // them: 7 - 4 = 3.
  EXPECT_EQ(trace_on_name_length({reinterpret_cast<const uint8_t*>("\x06\0\0\x08"
                                                                   "abc"),
                                  7}),
            3u);
  EXPECT_EQ(trace_on_name_length({reinterpret_cast<const uint8_t*>("\x06\0\0\x08"), 4}), 0u);
}

}  // namespace
}  // namespace kelp
