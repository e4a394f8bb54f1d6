// A mesh deeper than the TC hop limit: the harness says so instead of
// waiting in vain, and with the limit raised on every daemon a ping
// crosses the whole chain.
#include <gtest/gtest.h>

#include <string>

#include "netns/mesh_harness.hpp"

namespace kelp {
namespace {

using test::mesh;

TEST(mesh_hop_limit, ChainOfThirtyNeedsTheLimitRaised) {
  std::string why = test::mesh_skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string beyond =
      "the diameter, 29 hops, exceeds the hop limit: with --hops 16 routes reach 17 hops, so distant nodes "
      "get no "
      "route; use --hops 28 or more";
  {
    mesh deep;
    auto up = deep.up("chain:30", {}, 90, false);
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_NE(up.output.find(beyond), std::string::npos) << up.output;
    auto wait = deep.run("wait", {"--timeout", "60"});
    EXPECT_EQ(wait.status, 1) << wait.output;
    EXPECT_NE(wait.output.find("cannot converge: " + beyond), std::string::npos) << wait.output;
  }

  mesh m;
  auto up = m.up("chain:30", {"--hops", "32"}, 120);
  ASSERT_EQ(up.status, 0) << up.output;
  std::printf("%s", up.output.c_str());
  EXPECT_EQ(up.output.find("exceeds the hop limit"), std::string::npos) << up.output;
  auto ping = m.run("ping", {"1", "30"});
  ASSERT_EQ(ping.status, 0) << ping.output;
  // 28 routers on the way each take one from the TTL of 64.
  EXPECT_NE(ping.output.find("ttl=36"), std::string::npos) << ping.output;
}

}  // namespace
}  // namespace kelp
