// The simulated kernel's compact route table against the ordered map it
// replaced: the same contents, walk order and answers after any sequence of
// adds, replaces and deletes, through block splits and emptied blocks.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim_routes.hpp"
#include "platform/sim_yarl.hpp"

namespace kelp {
namespace {

using key = std::pair<uint32_t, uint32_t>;
using reference = std::map<key, sim_route>;

void expect_same(const sim_route_table& t, const reference& m, const std::string& where) {
  ASSERT_EQ(t.size(), m.size()) << where;
  ASSERT_EQ(t.empty(), m.empty()) << where;
  std::vector<std::pair<key, sim_route>> walked(t.begin(), t.end());
  std::vector<std::pair<key, sim_route>> expected(m.begin(), m.end());
  ASSERT_EQ(walked, expected) << where;
}

TEST(sim_route_table, RandomEditsMatchAnOrderedMap) {
  const std::string devs[] = {"sim0", "sim1", ""};
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    sim_route_table t;
    reference m;
    // Few masks and a key range a little larger than the table, so that
    // replaces, misses and deletes are all frequent.
    auto any_key = [&] {
      // The last mask has holes: kept apart from the compact entries.
      const uint32_t masks[] = {0xffffffffu, 0x00ffffffu, 0, 0x00ff00ffu};
      // Odd seeds: destinations that mostly share their first two bytes,
      // as a mesh's do; even seeds: ones that share nothing.
      const uint32_t dst = rng() % 1500;
      return key{seed % 2 && rng() % 16 ? dst << 16 | 0x000a : dst, masks[rng() % 4]};
    };
    uint32_t grown = 0;  // keys added above all others
    for (int step = 0; step < 6000; ++step) {
      const key k = any_key();
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // Metrics below 0 and above a byte are kept apart too.
          const int metric =
              rng() % 8 == 0 ? 65530 + static_cast<int>(rng() % 10) : static_cast<int>(rng() % 300) - 10;
          // Odd seeds: few next hops, as a node has.
          sim_route r{static_cast<uint32_t>(seed % 2 ? rng() % 8 : rng()), metric, devs[rng() % 3]};
          t.set(k, r);
          m[k] = r;
          break;
        }
        case 4:
          ASSERT_EQ(t.erase(k), m.erase(k)) << where;
          break;
        case 5: {
          // Erase by iterator from a walk, as a caller removing what it finds.
          auto it = t.find(k);
          auto mit = m.find(k);
          ASSERT_EQ(it == t.end(), mit == m.end()) << where;
          if (it == t.end()) break;
          auto next = t.erase(it);
          auto mnext = m.erase(mit);
          ASSERT_EQ(next == t.end(), mnext == m.end()) << where;
          if (next != t.end()) {
            EXPECT_EQ(next->first, mnext->first) << where;
          }
          break;
        }
        case 6: {
          // Indexing a missing key makes a default route, as a map does.
          const uint32_t gw = t[k].gw;
          EXPECT_EQ(gw, m[k].gw) << where;
          break;
        }
        case 7:
          t[k] = {7, 7, "sim0"};
          m[k] = {7, 7, "sim0"};
          break;
        case 8: {
          ASSERT_EQ(t.count(k), m.count(k)) << where;
          if (m.count(k)) {
            EXPECT_EQ(t.at(k), m.at(k)) << where;
          } else {
            EXPECT_THROW(t.at(k), std::out_of_range) << where;
          }
          break;
        }
        case 9:
          // Keys above all others, one after another, fill new blocks.
          for (int i = 0; i < 40; ++i, ++grown) {
            const key up{seed % 2 ? (1500 + grown) << 16 | 0x000a : 2000 + grown, 0xffffffffu};
            t.set(up, {1, 1, "sim0"});
            m[up] = {1, 1, "sim0"};
          }
          break;
      }
      if (step % 500 == 0) expect_same(t, m, where);
    }
    expect_same(t, m, "seed " + std::to_string(seed) + " end");
    // Emptied by iterator erases from the front, and cleared.
    for (auto it = t.begin(); it != t.end() && t.size() > m.size() / 2;) it = t.erase(it);
    while (m.size() > t.size()) m.erase(m.begin());
    expect_same(t, m, "seed " + std::to_string(seed) + " after erasing the front half");
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.begin(), t.end());
    EXPECT_EQ(t.find({1, 0}), t.end());
  }
}

// Routes kept apart are numbered past what the compact entry's fields hold
// alone: each must still come back as itself, also once freed places are
// taken again.
TEST(sim_route_table, ManyWideRoutesKeepTheirOwnContents) {
  sim_route_table t;
  reference m;
  const uint32_t holed = 0x00ff00ffu;
  for (uint32_t i = 0; i < 140000; ++i) {
    const sim_route r{i * 7 + 1, static_cast<int>(i % 1000) - 500, i % 2 ? "sim0" : "sim1"};
    t.set({i * 3, holed}, r);
    m[{i * 3, holed}] = r;
  }
  expect_same(t, m, "filled");
  for (uint32_t i = 0; i < 140000; i += 2) {
    t.erase({i * 3, holed});
    m.erase({i * 3, holed});
  }
  for (uint32_t i = 0; i < 140000; i += 4) {
    const sim_route r{i, 1000 + static_cast<int>(i % 7), "sim0"};
    t.set({i * 3 + 1, holed}, r);
    m[{i * 3 + 1, holed}] = r;
  }
  expect_same(t, m, "refilled");
}

// The notifications of a route that changes, as the real kernel sends them:
// a new next hop or metric goes in beside the old route, which is then
// deleted, so a watcher never keeps the old one; the same route again
// replaces it.
TEST(sim_route_table, ChangedRouteIsToldAsTheNewOneBesideAndTheOldOneGone) {
  struct step {
    uint32_t gw;
    int metric;
    std::vector<kernel_event> told;  // kind, removed, replaced, gw, metric
  };
  const uint32_t dst = 0x0a00000a, mask = 0xffffffff, a = 0x0200000a, b = 0x0300000a;
  auto ev = [&](bool removed, bool replaced, uint32_t gw, int metric) {
    kernel_event e;
    e.kind = kernel_event::ROUTE_CHANGED;
    e.removed = removed;
    e.replaced = replaced;
    e.dst = dst;
    e.mask = mask;
    e.gw = gw;
    e.metric = metric;
    return e;
  };
  const step steps[] = {
      {a, 2, {ev(false, false, a, 2)}},                          // first: added
      {a, 2, {ev(false, true, a, 2)}},                           // the same again
      {b, 2, {ev(false, false, b, 2), ev(true, false, a, 2)}},   // next hop
      {b, 3, {ev(false, false, b, 3), ev(true, false, b, 2)}},   // metric
      {a, 4, {ev(false, false, a, 4), ev(true, false, b, 3)}},   // both
  };
  sim_yarl sys;
  sys.add_device("sim0", "10.0.0.1", "255.0.0.0");
  int desc = -1;
  ASSERT_TRUE(sys.watch_kernel("sim0", &desc));
  for (const step& s : steps) {
    ASSERT_TRUE(sys.add_route(dst, mask, s.gw, s.metric, "sim0"));
    std::vector<kernel_event> told;
    ASSERT_TRUE(sys.read_kernel_events(&told));
    ASSERT_EQ(told.size(), s.told.size()) << "gw " << s.gw << " metric " << s.metric;
    for (size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].removed, s.told[i].removed) << i;
      EXPECT_EQ(told[i].replaced, s.told[i].replaced) << i;
      EXPECT_EQ(told[i].gw, s.told[i].gw) << i;
      EXPECT_EQ(told[i].metric, s.told[i].metric) << i;
      EXPECT_EQ(told[i].dst, dst) << i;
    }
  }
}

}  // namespace
}  // namespace kelp
