// Routes kept up to date change by change (TCs, neighbors and gateways one
// at a time, calculated after some of them) against one full calculation
// from scratch over the same inputs: the same table, the same kernel, and
// kernel calls only for what changed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "daemon/changes.hpp"
#include "daemon/node.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "routing/tc.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

using test::ip;

constexpr int NEIGHBORS = 5;
constexpr int FAR_NODES = 30;
constexpr int NETWORKS = 4;

uint32_t neighbor_address(int k) { return ip(("10.0.0." + std::to_string(k + 2)).c_str()); }
uint32_t far_address(int k) { return ip(("10.0.1." + std::to_string(k + 1)).c_str()); }

// One input, applied the same way to both nodes.
using step = std::function<void(node&)>;

// The routing fixture used as a plain node, two of them side by side.
struct routes_node : test::routing_test {
  void TestBody() override {}
  routes_node() {
    for (int k = 0; k < NEIGHBORS; ++k) {
      auto e = std::make_unique<neighbor_entry>();
      e->address = neighbor_address(k);
      e->status = ASYM_NEIGHBOR;
      e->expiry = time_add(n.now, n.neighbor_hold_time);
      n.neighbor_table.insert(std::move(e));
    }
  }
  std::map<uint32_t, std::pair<uint32_t, uint16_t>> table() const {
    std::map<uint32_t, std::pair<uint32_t, uint16_t>> m;
    n.routing_table.for_each([&](const route_entry& r) { m[r.destination()] = {r.next_hop, r.hop_count}; });
    return m;
  }
};

std::map<std::pair<uint32_t, uint32_t>, std::tuple<uint32_t, int, std::string>> kernel(const sim_yarl& sys) {
  std::map<std::pair<uint32_t, uint32_t>, std::tuple<uint32_t, int, std::string>> m;
  for (const auto& [key, r] : sys.routes) m[key] = {r.gw, r.metric, r.dev};
  return m;
}

TEST(incremental_routes, ChangeByChangeMatchesAFullCalculationFromScratch) {
  size_t changes_seen = 0, network_routes_seen = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

    routes_node live;
    std::vector<step> history;
    // What each far node and neighbor advertises, as the next TC will say.
    std::map<uint32_t, std::set<uint32_t>> advertised;
    std::map<uint32_t, uint16_t> seq;
    std::map<uint32_t, std::vector<gateway_entry>> networks;
    std::vector<bool> symmetric(NEIGHBORS, false);
    auto apply = [&](step s) {
      s(live.n);
      history.push_back(std::move(s));
    };
    auto set_neighbor = [&](int k, bool sym) {
      symmetric[k] = sym;
      apply([k, sym](node& n) {
        neighbor_entry* e = n.neighbor_table.lookup(neighbor_address(k));
        e->status = sym ? SYM_NEIGHBOR : ASYM_NEIGHBOR;
        n.neighborhood_changed = n.topology_changed = true;
      });
    };
    set_neighbor(0, true);  // TCs need a symmetric last hop

    auto send_tc = [&](uint32_t originator) {
      int lasthop = 0;
      for (int k = 0; k < NEIGHBORS; ++k)
        if (symmetric[k] && pick(2)) lasthop = k;
      if (!symmetric[lasthop]) lasthop = 0;
      tc_message m;
      m.tc_lasthop = neighbor_address(lasthop);
      m.tc_originator = originator;
      m.tc_seq = ++seq[originator];
      m.tc_mssn = m.tc_seq;
      m.tc_hopcount = 16;
      for (uint32_t a : advertised[originator]) m.tc_mprsaddr.push_front({a});
      for (const gateway_entry& g : networks[originator]) m.tc_gwinfo.push_front(g);
      apply([m](node& n) {
        tc_message copy = m;
        tc_message* forward = nullptr;
        olsr_process_received_tc(n, copy, &forward);
        if (!forward) return;
        free_tc_lists(copy);
      });
    };

    for (int op = 0; op < 150; ++op) {
      const uint32_t originator = pick(3) ? far_address(pick(FAR_NODES)) : neighbor_address(pick(NEIGHBORS));
      const uint32_t other = pick(4) ? far_address(pick(FAR_NODES)) : neighbor_address(pick(NEIGHBORS));
      switch (pick(8)) {
        case 0:
        case 1:
        case 2:  // a link appears
          if (other != originator) advertised[originator].insert(other);
          send_tc(originator);
          break;
        case 3:
        case 4: {  // a link goes
          auto& set = advertised[originator];
          if (!set.empty()) set.erase(std::next(set.begin(), pick(static_cast<int>(set.size()))));
          send_tc(originator);
          break;
        }
        case 5: {  // a gateway announces a network, or stops
          auto& list = networks[originator];
          if (!list.empty() && pick(2)) {
            list.clear();
          } else {
            const uint32_t net = ip(("192.168." + std::to_string(pick(NETWORKS)) + ".0").c_str());
            list = {{originator, net, ip("255.255.255.0")}};
          }
          send_tc(originator);
          break;
        }
        case 6: {  // a neighbor comes or goes
          const int k = 1 + pick(NEIGHBORS - 1);
          set_neighbor(k, !symmetric[k]);
          break;
        }
        case 7:
          break;  // nothing new: the calculation below must call nothing
      }
      if (pick(3) == 0) continue;  // several changes before one calculation

      const auto before = kernel(live.sys);
      const size_t calls = live.sys.route_calls.size();
      olsr_process_changes(live.n);
      const auto after = kernel(live.sys);

      routes_node fresh;
      fresh.n.defer_changes = true;
      for (const step& s : history) s(fresh.n);
      fresh.n.neighborhood_changed = fresh.n.topology_changed = true;
      olsr_process_changes(fresh.n);

      ASSERT_EQ(live.table(), fresh.table()) << "after input " << op;
      ASSERT_EQ(after, kernel(fresh.sys)) << "after input " << op;
      // A call per route that changed, none for the others.
      size_t changed = 0;
      for (const auto& [key, r] : after) changed += !before.count(key) || before.at(key) != r;
      for (const auto& [key, r] : before) changed += !after.count(key);
      EXPECT_EQ(live.sys.route_calls.size() - calls, changed) << "after input " << op;
      changes_seen += changed;
      for (const auto& [key, r] : after) network_routes_seen += key.second != 0xffffffffu;
    }
  }
  // The sequences do reach the cases: routes that change, networks routed.
  EXPECT_GT(changes_seen, 1000u);
  EXPECT_GT(network_routes_seen, 100u);
}

}  // namespace
}  // namespace kelp
