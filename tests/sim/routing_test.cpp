// Routes of simulated meshes against breadth-first truth: convergence, a
// node that falls silent, a cut link, a large random mesh, gateways.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "support/sim_world.hpp"

namespace kelp::test {
namespace {

// Hold times: a neighbor 6 s plus up to two ticks to be found lost and
// deleted, a topology entry 16 s; 30 s covers both with room to spare.
constexpr uint64_t HOLD_MS = 30000;

TEST(sim_routing, ChainOfFiveMatchesBfsInTableAndKernel) {
  sim_world w(5);
  w.apply(chain(5));
  ASSERT_TRUE(w.start());
  std::optional<uint64_t> took = w.run_until_converged(60000);
  ASSERT_TRUE(took) << w.route_errors();
  w.run_for(20000);  // and it stays so
  EXPECT_EQ(w.route_errors(true), "");
  // The far end: every route goes through its one neighbor.
  route_map k = w.kernel_routes(0);
  ASSERT_EQ(k.size(), 4u);
  for (size_t j = 1; j < 5; ++j) {
    EXPECT_EQ(k[w.address(j)].next_hop, w.address(1));
    EXPECT_EQ(k[w.address(j)].hops, static_cast<int>(j));
  }
  // A neighbor's route is on-link: installed with the node's own address.
  EXPECT_EQ((w.sys(0).routes[{w.address(1), 0xffffffffu}].gw), w.address(0));
}

TEST(sim_routing, RoutesThroughASilentNodeLeaveWithinTheHoldTimes) {
  sim_world w(5);
  w.apply(chain(5));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  w.silence(2);
  w.run_for(HOLD_MS);
  EXPECT_EQ(w.route_errors(), "");
  for (size_t i : {0u, 1u, 3u, 4u}) {
    for (const auto& [dst, r] : w.kernel_routes(i)) {
      EXPECT_NE(dst, w.address(2)) << w.name(w.address(i));
      EXPECT_NE(r.next_hop, w.address(2)) << w.name(w.address(i));
    }
    EXPECT_EQ(w.kernel_routes(i).size(), 1u) << w.name(w.address(i));
  }
}

TEST(sim_routing, RingReroutesAfterALinkCut) {
  sim_world w(6);
  w.apply(ring(6));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  // Before the cut 0 reaches 1 directly; after it, the long way round.
  EXPECT_EQ(w.kernel_routes(0)[w.address(1)].next_hop, w.address(1));
  w.unlink(0, 1);
  std::optional<uint64_t> took = w.run_until_converged(HOLD_MS);
  ASSERT_TRUE(took) << w.route_errors();
  std::printf("ring of 6 rerouted %.1f s after the cut\n", *took / 1000.0);
  EXPECT_EQ(w.kernel_routes(0)[w.address(1)].next_hop, w.address(5));
  EXPECT_EQ(w.kernel_routes(1)[w.address(0)].next_hop, w.address(2));
  w.run_for(HOLD_MS);  // and nothing stale comes back
  EXPECT_EQ(w.route_errors(), "");

  // The link returns: a lost neighbor needs two HELLOs to be symmetric again.
  w.link(0, 1);
  ASSERT_TRUE(w.run_until_converged(HOLD_MS)) << w.route_errors();
  EXPECT_EQ(w.kernel_routes(0)[w.address(1)].next_hop, w.address(1));
}

TEST(sim_routing, TopologiesWithTiesConvergeToBfs) {
  graph star(7);
  for (size_t i = 1; i < 7; ++i) star.add_edge(0, i);
  struct topology {
    const char* name;
    graph g;
  };
  for (const topology& t :
       {topology{"ring of 7", ring(7)}, topology{"4x4 grid", grid(4, 4)}, topology{"star of 7", star}}) {
    SCOPED_TRACE(t.name);
    sim_world w(t.g.size());
    w.apply(t.g);
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
    w.run_for(20000);
    EXPECT_EQ(w.route_errors(), "");
  }
}

TEST(sim_routing, HundredNodeRandomMeshConverges) {
  graph g = random_geometric_connected(100, 0.17, 2026);
  ASSERT_TRUE(g.connected());
  sim_world w(100);
  w.apply(g);
  ASSERT_TRUE(w.start());
  std::optional<uint64_t> took = w.run_until_converged(120000);
  ASSERT_TRUE(took) << w.route_errors();
  std::printf("100-node mesh (%zu links, diameter %d) converged %.1f s after the last start\n",
              g.edges().size(), shortest_paths(g).diameter(), *took / 1000.0);
  RecordProperty("convergence_ms", std::to_string(*took));
  w.run_for(20000);
  EXPECT_EQ(w.route_errors(), "");

  // Every two-hop neighbor is covered by an MPR, and every MPR knows it was
  // chosen.
  shortest_paths sp(g);
  for (size_t i = 0; i < w.size(); ++i) {
    for (size_t k = 0; k < w.size(); ++k) {
      if (sp.hops(i, k) != 2) continue;
      bool covered = false;
      for (size_t j : g.neighbors(i))
        covered = covered || (g.has_edge(j, k) && w.status_of(i, j) == MPR_NEIGHBOR);
      EXPECT_TRUE(covered) << w.name(w.address(i)) << " has no MPR towards " << w.name(w.address(k));
    }
    for (size_t j : g.neighbors(i))
      EXPECT_EQ(w.status_of(i, j) == MPR_NEIGHBOR, w.is_mpr_selector(j, i))
          << w.name(w.address(i)) << " and " << w.name(w.address(j));
  }
}

// A chain of four whose first node announces 192.168.5.0/24, run until the
// routes converge and the announcement has travelled.
class sim_gateway_chain : public testing::Test {
 protected:
  void SetUp() override {
    w.apply(chain(4));
    w.write_file(0, "gw.txt", "1\n192.168.5.0 255.255.255.0\n");
    w.at(0).options = {"-g", "gw.txt"};
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
    w.run_for(12000);  // a TC round or two for the announcement to travel
  }
  sim_world w{4};
  const std::pair<uint32_t, uint32_t> net{inet_addr("192.168.5.0"), inet_addr("255.255.255.0")};
};

TEST_F(sim_gateway_chain, AttachedNetworkReachesFarNodesWithGatewayMetric) {
  EXPECT_EQ(w.sys(0).routes.count(net), 0u) << "the gateway itself installs no route to its network";
  for (size_t i = 1; i < 4; ++i) {
    auto it = w.sys(i).routes.find(net);
    ASSERT_NE(it, w.sys(i).routes.end()) << w.name(w.address(i));
    EXPECT_EQ(it->second.gw, w.address(i - 1)) << w.name(w.address(i));
    EXPECT_EQ(it->second.metric, static_cast<int>(i) + 1) << w.name(w.address(i));
    EXPECT_EQ(it->second.dev, "sim0");
  }
  EXPECT_EQ(w.route_errors(true), "");
}

TEST_F(sim_gateway_chain, AttachedNetworkRouteLeavesWhenItsGatewayGoes) {
  ASSERT_EQ(w.sys(3).routes.count(net), 1u);
  w.silence(0);
  // The gateway's own announcements stop; the attached-network hold time is
  // 48 s, after which nothing may point at the dead gateway.
  w.run_for(48000 + HOLD_MS);
  EXPECT_EQ(w.route_errors(), "");
  for (size_t i = 1; i < 4; ++i)
    EXPECT_EQ(w.sys(i).routes.count(net), 0u)
        << w.name(w.address(i)) << " keeps a route to a gone gateway (" << w.n(i).attached_gw_list.size()
        << " learned networks still held)";
}

}  // namespace
}  // namespace kelp::test
