// A hostile datagram in a simulated mesh: a TC whose originator is a
// broadcast address must not flood further than an ordinary one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "support/messages.hpp"
#include "support/sim_world.hpp"
#include "wire/format.hpp"

namespace kelp::test {
namespace {

// Hop counts of the TC messages with this originator that each node sent
// since the marks, in the order sent.
std::vector<std::vector<int>> copies_of(sim_world& w, const std::vector<size_t>& marks, uint32_t originator) {
  std::vector<std::vector<int>> by_node(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const auto& sent = w.sys(i).sent;
    for (size_t s = marks[i]; s < sent.size(); ++s)
      for (const wire_message& m : messages_of(sent[s]))
        if (m.type == TC_MSG && m.bytes.size() >= 20 &&
            get_addr(m.bytes.data() + off::tc_originator) == originator)
          by_node[i].push_back(m.bytes[off::tc_hop_count]);
  }
  return by_node;
}

std::vector<std::vector<int>> copies_after_injecting(uint32_t originator) {
  sim_world w(64);
  w.apply(grid(8, 8));
  EXPECT_TRUE(w.start());
  EXPECT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  std::vector<size_t> marks;
  for (size_t i = 0; i < w.size(); ++i) marks.push_back(w.sys(i).sent.size());
  // Into the middle of the grid, as sent by a neighbor that chose it as MPR
  // or not: whichever, the copies are counted everywhere.
  const size_t middle = 27, neighbor = 28;
  tc_fields tc{originator, 4242, 1, 16, {w.address(0)}, {}};
  for (size_t to : {middle, neighbor - 8})
    w.inject(to, w.address(neighbor), 698, datagram_of({tc_message_bytes(tc)}));
  w.run_for(3000);
  return copies_of(w, marks, originator);
}

size_t total(const std::vector<std::vector<int>>& by_node) {
  size_t k = 0;
  for (const auto& hops : by_node) k += hops.size();
  return k;
}

TEST(sim_hostile, BroadcastOriginatorTcFloodsNoFurtherThanAnOrdinaryOne) {
  const auto ordinary = copies_after_injecting(inet_addr("10.0.0.250"));
  EXPECT_GT(total(ordinary), 0u) << "the ordinary TC should be flooded";
  // A node passes a copy on again only when it came a shorter way: each
  // copy it sends carries a higher hop count than the one before, below
  // the 16 it was injected with: at most 15 copies per node, none repeated.
  for (size_t i = 0; i < ordinary.size(); ++i) {
    const std::vector<int>& hops = ordinary[i];
    for (size_t k = 0; k < hops.size(); ++k) {
      EXPECT_LT(hops[k], 16) << "node " << i;
      if (k) {
        EXPECT_GT(hops[k], hops[k - 1]) << "node " << i << " repeated a copy that came no shorter way";
      }
    }
  }
  for (const char* bad : {"255.255.255.255", "10.0.0.255", "0.0.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(total(copies_after_injecting(inet_addr(bad))), 0u);
  }
}

}  // namespace
}  // namespace kelp::test
