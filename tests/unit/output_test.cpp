// Serialisers and sending: splitting at the fixed thresholds, message
// numbering, shared datagrams, replies, send failures; and the builders'
// list orders, prints and log lines.
#include "daemon/output.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/interface.hpp"
#include "daemon/build.hpp"
#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

using test::ip;
using test::sa;
using test::wire_node;

// 10.0.x.y for the i-th generated address.
uint32_t nth(int i) { return htonl(0x0a000000u | (1u << 16) | static_cast<uint32_t>(i)); }

// Fields of one sent datagram.
struct datagram {
  explicit datagram(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  std::vector<uint8_t> bytes;
  int u8(size_t at) const { return bytes.at(at); }
  // Two-byte fields go out high byte first, so the bytes 2 and 0 read as 2 * 256 + 0 = 512.
  int u16(size_t at) const { return (bytes.at(at) << 8) | bytes.at(at + 1); }
  // Asking at() for the last of the four bytes throws on a short datagram before the unchecked
  // memcpy can read past its end. The value stays in network byte order, so it compares directly
  // with nth().
  uint32_t addr(size_t at) const {
    (void)bytes.at(at + 3);
    uint32_t a;
    std::memcpy(&a, bytes.data() + at, 4);
    return a;
  }
};

// The messages of a datagram, walked by their sizes.
size_t messages_in(const std::vector<uint8_t>& b) {
  size_t count = 0;
  // The walk starts past the 4-byte packet header. Bytes 2 and 3 of a message hold its size,
  // header included, so adding it leads to the next message.
  for (size_t at = 4; at + 4 <= b.size(); at += static_cast<size_t>(b[at + 2] << 8 | b[at + 3])) {
    // A size below 4 cannot cover the message's own first four bytes, and a size of 0 would keep
    // the loop on the same spot for ever.
    if ((b[at + 2] << 8 | b[at + 3]) < 4) break;
    ++count;
  }
  return count;
}

hello_message hello_of(const std::vector<std::pair<uint8_t, uint32_t>>& in_list_order) {
  hello_message h;
  h.hello_mprseq = 9;
  // push_front reverses what it is fed, so walking the input backwards leaves the list in the
  // order the caller wrote.
  for (auto it = in_list_order.rbegin(); it != in_list_order.rend(); ++it)
    h.hello_neighbors.push_front({it->first, it->second});
  return h;
}

tc_message tc_of(uint32_t originator, int selectors, int gateways) {
  tc_message tc;
  tc.tc_originator = tc.tc_lasthop = originator;
  // The flag decides the numbering: an own TC takes numbers from the node's tc_seqno when it is
  // written, while a forwarded one keeps its tc_seq.
  tc.own = originator == ip("10.0.0.1");  // the wire node's own TC
  tc.tc_hopcount = 16;
  tc.tc_mssn = 4;
  for (int i = selectors; i-- > 0;) tc.tc_mprsaddr.push_front({nth(i)});
  for (int i = gateways; i-- > 0;)
    tc.tc_gwinfo.push_front({nth(1000 + i), htonl(0xc0a80000u + (i << 8)), ip("255.255.255.0")});
  return tc;
}

// One address costs 4 bytes after 16 bytes of headers: 4 for the packet, 8 for the HELLO and 4 for
// the link block. 124 addresses make 16 + 496 = 512, and the 125th needs a datagram of its own
// with all the headers repeated, 16 + 4 = 20.
TEST(output, HelloOf125NeighborsSplitsInto512And20) {
  wire_node w;
  std::vector<std::pair<uint8_t, uint32_t>> list;
  for (int i = 0; i < 125; ++i) list.emplace_back(SYM_NEIGHBOR, nth(i));
  hello_message h = hello_of(list);
  w.hello(h);
  // The full piece leaves while the HELLO is still being written; the rest stays pending until the
  // flush.
  ASSERT_EQ(w.sys.sent.size(), 1u);
  w.flush();
  ASSERT_EQ(w.sys.sent.size(), 2u);

  datagram a(w.sys.sent[0].bytes), b(w.sys.sent[1].bytes);
  ASSERT_EQ(a.bytes.size(), 512u);
  EXPECT_EQ(a.u16(0), 512);
  EXPECT_EQ(a.u8(4), HELLO_MSG);
  EXPECT_EQ(a.u16(6), 508);  // message_size
  EXPECT_EQ(a.u16(8), 1);    // seq
  EXPECT_EQ(a.u16(10), 9);   // mpr_seq
  EXPECT_EQ(a.u8(12), SYM_NEIGHBOR);
  EXPECT_EQ(a.u16(14), 500);  // link_size: 124 addresses
  EXPECT_EQ(a.addr(16), nth(0));
  // The last address of the full piece: 16 + 123 * 4 = 508, ending exactly at 512.
  EXPECT_EQ(a.addr(508), nth(123));

  ASSERT_EQ(b.bytes.size(), 20u);
  EXPECT_EQ(b.u16(0), 20);
  EXPECT_EQ(b.u16(6), 16);
  EXPECT_EQ(b.u16(8), 2);  // consecutive
  EXPECT_EQ(b.u8(12), SYM_NEIGHBOR);
  EXPECT_EQ(b.u8(13), 0);
  EXPECT_EQ(b.u16(14), 8);
  EXPECT_EQ(b.addr(16), nth(124));
  // The counter starts at 1 and each piece took a number, 1 and 2, so 3 comes next.
  EXPECT_EQ(w.n.hello_seqno, 3);
}

TEST(output, SplitHelloCanEndWithAnEightByteHello) {
  // The send falls on the last entry, which is not of the open block's type,
  // and no later type has an address left.
  wire_node w;
  std::vector<std::pair<uint8_t, uint32_t>> list;
  // The sizes are chosen to hit the threshold exactly: 12 bytes of packet and HELLO header, 8 for
  // the ASYM block with one address, then 4 + 122 * 4 = 492 for the LOST block, 512 in total.
  for (int i = 0; i < 122; ++i) list.emplace_back(LOST_NEIGHBOR, nth(i));
  list.emplace_back(ASYM_NEIGHBOR, nth(500));
  hello_message h = hello_of(list);
  w.hello(h);
  w.flush();
  ASSERT_EQ(w.sys.sent.size(), 2u);
  datagram a(w.sys.sent[0].bytes), b(w.sys.sent[1].bytes);
  ASSERT_EQ(a.bytes.size(), 512u);
  // Blocks follow the order of the link types, not of the list: the ASYM entry was listed last and
  // is written first.
  EXPECT_EQ(a.u8(12), ASYM_NEIGHBOR);
  EXPECT_EQ(a.u16(14), 8);
  EXPECT_EQ(a.u8(20), LOST_NEIGHBOR);
  EXPECT_EQ(a.u16(22), 492);
  // What remains is a packet header and a bare HELLO header, 4 + 8 bytes without a link block. It
  // still takes sequence number 2.
  ASSERT_EQ(b.bytes.size(), 12u);
  EXPECT_EQ(b.u16(6), 8);
  EXPECT_EQ(b.u16(8), 2);
}

// Selectors start at byte 24, after 4 bytes of packet header and 20 of TC header. 122 of them
// reach 24 + 488 = 512, and the last one goes out in 24 + 4 = 28 bytes.
TEST(output, OwnTcOf123SelectorsSplitsWithFreshNumbers) {
  wire_node w;
  w.n.tc_seqno = 40;
  tc_message tc = tc_of(w.n.main_address, 123, 0);
  w.tc(tc);
  ASSERT_EQ(w.sys.sent.size(), 1u);
  EXPECT_EQ(w.n.pending_length, 28);
  w.flush();
  ASSERT_EQ(w.sys.sent.size(), 2u);
  datagram a(w.sys.sent[0].bytes), b(w.sys.sent[1].bytes);
  ASSERT_EQ(a.bytes.size(), 512u);
  EXPECT_EQ(a.u8(4), TC_MSG);
  EXPECT_EQ(a.u8(5), 1);
  EXPECT_EQ(a.u16(6), 508);
  EXPECT_EQ(a.u16(8), 40);
  // Without gateway records this field holds a marker in both pieces. With records it holds the
  // byte length of the selector list, as the gateway test below reads it.
  EXPECT_EQ(a.u16(12), TC_NO_GWINFO);
  EXPECT_EQ(a.addr(508), nth(121));
  ASSERT_EQ(b.bytes.size(), 28u);
  EXPECT_EQ(b.u16(8), 41);
  EXPECT_EQ(b.u16(10), 4);  // mssn
  EXPECT_EQ(b.u16(12), TC_NO_GWINFO);
  EXPECT_EQ(b.u8(16), 16);  // hop count
  EXPECT_EQ(b.addr(20), w.n.main_address);
  EXPECT_EQ(b.addr(24), nth(122));
  EXPECT_EQ(w.n.tc_seqno, 42);
}

// Receivers know a forwarded TC by its originator's number, so both pieces must carry 777 and the
// originator's address, and the hop count must survive the split.
TEST(output, ForwardedTcKeepsItsNumberInEveryPiece) {
  wire_node w;
  tc_message tc = tc_of(ip("10.0.0.5"), 123, 0);
  tc.tc_seq = 777;
  tc.tc_hopcount = 15;
  w.tc(tc);
  w.flush();
  ASSERT_EQ(w.sys.sent.size(), 2u);
  for (auto& d : w.sys.sent) {
    datagram g(d.bytes);
    EXPECT_EQ(g.u16(8), 777);
    EXPECT_EQ(g.u8(16), 15);
    EXPECT_EQ(g.addr(20), ip("10.0.0.5"));
  }
  // Forwarding leaves the node's own counter at its starting value.
  EXPECT_EQ(w.n.tc_seqno, 1);
}

// Sizes add up behind a single packet header: 4 + 16 for a HELLO with one neighbor + 24 for a TC
// with one selector = 44, which puts the TC at byte 20.
TEST(output, HelloAndTcOfOneTickShareOneDatagram) {
  wire_node w;
  hello_message h = hello_of({{SYM_NEIGHBOR, ip("10.0.0.2")}});
  tc_message tc = tc_of(w.n.main_address, 1, 0);
  w.hello(h);
  w.tc(tc);
  w.flush();
  ASSERT_EQ(w.sys.sent.size(), 1u);
  datagram d(w.sys.sent[0].bytes);
  ASSERT_EQ(d.bytes.size(), 44u);
  EXPECT_EQ(d.u16(0), 44);
  EXPECT_EQ(d.u8(4), HELLO_MSG);
  EXPECT_EQ(d.u16(6), 16);
  EXPECT_EQ(d.u8(20), TC_MSG);
  EXPECT_EQ(d.u16(22), 24);
}

TEST(output, EmptyTcSendsNothingAndLeavesThePacketAsItWas) {
  wire_node w;
  tc_message empty = tc_of(w.n.main_address, 0, 0);
  w.tc(empty);
  EXPECT_EQ(w.n.pending_length, 0);

  hello_message h = hello_of({{SYM_NEIGHBOR, ip("10.0.0.2")}});
  w.hello(h);
  // A byte copy of the pending HELLO. Comparing contents as well as length catches a TC header
  // that was begun and not fully taken back.
  std::vector<uint8_t> before(w.n.packet, w.n.packet + w.n.pending_length);
  empty = tc_of(w.n.main_address, 0, 0);
  w.tc(empty);
  EXPECT_EQ(std::vector<uint8_t>(w.n.packet, w.n.packet + w.n.pending_length), before);
  EXPECT_TRUE(w.sys.sent.empty());
  // An empty TC must not use up a number, or the next real one would leave a gap.
  EXPECT_EQ(w.n.tc_seqno, 1);
  // The message is printed once per empty TC, whether the packet was empty or held a HELLO.
  EXPECT_EQ(w.n.out.take(), "tc_build: non ho info gw!\ntc_build: non ho info gw!\n");
}

TEST(output, GatewayRecordsSplitPast500) {
  struct gw_case {
    int selectors, gateways;
    std::vector<size_t> sizes;  // datagrams sent, after the final flush
    int pending_after_tc;
    std::vector<int> mprs_lengths;
  } cases[] = {
      // The 40th record ends at 504: sent at once, nothing left pending.
      {0, 40, {504}, 0, {0}},
      // The continuation carries gateway records only, mprs_length 0.
      {0, 41, {504, 36}, 36, {0, 0}},
      // 4 + 20 + 8 + 39 * 12 = 500 is not past 500, but past 488: sent whole.
      {2, 39, {500}, 0, {8}},
      {2, 40, {512}, 0, {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateways);
    wire_node w;
    tc_message tc = tc_of(w.n.main_address, c.selectors, c.gateways);
    w.tc(tc);
    // Checked before the flush, this tells what the builder sent by itself from what it left
    // behind. With 41 gateways 24 + 40 * 12 = 504 bytes are gone and 24 + 12 = 36 are waiting.
    EXPECT_EQ(w.n.pending_length, c.pending_after_tc);
    w.flush();
    std::vector<size_t> sizes;
    std::vector<int> mprs;
    for (auto& d : w.sys.sent) {
      sizes.push_back(d.bytes.size());
      // Byte 12 holds the length of the selector list in bytes, so two selectors give 8 and a
      // piece with gateway records alone gives 0.
      mprs.push_back(datagram(d.bytes).u16(12));
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(mprs, c.mprs_lengths);
  }
}

TEST(output, TcWithOnlyGatewaysAfterAFullPacketSendsNoEmptyTc) {
  // 117 addresses leave 484 bytes pending; the gateway record would start
  // past 500, so the pending HELLO goes alone and the TC starts afresh.
  wire_node w;
  std::vector<std::pair<uint8_t, uint32_t>> list;
  for (int i = 0; i < 117; ++i) list.emplace_back(SYM_NEIGHBOR, nth(i));
  hello_message h = hello_of(list);
  w.hello(h);
  ASSERT_EQ(w.n.pending_length, 484);
  tc_message tc = tc_of(w.n.main_address, 0, 1);
  w.tc(tc);
  ASSERT_EQ(w.sys.sent.size(), 1u);
  EXPECT_EQ(w.sys.sent[0].bytes.size(), 484u);
  EXPECT_EQ(datagram(w.sys.sent[0].bytes).u16(6), 480);  // the HELLO only
  EXPECT_EQ(w.n.pending_length, 36);
  // Reads the packet that is still pending, straight from the node's buffer: 4 + 20 + 12 = 36
  // bytes for one gateway record.
  datagram p({w.n.packet, w.n.packet + 36});
  // The attempt to write the TC behind the HELLO was dropped without spending a number, so the
  // fresh one still gets 1.
  EXPECT_EQ(p.u16(8), 1);  // the only TC number used
  EXPECT_EQ(p.u16(12), 0);
  EXPECT_EQ(w.n.tc_seqno, 2);
}

TEST(output, RouteResponseSplitsPast500AndEmptyListSendsNothing) {
  wire_node w;
  route_response_list routes;
  route_response_build(w.n, sa("10.0.0.7", 5555), routes, 0, nullptr);
  EXPECT_EQ(w.n.pending_length, 0);

  // Counting down with push_front puts nth(0) first, and the index doubles as the hop count, so
  // the first entry has 0 hops.
  for (int i = 43; i-- > 0;) routes.push_front({nth(i), ip("10.0.0.2"), static_cast<uint8_t>(i)});
  route_response_build(w.n, sa("10.0.0.7", 5555), routes, 0, nullptr);
  // The builder consumes the list it is given; a caller who needs the routes afterwards must keep
  // a copy.
  EXPECT_TRUE(routes.empty());
  ASSERT_EQ(w.sys.sent.size(), 1u);
  datagram a(w.sys.sent[0].bytes);
  // Entries take 12 bytes after 8 bytes of headers. 41 of them end at exactly 500, which is not
  // past the threshold, so a 42nd still goes in: 8 + 504 = 512. The 43rd is left pending in 8 + 12
  // = 20 bytes.
  ASSERT_EQ(a.bytes.size(), 512u);  // 42 entries
  EXPECT_EQ(a.u8(4), ROUTE_RESPONSE);
  EXPECT_EQ(a.u8(5), 0);
  EXPECT_EQ(a.u16(6), 508);
  // The entry starts with its hop count and three zero bytes; the destination follows at 12 and
  // the next hop at 16.
  EXPECT_EQ(a.u8(8), 0);
  EXPECT_EQ(a.u8(9) | a.u8(10) | a.u8(11), 0);
  EXPECT_EQ(a.addr(12), nth(0));
  EXPECT_EQ(a.addr(16), ip("10.0.0.2"));
  EXPECT_EQ(w.n.pending_length, 20);
  EXPECT_EQ(ntohs(w.sys.sent[0].to.sin_port), 5555);
}

TEST(output, SendPacketFillsThePortAndReportsFailures) {
  wire_node w;
  hello_message h = hello_of({});
  // Port 0 in the address stands for the OLSR port, 698; a port that is set, such as 4000 below,
  // is kept.
  hello_build(w.n, sa("10.0.0.7", 0), &h, nullptr, 0, nullptr);
  flush_packet(w.n, sa("10.0.0.7", 0), nullptr, nullptr, 0, nullptr);
  h = hello_of({});
  hello_build(w.n, sa("10.0.0.7", 4000), &h, nullptr, 0, nullptr);
  flush_packet(w.n, sa("10.0.0.7", 4000), nullptr, nullptr, 0, nullptr);
  ASSERT_EQ(w.sys.sent.size(), 2u);
  EXPECT_EQ(ntohs(w.sys.sent[0].to.sin_port), 698);
  EXPECT_EQ(ntohs(w.sys.sent[1].to.sin_port), 4000);
  EXPECT_EQ(w.sys.sent[0].bytes.size(), 12u);

  // Makes just the next sendto fail, so the HELLO after it shows that sending recovers.
  w.sys.fail("sendto", 1);
  h = hello_of({});
  w.hello(h);
  w.flush();
  EXPECT_EQ(w.n.err.take(), "sendto: Input/output error\n");
  // The packet is emptied even though the send failed. Otherwise the lost HELLO would go out again
  // in front of the next one.
  EXPECT_EQ(w.n.pending_length, 0);
  h = hello_of({});
  w.hello(h);
  w.flush();
  EXPECT_EQ(w.sys.sent.size(), 3u);  // dropped, never retried; the next one leaves
  // The lost HELLO had already taken number 3, so receivers see 2 followed by 4.
  EXPECT_EQ(datagram(w.sys.sent[2].bytes).u16(8), 4);
}

TEST(output, ReplyStartsInAnEmptyPacketAndStaysOutOfTheHistory) {
  wire_node w;
  // With the history switched on, the count of 1 below shows that the reply was left out and not
  // that nothing was recorded.
  w.n.trace.trace_history = 1;
  ASSERT_EQ(w.iface()->output_history.owner, w.iface());
  hello_message h = hello_of({{SYM_NEIGHBOR, ip("10.0.0.2")}});
  w.hello(h);  // pending, not sent yet
  hello_message reply = hello_of({{ASYM_NEIGHBOR, ip("10.0.0.3")}});
  // The pending HELLO belongs to the broadcast address, so it must leave first. If the reply were
  // appended to it, both would go to the one host that asked.
  send_reply(w.n, sa("10.0.0.7", 5555), &reply, nullptr, HELLO_REQUEST);
  ASSERT_EQ(w.sys.sent.size(), 2u);
  EXPECT_EQ(w.sys.sent[0].to.sin_addr.s_addr, ip("10.0.0.255"));
  EXPECT_EQ(w.sys.sent[0].flags, MSG_DONTROUTE_FLAG);
  EXPECT_EQ(w.sys.sent[1].to.sin_addr.s_addr, ip("10.0.0.7"));
  EXPECT_EQ(ntohs(w.sys.sent[1].to.sin_port), 5555);
  EXPECT_EQ(w.sys.sent[1].flags, 0);
  EXPECT_EQ(w.sys.sent[1].bytes.size(), 20u);
  EXPECT_EQ(w.iface()->output_history.count, 1);  // the broadcast only
  EXPECT_EQ(w.n.pending_length, 0);
}

TEST(output, EveryDatagramSentIsDumpedOnceWithTo) {
  wire_node w;
  w.n.trace.open = true;
  w.n.trace.out = stream::capturing();
  w.n.trace.trace_packets = 1;
  w.n.trace.trace_contents = 1;
  std::vector<std::pair<uint8_t, uint32_t>> list;
  for (int i = 0; i < 125; ++i) list.emplace_back(SYM_NEIGHBOR, nth(i));
  hello_message h = hello_of(list);
  w.hello(h);
  w.flush();
  hello_message reply = hello_of({});
  send_reply(w.n, sa("10.0.0.7", 5555), &reply, nullptr, HELLO_REQUEST);
  // Two pieces of the split HELLO and one reply. The dump count must match this number, since a
  // split message has to be dumped per datagram and not per message.
  ASSERT_EQ(w.sys.sent.size(), 3u);
  std::string dumps = w.n.trace.out.take();
  size_t k = 0;
  for (size_t at = dumps.find("Packet length:"); at != std::string::npos;
       at = dumps.find("Packet length:", at + 1))
    ++k;
  EXPECT_EQ(k, 3u);
  EXPECT_NE(dumps.find("HELLO MSG to 10.0.0.255"), std::string::npos);
  EXPECT_NE(dumps.find("HELLO MSG to 10.0.0.7"), std::string::npos);
  w.n.trace.open = false;
}

// ---- Builders

// Messages of the log lines ("time> message\n"); a message with a newline
// of its own shows as its first line.
std::vector<std::string> log_messages(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // A line without the "> " mark is the tail of a message that had a newline inside, and is
    // skipped.
    size_t at = line.find("> ");
    if (at != std::string::npos) out.push_back(line.substr(at + 2));
  }
  return out;
}

template <class T>
auto* add(T& t, uint32_t address) {
  // The address is set before the insert because the table picks the bucket by it. The returned
  // pointer lets the caller fill in the remaining fields of the entry, which the table now owns.
  auto e = t.make_entry();
  e->address = address;
  return t.insert(std::move(e));
}

TEST(builders, HelloListsEveryNeighborInReverseWalkOrder) {
  wire_node w;
  w.n.debug_level = 1;
  w.n.mpr_seq_nu = 6;
  add(w.n.neighbor_table, ip("10.0.0.1"))->status = SYM_NEIGHBOR;
  add(w.n.neighbor_table, ip("10.0.0.33"))->status = LOST_NEIGHBOR;  // same bucket, walked first
  add(w.n.neighbor_table, ip("10.0.0.2"))->status = MPR_NEIGHBOR;
  hello_message h;
  // A leftover entry from an earlier build; it must be gone afterwards, or stale neighbors would
  // be advertised.
  h.hello_neighbors.push_front({1, 1});
  olsr_build_hello_packet(w.n, h);
  EXPECT_EQ(h.hello_source, w.n.main_address);
  // The builder leaves the number at 0; it is filled in from hello_seqno when the message is
  // written.
  EXPECT_EQ(h.hello_seq, 0);
  EXPECT_EQ(h.hello_mprseq, 6);
  std::vector<std::pair<int, uint32_t>> got;
  for (auto& e : h.hello_neighbors) got.emplace_back(e.link_type, e.address);
  std::vector<std::pair<int, uint32_t>> want = {
      {MPR_NEIGHBOR, ip("10.0.0.2")}, {SYM_NEIGHBOR, ip("10.0.0.1")}, {LOST_NEIGHBOR, ip("10.0.0.33")}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(w.n.out.take(),
            "mpr is 6\n10.0.0.33           \n  status  4\n10.0.0.1           \n  status  2\n"
            "10.0.0.2           \n  status  3\n");

  w.n.debug_level = 0;
  w.n.neighbor_table.clear();
  olsr_build_hello_packet(w.n, h);
  EXPECT_TRUE(h.hello_neighbors.empty());
  EXPECT_EQ(h.hello_mprseq, 6);
  EXPECT_EQ(w.n.out.take(), "");
}

TEST(builders, TcCarriesSelectorsLearnedThenLocalGateways) {
  wire_node w;
  test::scratch_dir dir("kelp-output-");
  w.n.log.log_handle = ::open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  w.n.mssn = 12;
  add(w.n.mpr_selector_table, ip("10.0.0.3"));
  add(w.n.mpr_selector_table, ip("10.0.0.2"));
  w.n.local_gateways.push_front({w.n.main_address, ip("192.168.2.0"), ip("255.255.255.0")});
  w.n.local_gateways.push_front({w.n.main_address, ip("192.168.1.0"), ip("255.255.255.0")});
  w.n.attached_gw_list.push_front({ip("10.0.0.9"), ip("172.16.2.0"), ip("255.255.255.0"), {}});
  w.n.attached_gw_list.push_front({ip("10.0.0.8"), ip("172.16.1.0"), ip("255.255.255.0"), {}});

  tc_message tc;
  olsr_build_tc_packet(w.n, tc);
  ::close(w.n.log.log_handle);
  EXPECT_EQ(tc.tc_originator, w.n.main_address);
  EXPECT_EQ(tc.tc_lasthop, w.n.main_address);
  EXPECT_EQ(tc.tc_seq, 0);
  EXPECT_EQ(tc.tc_hopcount, 16);
  EXPECT_EQ(tc.tc_mssn, 12);
  std::vector<uint32_t> selectors;
  for (auto& s : tc.tc_mprsaddr) selectors.push_back(s.address);
  EXPECT_EQ(selectors, (std::vector<uint32_t>{ip("10.0.0.3"), ip("10.0.0.2")}));
  std::vector<uint32_t> nets;
  for (auto& g : tc.tc_gwinfo) nets.push_back(g.net);
  // Local gateways are added first and attached ones after them, each to the front. The result is
  // both lists reversed, with the attached networks ahead of the local ones.
  EXPECT_EQ(nets, (std::vector<uint32_t>{ip("172.16.2.0"), ip("172.16.1.0"), ip("192.168.2.0"),
                                         ip("192.168.1.0")}));
  EXPECT_EQ(tc.tc_gwinfo.front().gw, ip("10.0.0.9"));

  EXPECT_EQ(w.n.out.take(),
            "****OLSR_BUILD: ho aggiunto MPR:10.0.0.2 \n"
            "****OLSR_BUILD: ho aggiunto MPR:10.0.0.3 \n"
            "****OLSR_BUILDho aggiunto: gw:10.0.0.1  , net:192.168.1.0,  mask:255.255.255.0\n"
            "****OLSR_BUILDho aggiunto: gw:10.0.0.1  , net:192.168.2.0,  mask:255.255.255.0\n");
  int32_t a2, g8;
  uint32_t raw = ip("10.0.0.2"), raw8 = ip("10.0.0.8");
  std::memcpy(&a2, &raw, 4);
  std::memcpy(&g8, &raw8, 4);
  auto logs = log_messages(dir.file("log"));
  // Two selectors, two attached gateways and the closing line. Local gateways are printed but not
  // logged.
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0], "MPR: " + std::to_string(a2));
  EXPECT_EQ(logs[2], "ATTACHED GW: " + std::to_string(g8));
  EXPECT_EQ(logs[4], "FINE ----OLSR_BUILD_TC_PACKET");
  // The log keeps the whole text of its last message, with the newline and space that
  // log_messages() cuts off.
  EXPECT_EQ(std::string(w.n.log.log_text), "FINE ----OLSR_BUILD_TC_PACKET\n ");

  w.n.mpr_selector_table.clear();
  w.n.local_gateways.clear();
  w.n.attached_gw_list.clear();
  // Building into the same tc again must clear both lists left from the first build.
  olsr_build_tc_packet(w.n, tc);
  EXPECT_TRUE(tc.tc_mprsaddr.empty());
  EXPECT_TRUE(tc.tc_gwinfo.empty());
  EXPECT_EQ(w.n.out.take(), "************OLSR_BUILD: Non ho info locali di gw\n");
}

TEST(builders, RouteResponseTakesEveryRouteWithLowEightBitsOfHops) {
  wire_node w;
  w.n.debug_level = 1;
  auto* r = add(w.n.routing_table, ip("10.0.0.5"));
  r->next_hop = ip("10.0.0.2");
  // The hop count on the wire is one byte, so 300 becomes 300 - 256 = 44.
  r->hop_count = 300;
  auto* d = add(w.n.routing_table, 0);  // the default route
  d->next_hop = ip("10.0.0.3");
  d->hop_count = 2;
  route_response_list routes;
  olsr_build_route_response(w.n, routes);
  std::vector<std::tuple<uint32_t, uint32_t, int>> got;
  for (auto& e : routes) got.emplace_back(e.destination, e.next_hop, e.hop_count);
  std::vector<std::tuple<uint32_t, uint32_t, int>> want = {{ip("10.0.0.5"), ip("10.0.0.2"), 44},
                                                           {0, ip("10.0.0.3"), 2}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(w.n.out.take(),
            "0.0.0.0            \n10.0.0.3              \nTraitement ROUTE.\n"
            "10.0.0.5            \n10.0.0.2              \nTraitement ROUTE.\n");
}


// ---- The hold window

// A forwarded TC from 10.0.0.5 with its own sequence number.
tc_message forwarded(uint16_t seq, int selectors, uint8_t hops = 15) {
  // The originator is not the wire node, so the serialiser keeps the number set here.
  tc_message tc = tc_of(ip("10.0.0.5"), selectors, 0);
  tc.tc_seq = seq;
  tc.tc_hopcount = hops;
  return tc;
}

TEST(output_hold, PendingPacketWaitsForItsDeadlineOnlyWithAWindow) {
  for (uint32_t window : {0u, 100u}) {
    SCOPED_TRACE(window);
    wire_node w;
    w.n.hold_window_ms = window;
    w.n.now_ms = 5000;
    tc_message tc = forwarded(7, 2);
    w.tc(tc);
    hold_or_flush(w.n);
    if (!window) {
      EXPECT_EQ(w.sys.sent.size(), 1u);
      EXPECT_EQ(w.n.output_deadline_ms, 0u);
      continue;
    }
    EXPECT_TRUE(w.sys.sent.empty());
    // The deadline is drawn within the window from now, so the test can check just its bounds,
    // 5000 to 5000 + 100.
    EXPECT_GE(w.n.output_deadline_ms, 5000u);
    EXPECT_LE(w.n.output_deadline_ms, 5100u);
    // A later datagram does not move the deadline drawn for the first.
    const uint64_t deadline = w.n.output_deadline_ms;
    w.n.now_ms = 5050;
    // The number must differ from the first TC's; the same number would count as a copy and be
    // merged into the waiting one.
    tc = forwarded(8, 2);
    w.tc(tc);
    hold_or_flush(w.n);
    EXPECT_EQ(w.n.output_deadline_ms, deadline);
    // The clock stands at 5050, possibly before the deadline, and the packet is still expected to
    // leave: choosing the moment is up to the caller.
    flush_at_deadline(w.n);
    ASSERT_EQ(w.sys.sent.size(), 1u);
    EXPECT_EQ(messages_in(w.sys.sent[0].bytes), 2u);
    EXPECT_EQ(w.n.output_deadline_ms, 0u);
  }
}

TEST(output_hold, CopyWithMoreHopsLeftRaisesTheWaitingOne) {
  wire_node w;
  w.n.hold_window_ms = 100;
  // 14 raises the waiting 10, and the later 12 must not lower it again. Keeping the larger count
  // lets the TC travel as far as the best copy allowed.
  for (uint8_t hops : {10, 14, 12}) {
    tc_message tc = forwarded(7, 2, hops);
    w.tc(tc);
  }
  tc_message other = forwarded(8, 2, 3);
  w.tc(other);
  w.flush();
  ASSERT_EQ(w.sys.sent.size(), 1u);
  datagram d(w.sys.sent[0].bytes);
  ASSERT_EQ(d.bytes.size(), 4u + 2 * 28);  // one copy of each TC
  EXPECT_EQ(d.u16(8), 7);
  EXPECT_EQ(d.u8(16), 14);
  // The second TC starts at 4 + 28 = 32. Within a message the number is at 4 and the hop count at
  // 12, the same places as bytes 8 and 16 of the datagram for the first.
  EXPECT_EQ(d.u16(32 + 4), 8);
  EXPECT_EQ(d.u8(32 + 12), 3);
  // Once sent, a copy is written again.
  tc_message again = forwarded(7, 2, 15);
  // Merging looks at the pending packet alone; after the flush there is nothing to raise.
  w.tc(again);
  EXPECT_EQ(w.n.pending_length, 4 + 28);
}

TEST(output_hold, ForwardedTcThatWouldBeSplitStartsAFreshPacket) {
  // Four TCs of 20 selectors fill 404 bytes; one of 30 selectors (140
  // bytes) no longer fits whole.
  struct split_case {
    uint32_t window;
    std::vector<size_t> sizes;  // of the datagrams sent; without a window the big TC is split
  };
  // Without a window the big TC starts at 404, its header ends at 424 and 22 addresses fill the
  // 512 bytes; the other 8 follow in 24 + 32 = 56. With a window the 404 bytes go first and the TC
  // travels whole in 4 + 140 = 144.
  for (const split_case& c : {split_case{0, {512, 56}}, split_case{100, {404, 144}}}) {
    SCOPED_TRACE(c.window);
    wire_node w;
    w.n.hold_window_ms = c.window;
    // Distinct numbers keep the four TCs from being merged as copies of one another when the
    // window is on.
    for (uint16_t seq = 1; seq <= 4; ++seq) {
      tc_message tc = forwarded(seq, 20);
      w.tc(tc);
    }
    tc_message big = forwarded(5, 30);
    w.tc(big);
    w.flush();
    std::vector<size_t> sizes;
    for (const auto& d : w.sys.sent) sizes.push_back(d.bytes.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

}  // namespace
}  // namespace kelp
