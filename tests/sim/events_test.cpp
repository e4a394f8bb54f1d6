// Operator events of nodes on the simulated medium: one event for each
// neighbor, MPR set and route change, none per message unless asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/address.hpp"
#include "support/sim_world.hpp"

namespace kelp::test {
namespace {

struct captured {
  std::vector<std::string> lines;
  size_t count(const std::string& text) const {
    size_t c = 0;
    for (const auto& l : lines) c += l.find(text) != std::string::npos;
    return c;
  }
  // The last line that holds text, or "".
  std::string last(const std::string& text) const {
    for (auto l = lines.rbegin(); l != lines.rend(); ++l)
      if (l->find(text) != std::string::npos) return *l;
    return "";
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// A ring 0-1-2-3-0 whose nodes' events are captured.
struct ring_world {
  explicit ring_world(const std::vector<std::string>& options = {}) : w(4, with(options)), events(4) {
    for (size_t i = 0; i < 4; ++i)
      w.n(i).events.write = [this, i](event_level l, const std::string& text) {
        events[i].lines.push_back(std::string(event_level_name(l)) + ": " + text);
      };
    w.link(0, 1);
    w.link(1, 2);
    w.link(2, 3);
    w.link(3, 0);
  }
  static sim_world_options with(const std::vector<std::string>& options) {
    sim_world_options o;
    o.options = options;
    return o;
  }
  std::string a(size_t i) const { return address_text(w.address(i)).s; }
  sim_world w;
  std::vector<captured> events;
};

TEST(sim_events, EachChangeIsOneEventAndMessagesNoneAtInfo) {
  ring_world r;
  ASSERT_TRUE(r.w.start());
  ASSERT_TRUE(r.w.run_until_converged(60000).has_value());
  r.w.run_for(20000);  // steady: nothing more to tell
  const captured& e = r.events[0];
  EXPECT_EQ(e.count("info: start: kelpd "), 1u) << e.all();
  EXPECT_EQ(e.count("neighbor " + r.a(1) + " up: symmetric"), 1u) << e.all();
  EXPECT_EQ(e.count("neighbor " + r.a(3) + " up: symmetric"), 1u) << e.all();
  EXPECT_EQ(e.count("route added: " + r.a(1) + " via " + r.a(1) + ", 1 hop"), 1u) << e.all();
  EXPECT_EQ(e.count("route added: " + r.a(2) + " via "), 1u) << e.all();
  EXPECT_GE(e.count("MPR set changed: "), 1u) << e.all();
  EXPECT_EQ(e.count(" from "), 0u) << "per-message events at info:\n" << e.all();
  const size_t steady = e.lines.size();
  r.w.run_for(30000);
  EXPECT_EQ(e.lines.size(), steady) << "a steady ring makes no events:\n" << e.all();

  // 0 loses 1: the neighbor goes, the route to 1 goes round the other way
  // (through what the topology still says meanwhile: each step is told).
  r.w.unlink(0, 1);
  r.w.run_for(20000);
  ASSERT_TRUE(r.w.route_errors().empty()) << r.w.route_errors();
  EXPECT_EQ(e.count("neighbor " + r.a(1) + " down: "), 1u) << e.all();
  EXPECT_NE(e.last(": " + r.a(1) + " ").find(r.a(1) + " via " + r.a(3) + ", 3 hops"), std::string::npos)
      << e.all();

  // And back: the route to 1 is direct again, told as one change.
  const size_t before = e.lines.size();
  r.w.link(0, 1);
  r.w.run_for(20000);
  EXPECT_EQ(e.count("neighbor " + r.a(1) + " up: symmetric"), 2u) << e.all();
  EXPECT_EQ(e.last(": " + r.a(1) + " "),
            "info: route changed: " + r.a(1) + " via " + r.a(1) + ", 1 hop (was via " + r.a(3) + ", 3 hops)")
      << e.all();
  EXPECT_LT(e.lines.size() - before, 10u) << e.all();
}

TEST(sim_events, SilencedNeighborIsLostAndItsRoutesRemoved) {
  ring_world r;
  ASSERT_TRUE(r.w.start());
  ASSERT_TRUE(r.w.run_until_converged(60000).has_value());
  r.w.silence(2);
  r.w.run_for(30000);
  for (size_t i : {1u, 3u}) {
    const captured& e = r.events[i];
    EXPECT_EQ(e.count("neighbor " + r.a(2) + " down: "), 1u) << e.all();
    EXPECT_EQ(e.last(": " + r.a(2) + " ").rfind("info: route removed: " + r.a(2), 0), 0u) << e.all();
  }
}

TEST(sim_events, DebugAddsOneEventPerMessageReceived) {
  ring_world r({"-l", "debug"});
  ASSERT_TRUE(r.w.start());
  r.w.run_for(10000);
  EXPECT_GT(r.events[0].count("debug: HELLO from " + r.a(1) + " via " + r.a(1)), 2u) << r.events[0].all();
  ring_world quiet({"-l", "warning"});
  ASSERT_TRUE(quiet.w.start());
  quiet.w.run_for(10000);
  EXPECT_TRUE(quiet.events[0].lines.empty()) << quiet.events[0].all();
}

}  // namespace
}  // namespace kelp::test
