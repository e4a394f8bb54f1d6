// Packet input: malformed datagrams stay inside their bytes and do not stop
// the next good one; who may send which control message; own, foreign-port
// and filtered datagrams; TCs forwarded after the walk.
#include "daemon/input.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/interface.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;

using test::hex;
using test::ip;
using test::sa;

// Restarts the search one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa". The tests use it to turn printed output into a number of processed
// messages.
size_t count(const std::string& text, const std::string& what) {
  size_t k = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++k;
  return k;
}

// Text expected in n.out once for each HELLO that reaches processing. A message dropped earlier
// leaves no such line, so counting it shows how far a datagram got.
const char* HELLO_SEEN = "++++++++++++++ HO RICEVUTO UN HELLO!!!";
// The same marker for TCs. The address of the sending neighbor follows directly after the colon,
// which the forwarding test relies on.
const char* TC_SEEN = "++++++++++++ HO RICEVUTO UN TC!! da:";

// Node 10.0.0.1 on sim0 with its hold times, files in a scratch directory.
struct input_node : test::wire_node {
  // The dir member is already constructed when this body runs, so its path can be handed to the
  // node before a trace file is opened.
  input_node() {
    n.dir = dir.path();
    set_hold_times(n);
    n.now = {100, 0};
  }
  // An accepted TRACE ON leaves a file open in dir. This body runs before the dir member is
  // destroyed, so the trace is closed while its directory object still exists.
  ~input_node() {
    if (n.trace.open) trace_off(n);
  }
  void input(const char* from, uint16_t port, const std::vector<uint8_t>& bytes) {
    test::heap_bytes d(bytes);
    olsr_input(n, sa(from, port), d.data.get(), d.size);
  }
  void input(const char* from, uint16_t port, const std::string& text) { input(from, port, hex(text)); }
  // True for an entry of whatever status: a HELLO that does not list this node is enough, the link
  // need not be symmetric.
  bool heard(const char* address) const { return olsr_lookup_neighbor_table(n, ip(address)) != nullptr; }
  test::scratch_dir dir{"kelp-input-"};
};

// A datagram: the packet header with its true length, then the messages.
std::vector<uint8_t> with_header(const std::vector<uint8_t>& messages) {
  // The length is big-endian and counts the 4 header bytes; bytes 2 and 3 stay zero. The 8 bytes
  // of GOOD_HELLO give 12, so the datagram starts 00 0C 00 00. Cases that need a wrong length must
  // spell out their header with hex() instead.
  std::vector<uint8_t> d(messages.size() + 4, 0);
  d[0] = static_cast<uint8_t>(d.size() >> 8);
  d[1] = static_cast<uint8_t>(d.size());
  std::copy(messages.begin(), messages.end(), d.begin() + 4);
  return d;
}
std::vector<uint8_t> packet(const std::string& messages) { return with_header(hex(messages)); }

std::vector<uint8_t> trace_on_datagram(const std::string& name, bool terminated = true) {
  // The size field stays 4 whatever the name, so the name lies beyond the message's stated size.
  // For "abc" with its zero byte the datagram is 4 + 4 + 3 + 1 = 12 bytes, yet the message still
  // says 4.
  std::vector<uint8_t> m = {TRACE_ON_MSG, 0, 0, 4};
  for (char c : name) m.push_back(static_cast<uint8_t>(c));
  if (terminated) m.push_back(0);
  return with_header(m);
}

// The shortest well-formed HELLO: its size field says 8 and no link list follows. It suffices to
// make its sender a neighbor.
const std::string GOOD_HELLO = "01 00 00 08 00 01 00 00";

TEST(input, MalformedDatagramsAreContainedAndTheNextOneIsProcessed) {
  // The nested lengths agree with the 125 addresses added below: the link holds 4 + 500 = 504 (01
  // F8), the message 8 + 504 = 512 (02 00), the packet 4 + 512 = 516 (02 04).
  std::vector<uint8_t> big = hex("02 04 00 00 01 00 02 00 00 01 00 00 02 00 01 F8");
  for (int i = 0; i < 125; ++i) {
    for (int b : {10, 0, 1, i}) big.push_back(static_cast<uint8_t>(b));
  }
  struct bad_case {
    const char* name;
    std::vector<uint8_t> bytes;
    // How many messages must still reach processing. A bad message may be cut short and processed,
    // or end the walk; in the size 0 and size 2 cases the good HELLO behind it is lost as well.
    size_t hellos, tcs;
    // Set where the header's length differs from the bytes received. An empty datagram is not
    // reported, while a single byte is.
    bool length_error;
  } cases[] = {
      {"packet_length above the size", hex("00 1E 00 00 01 00 00 08 00 01 00 00"), 0, 0, true},
      {"packet_length below the size", hex("00 08 00 00 01 00 00 08 00 01 00 00"), 0, 0, true},
      {"one byte", hex("00"), 0, 0, true},
      {"empty", {}, 0, 0, false},
      {"header only, 4 bytes", hex("00 04 00 00"), 0, 0, false},
      {"partial message header", hex("00 06 00 00 01 00"), 0, 0, false},
      {"message_size 0 ends the walk", packet("01 00 00 00 00 01 00 00 01 00 00 08 00 01 00 00"), 0, 0,
       false},
      {"message_size 2 ends the walk", packet("01 00 00 02 00 01 00 00 01 00 00 08 00 01 00 00"), 0, 0,
       false},
      {"message_size past the end is cut", packet("01 00 02 00 00 01 00 00 02 00 00 08 0A 00 00 09"), 1, 0,
       false},
      {"link_size 0", packet("01 00 00 10 00 01 00 00 02 00 00 00 0A 00 00 09"), 1, 0, false},
      {"link_size 2", packet("01 00 00 10 00 01 00 00 02 00 00 02 0A 00 00 09"), 1, 0, false},
      {"link_size past the end", packet("01 00 00 10 00 01 00 00 02 00 FF FF 0A 00 00 09"), 1, 0, false},
      {"HELLO shorter than its header", packet("01 00 00 04"), 1, 0, false},
      {"odd mprs_length",
       packet("02 01 00 1E 00 01 00 01 00 05 00 00 10 00 00 00 0A 00 00 05 0A 00 00 06 0A 00 00 07 0A 00"), 0,
       1, false},
      {"oversized mprs_length",
       packet("02 01 00 18 00 01 00 01 01 F0 00 00 10 00 00 00 0A 00 00 05 0A 00 00 06"), 0, 1, false},
      {"TC shorter than its header", packet("02 01 00 08 00 01 00 01"), 0, 1, false},
      {"TRACE ON without a zero byte", hex("00 0B 00 00 06 00 00 04 61 62 63"), 0, 0, false},
      {"unknown type between two HELLOs", packet(GOOD_HELLO + " 09 00 00 08 FF FF FF FF " + GOOD_HELLO), 2, 0,
       false},
      {"516 bytes", big, 1, 0, false},
  };
  ASSERT_EQ(big.size(), 516u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input_node w;
    w.input("10.0.0.2", 698, c.bytes);
    // Taking the output also empties it, so the count after the second datagram below sees that
    // datagram alone.
    std::string out = w.n.out.take();
    EXPECT_EQ(count(out, HELLO_SEEN), c.hellos);
    EXPECT_EQ(count(out, TC_SEEN), c.tcs);
    EXPECT_EQ(count(out, "pack_len: "), c.length_error ? 1u : 0u);
    EXPECT_EQ(w.n.err.take(), c.length_error ? "Size error detected in received packet.\n" : "");
    EXPECT_FALSE(w.n.trace.open);
    // Nothing may stay queued for forwarding, including in the cases where a TC was processed.
    EXPECT_EQ(w.n.pending_length, 0);

    // Sent from an address that occurs in none of the cases, so hearing it can only come from this
    // datagram.
    w.input("10.0.0.3", 698, packet(GOOD_HELLO));
    EXPECT_EQ(count(w.n.out.take(), HELLO_SEEN), 1u);
    EXPECT_TRUE(w.heard("10.0.0.3"));
  }
}

TEST(input, LengthErrorIsReportedWithBothSizesAndTheSender) {
  input_node w;
  // The header claims 0x1E = 30 bytes while 12 are passed; both numbers must show up in the
  // output.
  w.input("10.0.0.2", 698, hex("00 1E 00 00 01 00 00 08 00 01 00 00"));
  EXPECT_EQ(w.n.out.take(), "pack_len: 30   size:12\n");
  EXPECT_EQ(std::string(w.n.log.log_text), " packet length error in  packet received from 10.0.0.2!");
  EXPECT_FALSE(w.heard("10.0.0.2"));
}

TEST(input, DecodedHelloReachesProcessing) {
  input_node w;
  // 10.0.0.2 lists us as symmetric: it becomes a symmetric neighbor, and its
  // other symmetric neighbor a two-hop one.
  w.input("10.0.0.2", 698, packet("01 00 00 14 00 01 00 00 02 00 00 0C 0A 00 00 01 0A 00 00 09"));
  const neighbor_entry* e = olsr_lookup_neighbor_table(w.n, ip("10.0.0.2"));
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(is_symmetric(e->status));
  // The 40 characters are the 38 of HELLO_SEEN between two newlines, so this number must change
  // along with that text.
  EXPECT_EQ(w.n.out.text().substr(0, 40), std::string("\n") + HELLO_SEEN + "\n");
}

TEST(input, RequestsAreAnsweredToTheRequesterOnly) {
  input_node w;
  w.input("10.0.0.7", 5555, packet("03 00 00 04"));
  ASSERT_EQ(w.sys.sent.size(), 1u);
  EXPECT_EQ(w.sys.sent[0].to.sin_addr.s_addr, ip("10.0.0.7"));
  EXPECT_EQ(ntohs(w.sys.sent[0].to.sin_port), 5555);
  EXPECT_EQ(w.sys.sent[0].flags, 0);
  // The answer is a HELLO without links, as this node has no neighbors yet: 4 header bytes and an
  // 8 byte message make 00 0C.
  EXPECT_EQ(w.sys.sent[0].bytes, hex("00 0C 00 00 01 00 00 08 00 01 00 00"));
  EXPECT_FALSE(w.heard("10.0.0.7"));  // not otherwise processed: wrong port

  // Only the first message of a datagram is a request.
  w.input("10.0.0.2", 698, packet(GOOD_HELLO + " 03 00 00 04"));
  EXPECT_EQ(w.sys.sent.size(), 1u);
  EXPECT_TRUE(w.heard("10.0.0.2"));

  // An empty routing table gets no answer; a route gets one.
  w.input("10.0.0.7", 5555, packet("04 00 00 04"));
  EXPECT_EQ(w.sys.sent.size(), 1u);
  auto r = w.n.routing_table.make_entry();
  r->address = ip("10.0.0.5");
  r->next_hop = ip("10.0.0.2");
  r->hop_count = 2;
  w.n.routing_table.insert(std::move(r));
  w.input("10.0.0.7", 5555, packet("04 00 00 04"));
  ASSERT_EQ(w.sys.sent.size(), 2u);
  // One route makes a 16 byte message (00 10) in a 20 byte datagram (00 14): hop count 2 padded to
  // four bytes, then the destination, then the next hop.
  EXPECT_EQ(w.sys.sent[1].bytes, hex("00 14 00 00 05 00 00 10 02 00 00 00 0A 00 00 05 0A 00 00 02"));
}

TEST(input, TraceSwitchesNeedALocalOrNamedSenderAndALowPort) {
  struct sender_case {
    const char* from;
    uint16_t port;
    bool named;  // listed with -c
    bool accepted;
  } cases[] = {
      {"127.0.0.1", 698, false, true}, {"127.0.0.1", 1023, false, true}, {"127.0.0.1", 1024, false, false},
      {"127.0.0.1", 1025, false, false},
      {"127.5.6.7", 698, false, true}, {"10.0.0.1", 698, false, true},   {"10.0.0.7", 698, false, false},
      {"10.0.0.7", 698, true, true},   {"10.0.0.7", 2000, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + ":" + std::to_string(c.port));
    input_node w;
    if (c.named) w.n.control_hosts.push_back(ip("10.0.0.7"));
    w.input(c.from, c.port, trace_on_datagram("kelp.trace"));
    EXPECT_EQ(w.n.trace.open, c.accepted);
    // A refused request must not even create the file.
    EXPECT_EQ(fs::exists(w.n.dir + "/kelp.trace"), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(w.n.trace.trace_contents, 1);  // opened, then three steps up
    }

    // TRACE OFF is held to the same rule.
    if (!c.accepted) w.n.trace.trace_enabled = 1;
    w.input(c.from, c.port, packet("07 00 00 04"));
    EXPECT_EQ(w.n.trace.trace_enabled, c.accepted ? 0 : 1);
    EXPECT_FALSE(w.n.trace.open);
    w.n.trace.trace_enabled = 0;
  }
}

TEST(input, TraceOnTakesOnlyPlainFileNames) {
  struct name_case {
    std::string name;
    bool terminated;
    bool accepted;
  } cases[] = {
      {"kt", false, true},  // no zero byte: the name runs to the end
      {std::string(255, 'a'), true, true},
      {"", true, false},
      {"", false, false},
      {".", true, false},
      {"..", true, false},
      {"a/b", true, false},
      {"../escape", true, false},
      {"/tmp/kelp-abs", true, false},
      {std::string(256, 'a'), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    input_node w;
    // This sender and port pass the access rule, so the name alone decides. 255 characters are
    // accepted and 256 are not.
    w.input("127.0.0.1", 698, trace_on_datagram(c.name, c.terminated));
    EXPECT_EQ(w.n.trace.open, c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(fs::exists(w.n.dir + "/" + c.name));
    } else {
      EXPECT_EQ(std::string(w.n.log.log_text), "TRACE ON refused: bad file name");
      EXPECT_EQ(w.n.trace.trace_enabled, 0);
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/kelp-abs"));

  // A symbolic link in the working directory is not followed.
  input_node w;
  // The link's target does not exist. Opening through the link would create it, so its absence
  // below shows the link was not followed.
  fs::create_symlink(w.n.dir + "/target", w.n.dir + "/link");
  w.input("127.0.0.1", 698, trace_on_datagram("link"));
  EXPECT_FALSE(w.n.trace.open);
  EXPECT_FALSE(fs::exists(w.n.dir + "/target"));
}

TEST(input, NeighborhoodUpdateNeedsALocalOrNamedSender) {
  // After four zero bytes comes a block with its own type and size: 01 adds addresses, and 00 0C
  // covers 4 bytes plus two addresses. Type 02, used further down, removes them.
  const std::string update = "08 00 00 14 00 00 00 00 01 00 00 0C 0A 00 00 04 0A 00 00 05";
  input_node w;
  w.input("10.0.0.7", 698, packet(update));
  EXPECT_TRUE(w.n.allowed_neighbors.empty());
  w.input("127.0.0.1", 5555, packet(update));  // any local user
  EXPECT_TRUE(w.n.allowed_neighbors.empty());
  w.input("127.0.0.1", 1000, packet(update));  // root
  // Sorted so that the comparison does not depend on the container's order.
  std::vector<uint32_t> allowed(w.n.allowed_neighbors.begin(), w.n.allowed_neighbors.end());
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed, (std::vector<uint32_t>{ip("10.0.0.4"), ip("10.0.0.5")}));

  w.n.control_hosts.push_back(ip("10.0.0.7"));
  w.input("10.0.0.7", 698, packet("08 00 00 10 00 00 00 00 02 00 00 08 0A 00 00 04"));
  EXPECT_EQ(std::vector<uint32_t>(w.n.allowed_neighbors.begin(), w.n.allowed_neighbors.end()),
            std::vector<uint32_t>{ip("10.0.0.5")});
}

TEST(input, OwnForeignPortAndFilteredDatagramsAreDroppedSilently) {
  input_node w;
  // Input history is switched on so that the zero count below means the datagrams were dropped
  // before being recorded.
  w.n.trace.trace_history = 1;
  for (const char* own : {"10.0.0.1", "10.0.0.255"}) w.input(own, 698, packet(GOOD_HELLO));
  w.input("10.0.0.2", 5555, packet(GOOD_HELLO));
  EXPECT_EQ(w.n.out.take(), "");
  EXPECT_EQ(w.n.err.take(), "");
  EXPECT_EQ(w.n.neighbor_table.size(), 0u);
  EXPECT_EQ(w.n.interface_list.front()->input_history.count, 0);

  // Static mode: only allowed neighbors are heard, but requests are answered.
  w.n.static_mode = 1;
  // A route is needed here because an empty table gets no answer, which would hide whether the
  // request was filtered.
  auto r = w.n.routing_table.make_entry();
  r->address = ip("10.0.0.5");
  w.n.routing_table.insert(std::move(r));
  w.input("10.0.0.2", 698, packet("04 00 00 04"));
  w.input("10.0.0.2", 698, packet(GOOD_HELLO));
  EXPECT_EQ(w.sys.sent.size(), 1u);
  EXPECT_FALSE(w.heard("10.0.0.2"));
  w.input("127.0.0.1", 698, packet("08 00 00 10 00 00 00 00 01 00 00 08 0A 00 00 02"));
  w.input("10.0.0.2", 698, packet(GOOD_HELLO));
  EXPECT_TRUE(w.heard("10.0.0.2"));
  // Of all the datagrams above, only the last HELLO is recorded; the route request and the update
  // are not.
  EXPECT_EQ(w.n.interface_list.front()->input_history.count, 1);
}

TEST(input, ForwardedTcsOfOneDatagramLeaveTogetherAfterTheWalk) {
  input_node w;
  // OLSR relays a TC only for a neighbor that selected this node as relay, so without this entry
  // nothing would be sent.
  test::add_selecting_neighbor(w.n, ip("10.0.0.2"));

  const std::string tc5 = "02 01 00 18 01 23 00 01 02 01 00 00 10 00 00 00 0A 00 00 05 0A 00 00 02";
  const std::string tc6 = "02 01 00 18 04 56 00 01 02 01 00 00 03 00 00 00 0A 00 00 06 0A 00 00 02";
  w.input("10.0.0.2", 698, packet(GOOD_HELLO + " " + tc5 + " " + tc6));
  std::string out = w.n.out.take();
  EXPECT_LT(out.find(HELLO_SEEN), out.find(TC_SEEN));
  EXPECT_EQ(count(out, std::string(TC_SEEN) + "10.0.0.2\n"), 2u);
  // One send for two TCs: they are collected during the walk and leave as a single datagram of 4 +
  // 24 + 24 = 52 bytes.
  ASSERT_EQ(w.sys.sent.size(), 1u);
  const auto& d = w.sys.sent[0];
  EXPECT_EQ(d.to.sin_addr.s_addr, ip("10.0.0.255"));
  // Both TCs in one datagram, received numbers kept, one hop fewer.
  EXPECT_EQ(d.bytes, packet("02 01 00 18 01 23 00 01 02 01 00 00 0F 00 00 00 0A 00 00 05 0A 00 00 02 "
                            "02 01 00 18 04 56 00 01 02 01 00 00 02 00 00 00 0A 00 00 06 0A 00 00 02"));
  // The node's own counter is not taken from the forwarded TCs, which carry 01 23 and 04 56.
  EXPECT_EQ(w.n.tc_seqno, 1);
  EXPECT_EQ(w.n.pending_length, 0);
}

TEST(input, UnsupportedFamilyIsLogged) {
  input_node w;
  sockaddr_in from = sa("10.0.0.2", 698);
  from.sin_family = AF_UNIX;
  std::vector<uint8_t> d = packet(GOOD_HELLO);
  // Calls olsr_input directly because the input() helper builds the sender address itself and
  // leaves no way to change its family.
  olsr_input(w.n, from, d.data(), static_cast<int>(d.size()));
  EXPECT_EQ(std::string(w.n.log.log_text), "\"from\" address in unsupported address family (1), msg 1\n");
  EXPECT_FALSE(w.heard("10.0.0.2"));
}

}  // namespace
}  // namespace kelp
