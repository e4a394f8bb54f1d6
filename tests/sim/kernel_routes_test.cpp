// Kernel routes of simulated meshes: attached networks that follow what their
// gateways announce, one route per network through the nearest gateway, no
// calls while nothing changes, fixed neighbors routed at start-up, failed
// calls retried, and kernel metrics that follow the hop count.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "support/sim_world.hpp"

namespace kelp::test {
namespace {

using prefix = std::pair<uint32_t, uint32_t>;
const prefix NET_A{inet_addr("192.168.5.0"), inet_addr("255.255.255.0")};
const prefix NET_B{inet_addr("192.168.6.0"), inet_addr("255.255.255.0")};
constexpr uint64_t TC_INTERVAL_MS = 6000;
constexpr uint64_t TICK_MS = 2000;
constexpr uint64_t GATEWAY_HOLD_MS = 48000;

// Runs the world in steps until done() holds; the time it took, or nothing.
std::optional<uint64_t> run_until(sim_world& w, uint64_t timeout_ms, const std::function<bool()>& done,
                                  uint64_t step_ms = 100) {
  const uint64_t start = w.now();
  for (;;) {
    if (done()) return w.now() - start;
    if (w.now() - start >= timeout_ms) return std::nullopt;
    w.run_for(step_ms);
  }
}

// Running nodes other than skip whose kernel holds a route for p.
size_t nodes_routing(sim_world& w, const prefix& p, size_t skip) {
  size_t k = 0;
  for (size_t i = 0; i < w.size(); ++i) k += i != skip && w.sys(i).routes.count(p);
  return k;
}

void announce(sim_world& w, size_t gateway, const prefix& p) {
  w.n(gateway).local_gateways.clear();
  w.n(gateway).local_gateways.push_front({w.address(gateway), p.first, p.second});
}

TEST(sim_kernel_routes, GatewayThatChangesItsNetworkIsFollowedOnEveryNode) {
  sim_world w(25);
  w.apply(grid(5, 5));
  w.write_file(0, "gw.txt", "1\n192.168.5.0 255.255.255.0\n");
  w.at(0).options = {"-g", "gw.txt"};
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  ASSERT_TRUE(run_until(w, 2 * TC_INTERVAL_MS, [&] { return nodes_routing(w, NET_A, 0) == 24; }));

  // The gateway now announces another network, as after a restart with
  // another gateway file.
  announce(w, 0, NET_B);
  std::optional<uint64_t> learned =
      run_until(w, GATEWAY_HOLD_MS, [&] { return nodes_routing(w, NET_B, 0) == 24; });
  ASSERT_TRUE(learned) << nodes_routing(w, NET_B, 0) << " nodes route the new network";
  std::printf("new network routed on all 24 nodes %.1f s after the change\n", *learned / 1000.0);
  EXPECT_LE(*learned, TC_INTERVAL_MS + 1000);

  // Its last announcement was at most a TC interval before the change.
  std::optional<uint64_t> gone =
      run_until(w, GATEWAY_HOLD_MS + 2 * TC_INTERVAL_MS, [&] { return nodes_routing(w, NET_A, 0) == 0; });
  ASSERT_TRUE(gone) << nodes_routing(w, NET_A, 0) << " nodes still route the old network";
  std::printf("old network gone from all nodes %.1f s after the change\n", (*learned + *gone) / 1000.0);
  EXPECT_LE(*learned + *gone, GATEWAY_HOLD_MS + TICK_MS);
  EXPECT_GE(*learned + *gone, GATEWAY_HOLD_MS - TC_INTERVAL_MS) << "dropped before its hold time";
  EXPECT_EQ(nodes_routing(w, NET_B, 0), 24u);
  EXPECT_EQ(w.route_errors(), "");
}

TEST(sim_kernel_routes, NearerGatewayIsInstalledAndTheOtherTakesOverWhenItGoes) {
  // Both ends of a chain of five announce the same network.
  sim_world w(5);
  w.apply(chain(5));
  for (size_t g : {0u, 4u}) {
    w.write_file(g, "gw.txt", "1\n192.168.5.0 255.255.255.0\n");
    w.at(g).options = {"-g", "gw.txt"};
  }
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  ASSERT_TRUE(run_until(w, 2 * TC_INTERVAL_MS, [&] { return w.sys(2).routes.count(NET_A) != 0; }));
  w.run_for(2 * TC_INTERVAL_MS);
  EXPECT_EQ(w.sys(1).routes.at(NET_A).gw, w.address(0));
  EXPECT_EQ(w.sys(1).routes.at(NET_A).metric, 2);
  EXPECT_EQ(w.sys(3).routes.at(NET_A).gw, w.address(4));
  EXPECT_EQ(w.sys(2).routes.at(NET_A).metric, 3);

  // Node 1 keeps a route all along while it moves to the far gateway.
  w.silence(0);
  bool always = true;
  std::optional<uint64_t> moved = run_until(w, 30000, [&] {
    always = always && w.sys(1).routes.count(NET_A);
    return always && w.sys(1).routes.at(NET_A).gw == w.address(2);
  });
  ASSERT_TRUE(always) << "node 1 was left without a route to the network";
  ASSERT_TRUE(moved);
  EXPECT_EQ(w.sys(1).routes.at(NET_A).metric, 4);
  ASSERT_TRUE(w.run_until_converged(30000)) << w.route_errors();
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(w.sys(i).routes.at(NET_A).gw, w.address(i + 1));
}

// A gateway restarted without its gateway file still hears the others
// re-announce its network under its address until they forget it: it must
// not route that network into the mesh (a loop).
TEST(sim_kernel_routes, FormerGatewayNeverRoutesItsOldNetwork) {
  sim_world w(4);
  w.apply(chain(4));
  w.write_file(1, "gw.txt", "1\n192.168.5.0 255.255.255.0\n");
  w.at(1).options = {"-g", "gw.txt"};
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  ASSERT_TRUE(run_until(w, 2 * TC_INTERVAL_MS, [&] { return nodes_routing(w, NET_A, 1) == 3; }));

  w.silence(1);
  w.at(1).options.clear();
  ASSERT_TRUE(w.restart_node(1));
  bool others_forgot = false;
  for (uint64_t t = 0; t < GATEWAY_HOLD_MS + 2 * TC_INTERVAL_MS; t += 100) {
    w.run_for(100);
    ASSERT_EQ(w.sys(1).routes.count(NET_A), 0u) << t << " ms after the restart";
    for (const attached_gw& a : w.n(1).attached_gw_list) ASSERT_NE(a.gateway, w.address(1)) << t;
    others_forgot = others_forgot || nodes_routing(w, NET_A, 1) == 0;
  }
  EXPECT_TRUE(others_forgot);
  EXPECT_EQ(w.route_errors(), "");
}

// Route calculations per node over a minute of a steady 24-node chain
// (deeper than TCs travel), with or without a gateway at node 0.
std::vector<uint64_t> steady_calculations(bool gateway) {
  sim_world w(24);
  w.apply(chain(24));
  if (gateway) {
    w.write_file(0, "gw.txt", "1\n192.168.5.0 255.255.255.0\n");
    w.at(0).options = {"-g", "gw.txt"};
  }
  EXPECT_TRUE(w.start());
  w.run_for(60000);
  std::vector<uint64_t> before;
  for (size_t i = 0; i < w.size(); ++i) before.push_back(w.n(i).route_calculations);
  w.run_for(60000);
  for (size_t i = 0; i < w.size(); ++i) before[i] = w.n(i).route_calculations - before[i];
  return before;
}

// Nodes beyond the gateway's reach hear its network re-announced on every
// TC and can never learn it: that alone must not cost a calculation.
TEST(sim_kernel_routes, UnreachableGatewayCostsNoRouteCalculations) {
  const std::vector<uint64_t> without = steady_calculations(false);
  const std::vector<uint64_t> with = steady_calculations(true);
  EXPECT_EQ(with, without);
  EXPECT_EQ(with.back(), without.back()) << "at the far node";
}

TEST(sim_kernel_routes, SteadyMeshMakesNoKernelCalls) {
  sim_world w(16);
  w.apply(grid(4, 4));
  w.write_file(5, "gw.txt", "1\n192.168.5.0 255.255.255.0\n");
  w.at(5).options = {"-g", "gw.txt"};
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  ASSERT_TRUE(run_until(w, 2 * TC_INTERVAL_MS, [&] { return nodes_routing(w, NET_A, 5) == 15; }));
  w.run_for(TC_INTERVAL_MS);
  for (size_t i = 0; i < w.size(); ++i) w.sys(i).route_calls.clear();
  w.run_for(60000);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w.sys(i).route_calls.size(), 0u) << w.name(w.address(i));
  EXPECT_EQ(w.route_errors(), "");
}

TEST(sim_kernel_routes, FixedNeighborAndDefaultRouterAreRoutedAtStartUp) {
  sim_world w(2);
  w.write_file(0, "topology.net", "s\n10.0.0.2\nf\n10.0.0.2\ndefault\n10.0.0.2\n");
  w.at(0).options = {"-f"};
  ASSERT_TRUE(w.start_node(0));
  const auto& routes = w.sys(0).routes;
  ASSERT_EQ(routes.count({w.address(1), 0xffffffffu}), 1u);
  EXPECT_EQ(routes.at({w.address(1), 0xffffffffu}).gw, w.address(0)) << "on-link";
  ASSERT_EQ(routes.count({0, 0}), 1u);
  EXPECT_EQ(routes.at({0, 0}).gw, w.address(1));
  EXPECT_EQ(routes.at({0, 0}).metric, 1);
}

TEST(sim_kernel_routes, FailedAddsAreRetriedUntilTheKernelMatchesTheTable) {
  sim_world w(4);
  w.apply(chain(4));
  w.sys(0).fail("add_route", 2);
  w.sys(3).fail("add_route", 5);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(90000)) << w.route_errors();
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w.route_errors(i), "");
    EXPECT_TRUE(olsr_kernel_in_sync(w.n(i))) << w.name(w.address(i));
  }
}

TEST(sim_kernel_routes, KernelMetricFollowsTheHopCountThroughTopologyChanges) {
  graph g = random_geometric_connected(100, 0.17, 2026);
  sim_world w(100);
  w.apply(g);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(120000)) << w.route_errors();
  // run_until_converged compares every kernel metric with the hop count.
  std::mt19937 pick(7);
  std::vector<std::pair<size_t, size_t>> edges = g.edges();
  // Links cut one after another, then restored.
  std::vector<std::pair<size_t, size_t>> cut;
  for (int change = 0; change < 6; ++change) {
    if (change < 3) {
      cut.push_back(edges[pick() % edges.size()]);
      w.unlink(cut.back().first, cut.back().second);
    } else {
      w.link(cut[change - 3].first, cut[change - 3].second);
    }
    SCOPED_TRACE("change " + std::to_string(change));
    std::optional<uint64_t> took = w.run_until_converged(60000);
    ASSERT_TRUE(took) << w.route_errors();
  }
}

}  // namespace
}  // namespace kelp::test
