// Kernel routes of real daemons on one bridge with nftables range emulation
// (a chain A-B-C-D): multi-hop routes with their metric, routes through a
// killed node withdrawn, nothing left after SIGINT, no stale route after a
// restart, and a gateway's attached network reachable from the far end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "netns/mesh_harness.hpp"

namespace kelp {
namespace {

using test::eventually;
using test::kernel_route;
using test::mesh;

constexpr int A = 1, B = 2, C = 3, D = 4;

class routes_netns : public test::mesh_test {};

TEST_F(routes_netns, ChainRoutesFollowTheDaemonsLifecycle) {
  auto up = m.up("chain:4");
  ASSERT_EQ(up.status, 0) << up.output;

  kernel_route r;
  ASSERT_TRUE(m.route(A, mesh::address(D), &r));
  EXPECT_EQ(r.gateway, mesh::address(B));
  EXPECT_EQ(r.metric, 3);
  auto ping = m.run("ping", {"1", "4"});
  ASSERT_EQ(ping.status, 0) << ping.output;

  // B dies without a word: A must drop every route through it once B's
  // neighbor entry and topology expire.
  ASSERT_EQ(m.run("kill", {"2"}).status, 0);
  auto t0 = std::chrono::steady_clock::now();
  bool gone = eventually(
      [&] {
        for (const auto& x : m.routes(A))
          if (x.dst == mesh::address(B) || x.gateway == mesh::address(B)) return false;
        return true;
      },
      20000);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(gone) << "A still routes through B after 20 s";
  std::printf("A's routes through B gone %.1f s after SIGKILL\n", took);

  // SIGKILL left B's own routes in its kernel.
  EXPECT_FALSE(m.routes(B).empty());

  // SIGINT: A and C remove what they installed.
  ASSERT_EQ(m.run("stop", {"1"}).status, 0);
  ASSERT_EQ(m.run("stop", {"3"}).status, 0);
  EXPECT_TRUE(m.routes(A).empty());
  EXPECT_TRUE(m.routes(C).empty());

  // B restarted next to nobody it can hear (D is out of its range): its
  // stale routes must go at start-up and none may come back.
  ASSERT_EQ(m.run("start", {"2"}).status, 0);
  EXPECT_TRUE(eventually([&] { return m.routes(B).empty(); }, 3000));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(m.routes(B).empty());

  ASSERT_EQ(m.run("stop", {"2"}).status, 0);
  ASSERT_EQ(m.run("stop", {"4"}).status, 0);
  for (int i : {A, B, C, D}) {
    auto all = m.sh(i, "ip route show proto 0x4b");
    EXPECT_EQ(all.output, "") << "node " << i;
  }
}

TEST_F(routes_netns, AGatewaysAttachedNetworkIsReachableFromTheFarEnd) {
  auto up = m.up("chain:4", {"--gateway", "4=192.168.77.0/24"});
  ASSERT_EQ(up.status, 0) << up.output;

  kernel_route r;
  ASSERT_TRUE(eventually([&] { return m.route(A, "192.168.77.0/24", &r); }, 20000))
      << m.sh(A, "ip route").output;
  EXPECT_EQ(r.gateway, mesh::address(B));
  // One more than the three hops to the gateway node.
  EXPECT_EQ(r.metric, 4);
  auto ping = m.sh(A, "ping -n -c 1 -W 2 192.168.77.1");
  EXPECT_EQ(ping.status, 0) << ping.output;
}

}  // namespace
}  // namespace kelp
