// The TC hop limit on a mesh deeper than it: routes reach exactly as far as
// the limit lets TCs travel, and they stay put. Deliveries jitter so that
// copies of a flood do not arrive in path-length order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_world.hpp"

namespace kelp::test {
namespace {

// A TC travels `limit` hops and names its originator's MPR selectors, one
// hop further.
int route_reach(int limit) { return limit + 1; }

// A 15x15 grid (diameter 28) converges in about 12 s; two snapshots of
// every table 20 s apart, taken after the topology hold time has passed.
void expect_steady_grid(int limit) {
  const graph g = grid(15, 15);
  {
    sim_world_options o;
    o.delivery_jitter_ms = 5;
    o.seed = 7;
    if (limit != 16) o.options = {"-H", std::to_string(limit)};
    sim_world w(g.size(), o);
    w.apply(g);
    ASSERT_TRUE(w.start());
    w.run_for(30000);

    std::vector<route_map> before;
    for (size_t i = 0; i < w.size(); ++i) before.push_back(w.table_routes(i));
    w.run_for(20000);
    size_t changed = 0;
    for (size_t i = 0; i < w.size(); ++i) changed += w.table_routes(i) != before[i];
    EXPECT_EQ(changed, 0u) << "tables that differ 20 s apart";

    // Every node within reach has its shortest route, none beyond.
    const shortest_paths sp(g);
    size_t missing = 0, beyond = 0;
    for (size_t i = 0; i < w.size(); ++i) {
      const route_map& r = before[i];
      for (size_t j = 0; j < w.size(); ++j) {
        if (j == i) continue;
        auto it = r.find(w.address(j));
        if (sp.hops(i, j) > route_reach(limit))
          beyond += it != r.end();
        else
          missing += it == r.end() || it->second.hops != sp.hops(i, j);
      }
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(beyond, 0u);
    if (limit >= sp.diameter()) {
      EXPECT_EQ(w.route_errors(), "");
    }
  }
}

TEST(hop_limit, GridDeeperThanTheDefaultLimitKeepsEveryTableSteady) { expect_steady_grid(16); }

TEST(hop_limit, GridWithTheLimitRaisedKeepsEveryRouteSteady) { expect_steady_grid(32); }

}  // namespace
}  // namespace kelp::test
