// A host on the link that speaks the protocol, without a key: a TC forged
// in an originator's name far ahead of its sequence number, a flood of TCs
// from one neighbor, and spoofed HELLOs that fill the neighbor table. What
// each still costs the mesh is printed as a figure.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "support/messages.hpp"
#include "support/sim_world.hpp"
#include "wire/format.hpp"

namespace kelp::test {
namespace {

uint32_t spoofed(uint32_t i) { return htonl(0x0a000064u + i % 150); }  // 10.0.0.100 ... 249

// A line 0 - 1 - 2 - ... converged; node 1 is the one attacked.
void start_line(sim_world& w) {
  for (size_t i = 0; i + 1 < w.size(); ++i) w.link(i, i + 1);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
}

// Forged as if node 2 passed on a TC of node 3 whose mssn lies half the
// space ahead and which lists no selector: node 1 loses its route to node 4
// until node 3's own next TC, which now takes its place back at once.
TEST(sim_forgery, AFarAheadMssnHoldsOnlyUntilTheOriginatorsNextTc) {
  sim_world w(5);
  start_line(w);
  const uint16_t forged = static_cast<uint16_t>(w.n(3).mssn + 32767);
  w.inject(1, w.address(2), 698, datagram_of({tc_message_bytes({w.address(3), 60000, forged, 16, {}, {}})}));
  uint64_t missing_ms = 0;
  for (int step = 0; step < 300; ++step) {  // 30 s
    w.run_for(100);
    if (!w.table_routes(1).count(w.address(4))) missing_ms += 100;
  }
  std::printf("figure: forged far-ahead mssn: node 1 without its route behind the originator for %llu ms\n",
              static_cast<unsigned long long>(missing_ms));
  EXPECT_GT(missing_ms, 0u) << "the forgery is taken: only a key could refuse it";
  EXPECT_LE(missing_ms, 7000u) << "one TC interval of the originator";
  EXPECT_EQ(w.route_errors(), "");
}

// One neighbor sends 1000 forged TCs a second for 10 s, each from a new
// originator. It fills its share of the duplicate table and no more: the
// TCs of the real mesh still come in through the other neighbor.
TEST(sim_forgery, ATcFloodFromOneNeighborLeavesTheOthersTheirShare) {
  sim_world w(6);
  w.n(1).limits.caps.duplicates = 2000;  // filled in 2 s, as 65 536 would be at 30 000 a second
  start_line(w);
  size_t worst = SIZE_MAX;
  for (uint32_t ms = 0; ms < 10000; ++ms) {
    tc_fields tc{spoofed(ms), static_cast<uint16_t>(ms), 1, 16, {}, {}};
    w.inject(1, w.address(0), 698, datagram_of({tc_message_bytes(tc)}));
    w.run_for(1);
    if (ms % 500 == 499) {
      size_t far = 0;
      for (const auto& [dst, r] : w.table_routes(1)) far += r.hops > 2;
      worst = std::min(worst, far);
    }
  }
  std::printf(
      "figure: 10 000 forged TCs from one neighbor: node 1 kept at least %zu of its 2 routes beyond two "
      "hops; %llu refused over the neighbor's share\n",
      worst, static_cast<unsigned long long>(w.n(1).drops.at_cap));
  EXPECT_EQ(worst, 2u);
  EXPECT_EQ(w.n(1).duplicate_table.size(),
            2000u / 2 + w.n(1).shares.count(w.address(2), share_kind::duplicates));
  EXPECT_EQ(w.route_errors(size_t{1}), "");
}

// 525 spoofed HELLOs a second fill the neighbor table; a real new node that
// comes meanwhile is accepted within its first HELLOs, since the spoofed
// entries never became symmetric.
TEST(sim_forgery, ARealNewNeighborIsTakenDuringASpoofedHelloFlood) {
  sim_world w(4);
  w.n(1).limits.caps.neighbors = 64;
  w.link(0, 1);
  w.link(1, 2);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  uint64_t joined_after_ms = 0;
  for (uint32_t k = 0; k < 5250; ++k) {  // 10 s
    w.inject(1, spoofed(k), 698, datagram_of({hello_message_bytes({})}));
    w.run_for(2);
    if (k == 1500) w.link(1, 3);  // 3 s into the flood
    if (k > 1500 && !joined_after_ms && is_symmetric(w.status_of(1, 3))) joined_after_ms = (k - 1500) * 2;
  }
  std::printf(
      "figure: spoofed HELLO flood: the real new neighbor symmetric after %llu ms (neighbor table %zu of "
      "%zu)\n",
      static_cast<unsigned long long>(joined_after_ms), w.n(1).neighbor_table.size(),
      w.n(1).limits.caps.neighbors);
  EXPECT_GT(joined_after_ms, 0u);
  EXPECT_LE(joined_after_ms, 4500u) << "two HELLO intervals and a tick";
  EXPECT_TRUE(is_symmetric(w.status_of(1, 0)) && is_symmetric(w.status_of(1, 2)));
}

}  // namespace
}  // namespace kelp::test
