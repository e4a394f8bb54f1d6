// When the change step runs: a change of the neighborhood at once, a change
// of the topology alone within the route delay (the node wakes for it), and
// whatever waits before a reply that reports routes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "daemon/changes.hpp"
#include "daemon/timer.hpp"
#include "support/messages.hpp"
#include "support/sim_world.hpp"
#include "support/test_node.hpp"
#include "wire/format.hpp"

namespace kelp::test {
namespace {

constexpr uint16_t DAEMON_PORT = 698;

struct change_step : ::testing::Test {
  // A chain 0-1-2-3, converged; node 0 then hears, through node 1, a TC of
  // node 3 that also names a host outside the mesh.
  change_step() {
    w.apply(chain(4));
    EXPECT_TRUE(w.start());
    EXPECT_TRUE(w.run_until_converged(60000)) << w.route_errors();
    w.run_for(7);  // off any tick of node 0
  }
  void tc_naming_far_host(uint16_t seq) {
    tc_fields tc;
    tc.originator = w.address(3);
    tc.seq = seq;
    tc.mssn = 200;
    tc.selectors = {w.address(2), far_host};
    w.inject(0, w.address(1), DAEMON_PORT, datagram_of({tc_message_bytes(tc)}));
  }
  bool routes_far_host() { return w.table_routes(0).count(far_host) != 0; }

  sim_world w{4};
  const uint32_t far_host = ip("10.0.0.99");
};

TEST_F(change_step, TopologyChangeIsCalculatedWithinTheDelayAndWakesTheNode) {
  node& n = w.n(0);
  const uint64_t before = n.route_calculations;
  const uint64_t next_tick = n.next_tick;
  tc_naming_far_host(30000);
  w.run_for(2);  // delivered and read
  ASSERT_FALSE(routes_far_host());
  EXPECT_EQ(n.route_calculations, before);
  ASSERT_NE(n.route_deadline_ms, 0u);
  EXPECT_LE(n.route_deadline_ms, w.now() + n.route_delay_ms);
  EXPECT_EQ(next_wakeup_ms(n), std::min(n.route_deadline_ms, next_tick));

  // A second change before the deadline joins the same calculation.
  tc_naming_far_host(30001);
  w.run_for(2);
  EXPECT_EQ(n.route_calculations, before);

  w.run_until(n.route_deadline_ms);
  EXPECT_TRUE(routes_far_host());
  EXPECT_EQ(n.route_calculations, before + 1);
  EXPECT_EQ(n.route_deadline_ms, 0u);
  EXPECT_EQ(w.kernel_routes(0).at(far_host).hops, 4);
}

TEST_F(change_step, RouteRequestGetsTheRoutesOfTheWaitingCalculation) {
  auto ask = [&] {
    w.inject(0, w.address(0), 40000, datagram_of({{ROUTE_REQUEST, 0, 0, 4}}), sim_yarl::SIM_LOOPBACK_INDEX);
    const size_t replies = w.outside.size();
    w.run_for(2);
    EXPECT_EQ(w.outside.size(), replies + 1);
    return w.outside.empty() ? 0 : w.outside.back().bytes.size();
  };
  const size_t before = ask();
  tc_naming_far_host(30000);
  w.run_for(2);
  ASSERT_FALSE(routes_far_host());
  EXPECT_EQ(ask(), before + 12);  // one more route of 12 bytes
  EXPECT_TRUE(routes_far_host());
  EXPECT_EQ(w.n(0).route_deadline_ms, 0u);
}

TEST_F(change_step, NeighborhoodChangeIsCalculatedAtOnce) {
  node& n = w.n(0);
  const uint64_t before = n.route_calculations;
  // A HELLO of a new node that lists node 0 as symmetric: a new symmetric
  // neighbor, routed in the same pass.
  const uint32_t newcomer = ip("10.0.0.50");
  w.inject(0, newcomer, DAEMON_PORT, datagram_of({hello_message_bytes({{SYM_NEIGHBOR, w.address(0)}})}));
  w.run_for(2);
  EXPECT_EQ(n.route_calculations, before + 1);
  EXPECT_EQ(n.route_deadline_ms, 0u);
  EXPECT_EQ(w.table_routes(0).count(newcomer), 1u);
}

}  // namespace
}  // namespace kelp::test
