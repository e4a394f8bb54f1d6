// Real daemons in emulated meshes (scripts/mesh: namespaces on one bridge,
// radio range as nftables rules): convergence to shortest-hop routes, pings
// across several hops, rerouting around a cut link, a killed node
// forgotten, and a 25-node grid.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>

#include "netns/mesh_harness.hpp"

namespace kelp {
namespace {

using test::kernel_route;
using test::mesh;

class mesh_e2e : public test::mesh_test {};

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

  auto cut = m.run("cut", {"1", "2"});
  ASSERT_EQ(cut.status, 0);
  EXPECT_EQ(cut.output, "mesh: link n1 - n2 cut\n");
  EXPECT_EQ(m.run("cut", {"2", "1"}).output, "mesh: link n2 - n1 was cut already\n");
  auto wait = m.run("wait", {"--timeout", "60"});
  ASSERT_EQ(wait.status, 0) << wait.output;
  // The long way round: 1-6-5-4-3-2.
  ASSERT_TRUE(m.route(1, mesh::address(2), &r));
  EXPECT_EQ(r.gateway, mesh::address(6));
  auto ping = m.run("ping", {"1", "2"});
  ASSERT_EQ(ping.status, 0) << ping.output;
  EXPECT_NE(ping.output.find("ttl=60"), std::string::npos) << ping.output;

  EXPECT_EQ(m.run("restore", {"1", "2"}).output, "mesh: link n1 - n2 restored\n");
  wait = m.run("wait", {"--timeout", "60"});
  ASSERT_EQ(wait.status, 0) << wait.output;
  ASSERT_TRUE(m.route(1, mesh::address(2), &r));
  EXPECT_EQ(r.gateway, "");
}

TEST_F(mesh_e2e, AKilledNodeVanishesFromTheOthersRoutes) {
  auto up = m.up("grid:3x3");
  ASSERT_EQ(up.status, 0) << up.output;
  ASSERT_TRUE(m.route(1, mesh::address(5)));

  auto kill = m.run("kill", {"5"});
  ASSERT_EQ(kill.status, 0);
  EXPECT_NE(kill.output.find("mesh: daemon of n5 (pid "), std::string::npos) << kill.output;
  EXPECT_NE(kill.output.find(") killed (SIGKILL)\n"), std::string::npos) << kill.output;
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

  // Killed, stopped and died are told apart.
  ASSERT_EQ(m.run("stop", {"1"}).status, 0);
  // Node i's line of "mesh status" after its namespace name.
  auto state_of = [&](int i) {
    std::istringstream in(m.run("status").output);
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(m.ns(i) + " ");
      if (at != std::string::npos) return line.substr(line.find_first_not_of(' ', at + m.ns(i).size()));
    }
    return std::string();
  };
  std::string runs = state_of(9);
  ASSERT_EQ(runs.rfind("runs ", 0), 0u) << runs;
  pid_t pid9 = std::stoi(runs.substr(5));
  ASSERT_EQ(::kill(pid9, SIGKILL), 0);  // behind the harness's back
  EXPECT_TRUE(test::eventually([&] { return state_of(9) == "died " + std::to_string(pid9); }));
  EXPECT_EQ(state_of(5), "killed (SIGKILL)");
  EXPECT_EQ(state_of(1), "stopped (SIGINT)");
}

// A prefix names everything the mesh creates, a second mesh cannot take it,
// and down removes exactly the mesh's own namespaces, not others that share
// the prefix.
TEST_F(mesh_e2e, APrefixNamesTheMeshAndDownRemovesOnlyItsOwn) {
  const std::string prefix = "kq" + std::to_string(getpid() % 100000) + "-";
  test::netns other(prefix);  // another test bed's namespace under the same prefix
  ASSERT_TRUE(other.ok()) << other.error();
  auto up = m.up("chain:2", {"--prefix", prefix});
  ASSERT_EQ(up.status, 0) << up.output;
  std::string list = test::run_argv({"ip", "netns", "list"}).output;
  for (const char* n : {"h", "n1", "n2"}) EXPECT_NE(list.find(prefix + n), std::string::npos) << list;
  EXPECT_EQ(m.ns(1), prefix + "n1");

  mesh second;
  auto clash = second.up("chain:2", {"--prefix", prefix});
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.output.find("namespace " + prefix + "h exists already"), std::string::npos) << clash.output;

  ASSERT_EQ(m.run("down").status, 0);
  list = test::run_argv({"ip", "netns", "list"}).output;
  EXPECT_EQ(list.find(prefix + "n1"), std::string::npos) << list;
  EXPECT_NE(list.find(other.name()), std::string::npos) << list;
}

TEST_F(mesh_e2e, GridOfTwentyFiveConverges) {
  auto up = m.up("grid:5x5", {}, 120);
  ASSERT_EQ(up.status, 0) << up.output;
  std::printf("%s", up.output.c_str());
  EXPECT_EQ(m.run("ping", {"1", "25"}).status, 0);
}

}  // namespace
}  // namespace kelp
