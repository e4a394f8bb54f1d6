// A hostile datagram in a simulated mesh: a TC whose originator is a
// broadcast address must not flood further than an ordinary one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/messages.hpp"
#include "support/sim_world.hpp"
#include "wire/format.hpp"

namespace kelp::test {
namespace {

// TC messages with this originator sent by every node since the marks.
size_t copies_of(sim_world& w, const std::vector<size_t>& marks, uint32_t originator) {
  size_t k = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    const auto& sent = w.sys(i).sent;
    for (size_t s = marks[i]; s < sent.size(); ++s)
      for (const wire_message& m : messages_of(sent[s]))
        if (m.type == TC_MSG && m.bytes.size() >= 20 &&
            get_addr(m.bytes.data() + off::tc_originator) == originator)
          ++k;
  }
  return k;
}

size_t copies_after_injecting(uint32_t originator) {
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

TEST(sim_hostile, BroadcastOriginatorTcFloodsNoFurtherThanAnOrdinaryOne) {
  const size_t ordinary = copies_after_injecting(inet_addr("10.0.0.250"));
  EXPECT_GT(ordinary, 0u) << "the ordinary TC should be flooded";
  EXPECT_LE(ordinary, 64u) << "at most one copy per node";
  for (const char* bad : {"255.255.255.255", "10.0.0.255", "0.0.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(copies_after_injecting(inet_addr(bad)), 0u);
  }
}

}  // namespace
}  // namespace kelp::test
