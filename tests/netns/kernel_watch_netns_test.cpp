// Real daemons in a chain A-B-C-D while the kernel changes under them: a
// 2 s link flap, a route deleted by hand next to a foreign route on the same
// prefix, an address change, kelpctl status, and a short chaos soak.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "netns/mesh_harness.hpp"

namespace kelp {
namespace {

using test::eventually;
using test::kernel_route;
using test::mesh;

constexpr int A = 1, B = 2, C = 3, D = 4;
constexpr int TICK_MS = 2000;

std::set<std::string> route_set(const mesh& m, int i) {
  std::set<std::string> out;
  for (const kernel_route& r : m.routes(i))
    out.insert(r.dst + " via " + r.gateway + " " + std::to_string(r.metric));
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class kernel_watch_netns : public test::mesh_test {};

TEST_F(kernel_watch_netns, FlapHandDeleteAndForeignRoute) {
  auto up = m.up("chain:4");
  ASSERT_EQ(up.status, 0) << up.output;
  const std::set<std::string> before = route_set(m, B);
  ASSERT_EQ(before.size(), 3u);

  // A 2 s flap: everything back within a tick of the link coming up.
  ASSERT_EQ(m.sh(B, "ip link set mesh0 down").status, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(m.routes(B).empty());  // the kernel flushed them
  ASSERT_EQ(m.sh(B, "ip link set mesh0 up").status, 0);
  EXPECT_TRUE(eventually([&] { return route_set(m, B) == before; }, TICK_MS, 50))
      << m.sh(B, "ip route").output;
  auto ping = m.run("ping", {"1", "4"});
  EXPECT_EQ(ping.status, 0) << ping.output;
  const std::string out =
      test::read_file(m.dir() + "/n2/stdout.txt") + test::read_file(m.dir() + "/n2/stderr.txt");
  EXPECT_EQ(out.find("Network is unreachable"), std::string::npos);

  // A foreign route on a prefix kelpd routes too, then kelpd's deleted by hand.
  const std::string far = mesh::address(D);
  ASSERT_EQ(m.sh(B, "ip route add " + far + " via " + mesh::address(A) + " proto static metric 50").status,
            0);
  ASSERT_EQ(m.sh(B, "ip route del " + far + " proto 0x4b").status, 0);
  EXPECT_TRUE(eventually([&] { return route_set(m, B) == before; }, TICK_MS, 50))
      << m.sh(B, "ip route").output;
  // One of kelpd's protocol that its table does not have goes.
  ASSERT_EQ(m.sh(B, "ip route add 10.99.7.7 via " + mesh::address(C) + " proto 0x4b metric 9").status, 0);
  EXPECT_TRUE(eventually([&] { return !m.route(B, "10.99.7.7"); }, TICK_MS, 50));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(trimmed(m.sh(B, "ip route show " + far + " proto static").output),
            far + " via " + mesh::address(A) + " dev mesh0 metric 50");

  auto status = m.run("kelpctl", {"2", "--json", "status"});
  ASSERT_EQ(status.status, 0) << status.output;
  for (const char* want : {"\"address\": \"10.99.0.2\"", "\"state\": \"up\"", "\"kernel_routes_in_sync\": 3",
                           "\"kernel_routes_pending\": 0", "\"kernel_routes_repaired\": 2"})
    EXPECT_NE(status.output.find(want), std::string::npos) << want << " in\n" << status.output;
}

TEST_F(kernel_watch_netns, AddressChangeReachesEveryNode) {
  auto up = m.up("chain:4");
  ASSERT_EQ(up.status, 0) << up.output;
  auto moved = m.run("readdress", {"2"});
  ASSERT_EQ(moved.status, 0) << moved.output;
  const std::string old_address = mesh::address(B);
  const std::string new_address = trimmed(m.run("addr", {"2"}).output);
  ASSERT_NE(new_address, old_address);

  // Neighbor hold time and one TC interval, a tick for the grid: every node
  // routes to the new address, none to the old (the harness's check).
  auto t0 = std::chrono::steady_clock::now();
  auto wait = m.run("wait", {"--timeout", "14"});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(wait.status, 0) << wait.output;
  std::printf("converged %.1f s after the address change\n", took);
  for (int i : {A, C, D}) EXPECT_TRUE(m.route(i, new_address)) << "node " << i;

  auto neighbors = m.run("kelpctl", {"2", "neighbors"});
  // The first line names the node, by its new address; the table lists
  // neither of its own.
  EXPECT_EQ(neighbors.output.rfind("kelpd " + new_address + " ", 0), 0u) << neighbors.output;
  const std::string table = neighbors.output.substr(neighbors.output.find('\n') + 1);
  EXPECT_EQ(table.find(new_address), std::string::npos) << neighbors.output;
  EXPECT_EQ(table.find(old_address), std::string::npos) << neighbors.output;
  auto routes = m.run("kelpctl", {"2", "routes"});
  EXPECT_EQ(routes.output.find(old_address + " "), std::string::npos) << routes.output;
  const std::string log = test::read_file(m.dir() + "/n2/kelpd_log.txt");
  EXPECT_NE(log.find("address of mesh0 changed from " + old_address + " to " + new_address),
            std::string::npos);
}

TEST_F(kernel_watch_netns, ShortChaosSoakConvergesAfterEveryHeal) {
  auto up = m.up("grid:3x3", {"--no-stdout"});
  ASSERT_EQ(up.status, 0) << up.output;
  auto chaos = m.run("chaos", {"--minutes", "1", "--seed", "7", "--timeout", "60"});
  EXPECT_EQ(chaos.status, 0) << chaos.output;
  EXPECT_NE(chaos.output.find("crashes 0; unconverged 0"), std::string::npos) << chaos.output;
  std::printf("%s", chaos.output.c_str());
}

}  // namespace
}  // namespace kelp
