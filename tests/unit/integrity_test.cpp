// Keyed integrity: the block (sign, check, every way a check fails), the
// replay window, key rollover, the key file rules, and a keyed node's send
// and receive paths: unchanged bytes without a key, no signed datagram over
// 512 bytes, nothing unsigned or replayed reaching a table, forwarded TCs
// signed by the forwarder, state-changing control from other hosts only
// with a block.
#include "wire/integrity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/keys.hpp"
#include "daemon/control.hpp"
#include "daemon/input.hpp"
#include "daemon/integrity.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "platform/sim_yarl.hpp"
#include "support/messages.hpp"
#include "support/test_node.hpp"
#include "trace/trace.hpp"
#include "wire/format.hpp"

namespace kelp {
namespace {

using test::ip;
using test::sa;

// Both keys are 64 hexadecimal digits, 32 bytes. The key file tests cut and lengthen HEX_A to get
// wrong lengths, so its own length must stay exact.
const std::string HEX_A = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string HEX_B = "f0e1d2c3b4a5968778695a4b3c2d1e0ff0e1d2c3b4a5968778695a4b3c2d1e0f";

// For texts that must parse. A failure is reported but does not stop the test, which then goes on
// with whatever the ring holds.
key_ring ring_of(const std::string& text) {
  key_ring r;
  std::string why;
  EXPECT_TRUE(parse_key_text(text, r, why)) << why;
  return r;
}

// Returns d with an integrity block behind it, signed with the ring's sending key in the name of
// sender. Receiving tests use it to play another node.
std::vector<uint8_t> signed_copy(std::vector<uint8_t> d, const key_ring& r, const char* sender,
                                 uint64_t counter) {
  size_t length = d.size();
  // The room for the block is added first, because signing writes in place and has to be told both
  // the used length and the capacity. It returns the new total, or 0 if the block does not fit.
  d.resize(length + INTEGRITY_BLOCK_SIZE);
  EXPECT_EQ(integrity_sign(d.data(), length, d.size(), r.sender(), ip(sender), counter), d.size());
  return d;
}

std::vector<uint8_t> a_hello() {
  return test::datagram_of({test::hello_message_bytes({{SYM_NEIGHBOR, ip("10.0.0.1")}})});
}

// Gives the verdict alone and drops the decoded block. source is the address the datagram is said
// to come from, which has to agree with the sender that signed it.
integrity_check check(const std::vector<uint8_t>& d, const key_ring& r, const char* source) {
  test::heap_bytes h(d);
  integrity_block b;
  return integrity_verify(h.data.get(), static_cast<size_t>(h.size), r, ip(source), b);
}

TEST(integrity_block, SignedDatagramChecksAndEveryAlterationFails) {
  const key_ring ring = ring_of("7 " + HEX_A);
  const std::vector<uint8_t> plain = a_hello();
  const std::vector<uint8_t> good = signed_copy(plain, ring, "10.0.0.2", 42);

  ASSERT_EQ(good.size(), plain.size() + INTEGRITY_BLOCK_SIZE);
  EXPECT_EQ(get16(good.data()), good.size()) << "packet length covers the block";
  // The comparison starts at byte 2 because the packet length in the first two bytes is the one
  // part of the plain datagram that signing changes.
  EXPECT_TRUE(std::equal(plain.begin() + 2, plain.end(), good.begin() + 2)) << "messages unchanged";
  const uint8_t* b = good.data() + plain.size();
  EXPECT_EQ(b[off::type], INTEGRITY_MSG);
  EXPECT_EQ(get16(b + off::message_size), INTEGRITY_BLOCK_SIZE);
  EXPECT_EQ(get16(b + off::ib_key_id), 7);
  EXPECT_EQ(get_addr(b + off::ib_sender), ip("10.0.0.2"));
  {
    // The MAC is the library's HMAC-SHA-256 of every byte before it.
    uint8_t expected[INTEGRITY_MAC_SIZE];
    // The MAC takes the last bytes of the datagram and covers the packet header as well, so the
    // length must have its final value before the MAC is computed.
    crypto_auth_hmacsha256(expected, good.data(), good.size() - INTEGRITY_MAC_SIZE, ring.sender().bytes.data());
    EXPECT_TRUE(std::equal(expected, expected + INTEGRITY_MAC_SIZE, good.end() - INTEGRITY_MAC_SIZE));
  }
  {
    // A successful check also hands back the counter and the key id; the counter is what a replay
    // window needs.
    test::heap_bytes h(good);
    integrity_block got;
    ASSERT_EQ(integrity_verify(h.data.get(), good.size(), ring, ip("10.0.0.2"), got), integrity_check::ok);
    EXPECT_EQ(got.counter, 42u);
    EXPECT_EQ(got.key_id, 7);
  }

  // Each row carries its own ring and source address, so a case can change the receiver's side and
  // leave the datagram intact.
  struct alteration {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* source;
    key_ring ring;
    integrity_check expected;
  };
  std::vector<alteration> cases;
  // Flips the lowest bit of one byte in a copy, the smallest change there is; good itself stays as
  // it was.
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> d = good;
    d[at] ^= 0x01;
    return d;
  };
  cases.push_back({"unsigned", plain, "10.0.0.2", ring, integrity_check::missing});
  // The receiver picks the key by its id alone. The right id with other key bytes is bad_mac,
  // while the right bytes under another id are unknown_key.
  cases.push_back({"same id, other key", good, "10.0.0.2", ring_of("7 " + HEX_B), integrity_check::bad_mac});
  cases.push_back({"unknown key id", good, "10.0.0.2", ring_of("8 " + HEX_A), integrity_check::unknown_key});
  cases.push_back({"replayed from another address", good, "10.0.0.9", ring, integrity_check::bad_mac});
  // Offset 12 in the message is the first address byte, behind 8 bytes of HELLO header and 4 of
  // link header.
  cases.push_back({"a listed address altered", flipped(PACKET_HEADER_SIZE + 12), "10.0.0.2", ring,
                   integrity_check::bad_mac});
  cases.push_back({"counter altered", flipped(plain.size() + off::ib_counter + 7), "10.0.0.2", ring,
                   integrity_check::bad_mac});
  cases.push_back({"MAC altered", flipped(good.size() - 1), "10.0.0.2", ring, integrity_check::bad_mac});
  {
    // The block is looked for at a fixed distance from the end. With one byte gone it is not found
    // there, so the verdict is missing and not bad_mac, and correcting the packet length does not
    // change that.
    std::vector<uint8_t> cut(good.begin(), good.end() - 1);  // length field still says the full size
    cases.push_back({"truncated", cut, "10.0.0.2", ring, integrity_check::missing});
    put16(cut.data(), static_cast<uint16_t>(cut.size()));
    cases.push_back({"truncated, length mended", cut, "10.0.0.2", ring, integrity_check::missing});
  }
  {
    // 20 bytes of the block remain, without a MAC, and the packet length is made to match. Part of
    // a block counts as no block.
    std::vector<uint8_t> stripped(good.begin(), good.begin() + static_cast<long>(plain.size()) + 20);
    put16(stripped.data(), static_cast<uint16_t>(stripped.size()));
    cases.push_back({"block cut to its header", stripped, "10.0.0.2", ring, integrity_check::missing});
  }
  {
    // A message behind the block moves it off the end.
    std::vector<uint8_t> appended = good;
    std::vector<uint8_t> extra = test::hello_message_bytes({});
    appended.insert(appended.end(), extra.begin(), extra.end());
    // The length is corrected so that the packet is consistent and the block's position is all
    // that is wrong.
    put16(appended.data(), static_cast<uint16_t>(appended.size()));
    cases.push_back({"message appended", appended, "10.0.0.2", ring, integrity_check::missing});
  }
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes, c.ring, c.source), c.expected) << c.what;
}

TEST(integrity_block, SignRefusesWhatWouldNotFit) {
  const key_ring ring = ring_of("1 " + HEX_A);
  std::vector<uint8_t> d(MAX_SENT_PACKET, 0);
  // The largest datagram that can still be signed leaves exactly one block of room and fills the
  // packet to the last byte. One byte more and the result is 0, which callers must treat as not
  // signed.
  EXPECT_EQ(integrity_sign(d.data(), MAX_SENT_PACKET - INTEGRITY_BLOCK_SIZE, d.size(), ring.sender(), 1, 1),
            static_cast<size_t>(MAX_SENT_PACKET));
  EXPECT_EQ(integrity_sign(d.data(), MAX_SENT_PACKET - INTEGRITY_BLOCK_SIZE + 1, d.size(), ring.sender(), 1, 1),
            0u);
}

TEST(integrity_block, ReplayWindowTakesEachCounterOnceAndReorderingWithinTheWindow) {
  // One counter offered to the window, and whether it must be taken.
  struct step {
    uint64_t counter;
    bool accepted;
  };
  // The window holds 64 counters, the newest and the 63 below it. After 1063, counter 1000 is
  // still inside and known as used, so it is refused, while 1001 is new and passes. After 1064,
  // counter 1000 lies 64 behind and is refused for its age alone. In the last row 1000 was marked
  // one below 1001; if a long jump kept that mark, 99999, one below 100000, would be refused
  // wrongly.
  struct sequence {
    const char* what;
    std::vector<step> steps;
  } cases[] = {
      {"in order", {{1000, true}, {1001, true}, {1002, true}}},
      {"the same counter twice", {{1000, true}, {1000, false}, {1001, true}, {1001, false}}},
      {"reordered within the window", {{1000, true}, {1003, true}, {1001, true}, {1002, true}, {1001, false}}},
      {"oldest counter the window holds", {{1000, true}, {1063, true}, {1000, false}, {1001, true}}},
      {"just outside the window", {{1000, true}, {1064, true}, {1000, false}, {1001, true}, {1000, false}}},
      {"far behind", {{5000, true}, {10, false}}},
      {"a jump forgets the old bits", {{1000, true}, {1001, true}, {100000, true}, {99999, true}, {1001, false}}},
  };
  for (const auto& c : cases) {
    // Every sequence starts with an empty window, which takes any first counter. accept() judges
    // and records in one call, so the steps must run in order and once each.
    replay_window w;
    for (size_t i = 0; i < c.steps.size(); ++i)
      EXPECT_EQ(w.accept(c.steps[i].counter), c.steps[i].accepted) << c.what << ", step " << i;
  }
}

TEST(integrity_block, RolloverTwoKeysValidOneSending) {
  // Phase 1 of a rollover: every node holds old (1) and new (2), signing
  // with old; phase 2: signing with new; phase 3: old dropped.
  const key_ring phase1 = ring_of("1 " + HEX_A + " send\n2 " + HEX_B + "\n");
  // The same two keys with the mark moved: what changes between the phases is the signing key, not
  // what is accepted.
  const key_ring phase2 = ring_of("1 " + HEX_A + "\n2 " + HEX_B + " send\n");
  const key_ring phase3 = ring_of("2 " + HEX_B + "\n");
  EXPECT_EQ(phase1.sender().id, 1);
  EXPECT_EQ(phase2.sender().id, 2);
  const std::vector<uint8_t> by1 = signed_copy(a_hello(), phase1, "10.0.0.2", 1);
  const std::vector<uint8_t> by2 = signed_copy(a_hello(), phase2, "10.0.0.2", 2);
  // While both keys are held, datagrams signed with either one pass. Nodes can therefore move from
  // phase 1 to phase 2 at different times without losing each other.
  for (const key_ring* r : {&phase1, &phase2}) {
    EXPECT_EQ(check(by1, *r, "10.0.0.2"), integrity_check::ok);
    EXPECT_EQ(check(by2, *r, "10.0.0.2"), integrity_check::ok);
  }
  // Once the old key is dropped, its id is unknown. A node may therefore enter phase 3 only after
  // all the others sign with the new key.
  EXPECT_EQ(check(by1, phase3, "10.0.0.2"), integrity_check::unknown_key);
  EXPECT_EQ(check(by2, phase3, "10.0.0.2"), integrity_check::ok);
}

TEST(key_file, TextRules) {
  // error is a part of the expected message, and sending the id that must sign when the text is
  // accepted. A single key signs without a mark; with two or more, exactly one must carry "send".
  // Ids run from 1 to 65535, and digits may be upper or lower case. The row ending in "g" keeps 64
  // characters, so it fails on the digit and not on the length.
  struct text_case {
    std::string text;
    const char* error;  // nullptr: accepted
    uint16_t sending = 0;
  } cases[] = {
      {"1 " + HEX_A + "\n", nullptr, 1},
      {"# keys of the mesh\n\n  300 " + HEX_A + "   # the one\n", nullptr, 300},
      {"1 " + HEX_A + "\n2 " + HEX_B + " send\n", nullptr, 2},
      {"65535 " + HEX_A.substr(0, 32) + "ABCDEF0123456789abcdef0123456789\n", nullptr, 65535},
      {"", "no key"},
      {"# nothing\n", "no key"},
      {"0 " + HEX_A, "from 1 to 65535"},
      {"65536 " + HEX_A, "from 1 to 65535"},
      {"x1 " + HEX_A, "from 1 to 65535"},
      {"1 " + HEX_A.substr(2), "64 hexadecimal digits"},
      {"1 " + HEX_A + "00", "64 hexadecimal digits"},
      {"1 " + HEX_A.substr(1) + "g", "64 hexadecimal digits"},
      {"1", "expected"},
      {"1 " + HEX_A + " send extra", "expected"},
      {"1 " + HEX_A + " sending", "only be \"send\""},
      {"1 " + HEX_A + "\n1 " + HEX_B, "given twice"},
      {"1 " + HEX_A + "\n2 " + HEX_B, "none marked"},
      {"1 " + HEX_A + " send\n2 " + HEX_B + " send", "more than one"},
  };
  for (const auto& c : cases) {
    key_ring r;
    std::string why;
    bool ok = parse_key_text(c.text, r, why);
    SCOPED_TRACE(c.text);
    if (!c.error) {
      EXPECT_TRUE(ok) << why;
      // The sender is asked for only after a successful parse, since a refused text need not leave
      // one.
      if (ok) {
        EXPECT_EQ(r.sender().id, c.sending);
      }
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(why.find(c.error), std::string::npos) << why;
      // Error messages can end up in logs, so none may repeat the start of the key it complains
      // about.
      EXPECT_EQ(why.find(HEX_A.substr(0, 16)), std::string::npos) << "key material in the message";
    }
  }
  std::string many;
  // Nine keys with distinct ids and one mark, so the number of keys is the only thing to refuse.
  for (int i = 1; i <= 9; ++i) many += std::to_string(i) + " " + HEX_A + (i == 1 ? " send\n" : "\n");
  key_ring r;
  std::string why;
  EXPECT_FALSE(parse_key_text(many, r, why));
  EXPECT_NE(why.find("at most 8"), std::string::npos) << why;
}

TEST(key_file, OnlyItsOwnerMayReadIt) {
  test::scratch_dir dir("kelp-keys-");
  const std::string path = dir.file("mesh.keys", "1 " + HEX_A + "\n");
  // The owner's bits do not matter, as 0700 shows. A read bit for the group (0640) or for others
  // (0604) is enough to refuse the file.
  struct mode_case {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false}, {0644, false}};
  for (const auto& c : cases) {
    // The same file with the same valid key is used throughout, so the mode alone decides.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    key_ring r;
    std::string why;
    EXPECT_EQ(load_key_file(path, r, why), c.accepted) << std::oct << c.mode << ": " << why;
    if (!c.accepted) {
      EXPECT_NE(why.find("chmod 600"), std::string::npos) << why;
    }
  }
  key_ring r;
  std::string why;
  EXPECT_FALSE(load_key_file(dir.file("missing.keys"), r, why));
  EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
  // A directory gets its own message, distinct from that of a file that cannot be opened.
  EXPECT_FALSE(load_key_file(dir.path(), r, why));
  EXPECT_NE(why.find("regular file"), std::string::npos) << why;
}

// Node 10.0.0.1 on sim0 with 10.0.0.2 a symmetric neighbor that chose it as
// MPR (its TCs are forwarded), keyed or not.
struct keyed_node : test::wire_node {
  // ring and dir are declared below but initialised before this body runs. The clock is set to
  // 100000 ms and read into the node, and the hold times are set, before the neighbor is added.
  explicit keyed_node(bool keyed = true) {
    n.dir = dir.path();
    set_hold_times(n);
    sys.now_ms() = 100000;
    read_clock(*n.sys, &n.now, &n.now_ms);
    n.mesh_ifindex = 1;
    n.loopback_ifindex = sim_yarl::SIM_LOOPBACK_INDEX;
    if (keyed) integrity_configure(n, ring);
    test::add_selecting_neighbor(n, ip(NEIGHBOR));
  }
  ~keyed_node() {
    if (n.trace.open) trace_off(n);
  }
  // arrival says which way the datagram came in, separately from its source address. The mesh is
  // the default; the control test passes loopback for the local sender.
  void input(const char* from, const std::vector<uint8_t>& bytes, arrival_kind arrival = arrival_kind::mesh,
             uint16_t port = OLSR_PORT) {
    test::heap_bytes d(bytes);
    olsr_input(n, sa(from, port), d.data.get(), d.size, arrival);
  }
  static constexpr const char* NEIGHBOR = "10.0.0.2";
  // Key 2 signs and key 1 is only accepted, so tests can tell the sending key from one that is
  // merely known.
  key_ring ring = ring_of("1 " + HEX_A + "\n2 " + HEX_B + " send\n");
  test::scratch_dir dir{"kelp-keyed-"};
};

TEST(integrity_node, WithoutAKeyTheBytesOnTheWireStayExactlyAsTheyAre) {
  // The two-neighbor HELLO of the format's worked example; with a key the
  // same bytes, then the block.
  const std::vector<uint8_t> example =
      test::hex("00 1C 00 00 01 00 00 18 00 05 00 02 02 00 00 08 0A 00 00 02 03 00 00 08 0A 00 00 03");
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
    keyed_node w(keyed);
    // These values reappear in the example: number 5 as 00 05 and MPR sequence 2 as 00 02.
    w.n.hello_seqno = 5;
    hello_message h;
    h.hello_mprseq = 2;
    h.hello_neighbors.push_front({MPR_NEIGHBOR, ip("10.0.0.3")});
    h.hello_neighbors.push_front({SYM_NEIGHBOR, ip("10.0.0.2")});
    w.hello(h);
    w.flush();
    ASSERT_EQ(w.sys.sent.size(), 1u);
    const std::vector<uint8_t>& sent = w.sys.sent[0].bytes;
    if (!keyed) {
      EXPECT_EQ(sent, example);
      continue;
    }
    ASSERT_EQ(sent.size(), example.size() + INTEGRITY_BLOCK_SIZE);
    EXPECT_EQ(get16(sent.data()), sent.size());
    // The first two bytes are left out because the packet length now counts the block too.
    EXPECT_TRUE(std::equal(example.begin() + 2, example.end(), sent.begin() + 2));
    EXPECT_EQ(get16(sent.data() + example.size() + off::ib_key_id), 2) << "the sending key";
    EXPECT_EQ(check(sent, w.ring, "10.0.0.1"), integrity_check::ok);
  }
}

TEST(integrity_node, SignedDatagramsStayWithin512BytesAndCountersRise) {
  // Records far larger than one datagram, through every serialiser.
  keyed_node w;
  hello_message h;
  // Link types 1 to 4 take turns over 300 addresses, so each type has 75. The addresses alone need
  // 1200 bytes, more than two full datagrams.
  for (int i = 0; i < 300; ++i) h.hello_neighbors.push_front({static_cast<uint8_t>(1 + i % 4), htonl(0x0a010000u + i)});
  w.hello(h);
  tc_message tc;
  tc.own = true;
  tc.tc_originator = w.n.main_address;
  tc.tc_hopcount = 16;
  for (int i = 0; i < 200; ++i) tc.tc_mprsaddr.push_front({htonl(0x0a020000u + i)});
  for (int i = 0; i < 60; ++i) tc.tc_gwinfo.push_front({w.n.main_address, htonl(0xc0a80000u + (i << 8)), ip("255.255.255.0")});
  w.tc(tc);
  w.flush();
  route_response_list routes;
  for (int i = 0; i < 200; ++i) routes.push_front({htonl(0x0a030000u + i), ip("10.0.0.2"), 2});
  // The reply goes straight to its requester, without a flush, and has to respect the same limit
  // as the broadcast messages.
  send_reply(w.n, sa("10.0.0.9", 4000), nullptr, &routes, ROUTE_REQUEST);

  // Guards the loop below, whose checks would hold trivially if records were lost and few
  // datagrams or none were sent.
  ASSERT_GT(w.sys.sent.size(), 8u);
  // Starting at 0 requires the first counter to be above 0. Broadcasts and the reply share one
  // rising counter; if it repeated, receivers would drop the second datagram as a replay.
  uint64_t last = 0;
  for (const sim_datagram& d : w.sys.sent) {
    EXPECT_LE(d.bytes.size(), static_cast<size_t>(MAX_SENT_PACKET));
    test::heap_bytes hb(d.bytes);
    integrity_block b;
    ASSERT_EQ(integrity_verify(hb.data.get(), d.bytes.size(), w.ring, w.n.main_address, b), integrity_check::ok);
    EXPECT_GT(b.counter, last);
    last = b.counter;
  }
  EXPECT_EQ(w.n.traffic.sent_bytes, [&] {
    uint64_t s = 0;
    for (const sim_datagram& d : w.sys.sent) s += d.bytes.size();
    return s;
  }()) << "the block is counted as sent";
}

TEST(integrity_node, NothingUnsignedForgedOrReplayedReachesATable) {
  const std::vector<uint8_t> hello = test::datagram_of(
      {test::hello_message_bytes({{SYM_NEIGHBOR, ip("10.0.0.1")}, {SYM_NEIGHBOR, ip("10.0.0.40")}})});
  const key_ring foreign = ring_of("2 " + HEX_A);  // a known id, not our key
  // Lends its ring for signing and receives nothing, so its state plays no part.
  keyed_node ref;
  const std::vector<uint8_t> good = signed_copy(hello, ref.ring, keyed_node::NEIGHBOR, 500);

  struct input_case {
    const char* what;
    std::vector<std::vector<uint8_t>> datagrams;
    const char* from;
    bool learned;  // 10.0.0.40 became a two-hop neighbor
    // Points at the drop counter that must rise, one per reason for refusal; null for the row that
    // is accepted.
    uint64_t drop_counters::*counter;
  };
  using drops = drop_counters;
  const std::vector<input_case> cases = {
      {"signed", {good}, keyed_node::NEIGHBOR, true, nullptr},
      {"unsigned", {hello}, keyed_node::NEIGHBOR, false, &drops::integrity_missing},
      {"other key", {signed_copy(hello, foreign, keyed_node::NEIGHBOR, 1)}, keyed_node::NEIGHBOR, false,
       &drops::integrity_bad},
      {"unknown key", {signed_copy(hello, ring_of("9 " + HEX_B), keyed_node::NEIGHBOR, 1)}, keyed_node::NEIGHBOR,
       false, &drops::integrity_unknown_key},
      {"another host's datagram", {good}, "10.0.0.3", false, &drops::integrity_bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With a new node per case the drop counters start at 0 and no counter has been seen, so good
    // can be used in several rows without being taken for a replay.
    keyed_node w;
    for (const auto& d : c.datagrams) w.input(c.from, d);
    EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(w.n, ip("10.0.0.40")) != nullptr, c.learned);
    if (c.counter) {
      EXPECT_EQ(w.n.drops.*c.counter, 1u);
    }
  }

  // Replay: the same datagram again after its neighbor expired and the
  // tables forgot it.
  keyed_node w;
  w.input(keyed_node::NEIGHBOR, good);
  ASSERT_NE(olsr_lookup_two_hop_neighbor_table(w.n, ip("10.0.0.40")), nullptr);
  const size_t entries = w.n.two_hop_neighbor_table.size();
  // The bytes and the MAC are still right this time; counter 500, already used by this sender, is
  // the only reason to refuse them.
  w.input(keyed_node::NEIGHBOR, good);
  EXPECT_EQ(w.n.drops.integrity_replayed, 1u);
  EXPECT_EQ(w.n.two_hop_neighbor_table.size(), entries);
}

TEST(integrity_node, ForwardedTcIsSignedByTheForwarder) {
  keyed_node w;
  test::tc_fields f;
  f.originator = ip("10.0.0.9");
  f.seq = 77;
  f.selectors = {ip("10.0.0.2")};
  w.input(keyed_node::NEIGHBOR, signed_copy(test::datagram_of({test::tc_message_bytes(f)}), w.ring,
                                            keyed_node::NEIGHBOR, 10));
  // The TC leaves while the input is being handled; the test does not flush.
  ASSERT_EQ(w.sys.sent.size(), 1u) << "forwarded";
  const std::vector<uint8_t>& out = w.sys.sent[0].bytes;
  EXPECT_EQ(out[PACKET_HEADER_SIZE + off::type], TC_MSG);
  EXPECT_EQ(get16(out.data() + PACKET_HEADER_SIZE + off::tc_seq), 77);
  EXPECT_EQ(check(out, w.ring, "10.0.0.1"), integrity_check::ok) << "in the forwarder's name";
  EXPECT_EQ(check(out, w.ring, keyed_node::NEIGHBOR), integrity_check::bad_mac);
}

TEST(integrity_node, StateChangesFromOtherHostsNeedABlockWhatever_c_Says) {
  struct control_case {
    const char* what;
    const char* from;
    arrival_kind arrival;
    bool sign;
    bool accepted;
  } cases[] = {
      {"this host, unsigned", "127.0.0.1", arrival_kind::loopback, false, true},
      {"a -c host, unsigned", "10.0.0.7", arrival_kind::mesh, false, false},
      {"a -c host, signed", "10.0.0.7", arrival_kind::mesh, true, true},
      {"another host, signed", "10.0.0.8", arrival_kind::mesh, true, true},
      {"another host, unsigned", "10.0.0.8", arrival_kind::mesh, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    keyed_node w;
    w.n.control_hosts = {ip("10.0.0.7")};
    // TRACE ON "kt" with its zero byte, TRACE OFF, UPDATE NEIGHBORHOOD add.
    std::vector<uint8_t> on = test::datagram_of({{TRACE_ON_MSG, 0, 0, 7, 'k', 't', 0}});
    std::vector<uint8_t> off = test::datagram_of({{TRACE_OFF_MSG, 0, 0, 4}});
    std::vector<uint8_t> allow =
        test::datagram_of({{UPDATE_NEIGHBORHOOD_MSG, 0, 0, 16, 0, 0, 0, 0, NEIGHBORHOOD_ADD, 0, 0, 8, 10, 0, 0, 50}});
    // The three messages share a sender and so a replay window; with one counter for all, the
    // second and third would be dropped.
    if (c.sign) {
      on = signed_copy(on, w.ring, c.from, 1);
      off = signed_copy(off, w.ring, c.from, 2);
      allow = signed_copy(allow, w.ring, c.from, 3);
    }
    // Port 900 is below 1024, so the port rule is met in every row and the block decides.
    w.input(c.from, on, c.arrival, 900);
    EXPECT_EQ(w.n.trace.open, c.accepted);
    w.input(c.from, off, c.arrival, 900);
    // In the refused rows the trace was never opened, so this tells something only about the
    // accepted ones.
    EXPECT_FALSE(w.n.trace.open);
    w.input(c.from, allow, c.arrival, 900);
    EXPECT_EQ(!w.n.allowed_neighbors.empty(), c.accepted);
    if (c.sign) {
      // The same signed message again is a replay.
      w.input(c.from, allow, c.arrival, 900);
      // Exactly one drop: the first three messages passed, and only the repeated counter 3 was
      // refused.
      EXPECT_EQ(w.n.drops.integrity_replayed, 1u);
    }
  }
}

TEST(integrity_node, PacketDumpNamesTheBlockWithoutItsMac) {
  keyed_node w;
  trace_to_stderr(w.n);
  for (int i = 0; i < 4; ++i) trace_next_level(w.n);
  // Throws away what switching the trace on has printed, so that the text taken later is the
  // packet dump alone.
  w.n.err.take();
  const std::vector<uint8_t> d = signed_copy(a_hello(), w.ring, keyed_node::NEIGHBOR, 9);
  trace_dump_packet(w.n, "from", sa(keyed_node::NEIGHBOR, OLSR_PORT), d.data(), static_cast<int>(d.size()));
  const std::string dump = w.n.err.take();
  EXPECT_NE(dump.find("HELLO MSG from 10.0.0.2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("INTEGRITY BLOCK from 10.0.0.2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Key id:  2 "), std::string::npos) << dump;
  // The block has to be known to the dump as a message type of its own and not reported as a bad
  // one.
  EXPECT_EQ(dump.find("Bad packet type"), std::string::npos) << dump;
}

}  // namespace
}  // namespace kelp
