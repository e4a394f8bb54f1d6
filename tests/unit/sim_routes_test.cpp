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
      const uint32_t masks[] = {0xffffffffu, 0x00ffffffu, 0};
      return key{rng() % 1500, masks[rng() % 3]};
    };
    for (int step = 0; step < 6000; ++step) {
      const key k = any_key();
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          sim_route r{static_cast<uint32_t>(rng()), static_cast<int>(rng() % 300) - 10, devs[rng() % 3]};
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
          for (int i = 0; i < 40; ++i) {
            const key up{2000 + static_cast<uint32_t>(step) * 40 + static_cast<uint32_t>(i), 0xffffffffu};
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

}  // namespace
}  // namespace kelp
