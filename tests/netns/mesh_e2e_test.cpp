// Real daemons in emulated meshes (scripts/mesh: namespaces on one bridge,
// radio range as nftables rules): convergence to shortest-hop routes, pings
// across several hops, rerouting around a cut link, a killed node
// forgotten, and a 25-node grid.
#include <gtest/gtest.h>

#include <string>

#include "netns/mesh_harness.hpp"

namespace kelp {
namespace {

using test::kernel_route;
using test::mesh;

class mesh_e2e : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = test::mesh_skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  mesh m;
};

TEST_F(mesh_e2e, ChainOfFiveConvergesAndAPingCrossesFourHops) {
  auto up = m.up("chain:5");
  ASSERT_EQ(up.status, 0) << up.output;
  std::printf("%s", up.output.c_str());

  kernel_route r;
  ASSERT_TRUE(m.route(1, mesh::address(5), &r));
  EXPECT_EQ(r.gateway, mesh::address(2));
  EXPECT_EQ(r.metric, 4);
  ASSERT_TRUE(m.route(1, mesh::address(2), &r));
  EXPECT_EQ(r.gateway, "") << "a neighbor is reached on-link";

  auto ping = m.run("ping", {"1", "5"});
  ASSERT_EQ(ping.status, 0) << ping.output;
  // Three routers on the way each take one from the TTL of 64.
  EXPECT_NE(ping.output.find("ttl=61"), std::string::npos) << ping.output;
}

TEST_F(mesh_e2e, RingOfSixReroutesAroundACutLinkAndHealsAgain) {
  auto up = m.up("ring:6");
  ASSERT_EQ(up.status, 0) << up.output;
  kernel_route r;
  ASSERT_TRUE(m.route(1, mesh::address(2), &r));
  EXPECT_EQ(r.gateway, "");

  ASSERT_EQ(m.run("cut", {"1", "2"}).status, 0);
  auto wait = m.run("wait", {"--timeout", "60"});
  ASSERT_EQ(wait.status, 0) << wait.output;
  // The long way round: 1-6-5-4-3-2.
  ASSERT_TRUE(m.route(1, mesh::address(2), &r));
  EXPECT_EQ(r.gateway, mesh::address(6));
  auto ping = m.run("ping", {"1", "2"});
  ASSERT_EQ(ping.status, 0) << ping.output;
  EXPECT_NE(ping.output.find("ttl=60"), std::string::npos) << ping.output;

  ASSERT_EQ(m.run("restore", {"1", "2"}).status, 0);
  wait = m.run("wait", {"--timeout", "60"});
  ASSERT_EQ(wait.status, 0) << wait.output;
  ASSERT_TRUE(m.route(1, mesh::address(2), &r));
  EXPECT_EQ(r.gateway, "");
}

TEST_F(mesh_e2e, AKilledNodeVanishesFromTheOthersRoutes) {
  auto up = m.up("grid:3x3");
  ASSERT_EQ(up.status, 0) << up.output;
  ASSERT_TRUE(m.route(1, mesh::address(5)));

  ASSERT_EQ(m.run("kill", {"5"}).status, 0);
  // The harness now expects the grid without its centre: no route to 5
  // anywhere, and the corners' routes around it.
  auto wait = m.run("wait", {"--timeout", "60"});
  ASSERT_EQ(wait.status, 0) << wait.output;
  for (int i : {1, 2, 3, 4, 6, 7, 8, 9}) {
    EXPECT_FALSE(m.route(i, mesh::address(5))) << "node " << i;
    for (const auto& r : m.routes(i))
      EXPECT_NE(r.gateway, mesh::address(5)) << "node " << i << " to " << r.dst;
  }
  EXPECT_EQ(m.run("ping", {"4", "6"}).status, 0);
}

TEST_F(mesh_e2e, GridOfTwentyFiveConverges) {
  auto up = m.up("grid:5x5", {}, 120);
  ASSERT_EQ(up.status, 0) << up.output;
  std::printf("%s", up.output.c_str());
  EXPECT_EQ(m.run("ping", {"1", "25"}).status, 0);
}

}  // namespace
}  // namespace kelp
