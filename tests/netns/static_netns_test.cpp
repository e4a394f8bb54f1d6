// Static mode on a plain bridge: every daemon hears every other, and only
// "topology.net" (kelpd -f) makes the chain A-B-C-D. UPDATE NEIGHBORHOOD
// from kelpctl on each node's own host then changes the emulated topology.
#include <gtest/gtest.h>

#include <string>

#include "netns/mesh_harness.hpp"

namespace kelp {
namespace {

using test::eventually;
using test::kernel_route;
using test::mesh;

constexpr int A = 1, B = 2, C = 3, D = 4;

TEST(static_netns, TopologyFilesMakeAChainAndNeighborhoodUpdatesOpenAShortcut) {
  std::string why = test::mesh_skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  mesh m;
  auto up = m.up("chain:4", {"--static"});
  ASSERT_EQ(up.status, 0) << up.output;
  // No range rules: the bridge alone would let everyone hear everyone.
  EXPECT_EQ(test::read_file(m.dir() + "/range.nft"), "");

  kernel_route r;
  ASSERT_TRUE(m.route(A, mesh::address(D), &r));
  EXPECT_EQ(r.gateway, mesh::address(B));
  EXPECT_EQ(r.metric, 3);
  ASSERT_TRUE(m.route(A, mesh::address(C), &r));
  EXPECT_EQ(r.gateway, mesh::address(B));
  auto ping = m.run("ping", {"1", "4"});
  ASSERT_EQ(ping.status, 0) << ping.output;

  // Each side opens itself to the other, from its own host (loopback).
  auto a = m.run("kelpctl", {"1", "allow", mesh::address(C)});
  ASSERT_EQ(a.status, 0) << a.output;
  auto c = m.run("kelpctl", {"3", "allow", mesh::address(A)});
  ASSERT_EQ(c.status, 0) << c.output;
  EXPECT_TRUE(eventually([&] { return m.route(A, mesh::address(C), &r) && r.gateway.empty(); }, 20000))
      << "A's route to C: via '" << r.gateway << "' metric " << r.metric;
  EXPECT_EQ(r.metric, 1);
  // D is now two hops away through C or B.
  EXPECT_TRUE(eventually([&] { return m.route(A, mesh::address(D), &r) && r.metric == 2; }, 20000))
      << "metric " << r.metric;
}

}  // namespace
}  // namespace kelp
