// What the nodes put on the air: forwarded messages that wait for each
// other in the output packet, the exact datagrams of the old timing (kept as
// a golden digest), jittered ticks and scoped floods.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/sim_world.hpp"
#include "support/test_node.hpp"

namespace kelp::test {
namespace {

// FNV-1a over every datagram a node sent: when, where to, and its bytes.
struct digest {
  uint64_t hash = 1469598103934665603ull;
  uint64_t datagrams = 0, bytes = 0;
  void add(const void* p, size_t size) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t k = 0; k < size; ++k) hash = (hash ^ b[k]) * 1099511628211ull;
  }
  void add(const sim_datagram& d) {
    add(&d.sent_ms, sizeof d.sent_ms);
    add(&d.to.sin_addr.s_addr, 4);
    add(&d.to.sin_port, 2);
    uint64_t size = d.bytes.size();
    add(&size, sizeof size);
    add(d.bytes.data(), d.bytes.size());
    ++datagrams;
    bytes += d.bytes.size();
  }
};

// A 6x6 grid with a gateway, a cut and its repair: every node's datagrams,
// in order, with their send times.
std::string wire_digest(const std::vector<std::string>& options) {
  sim_world_options o;
  o.seed = 5;
  o.delivery_jitter_ms = 3;
  o.options = options;
  // Calculated at the end of every receive pass, as when the digest was
  // taken: the route depth that TC forwarding reads follows the calculation.
  o.route_delay_ms = 0;
  sim_world w(36, o);
  w.apply(grid(6, 6));
  w.write_file(0, "gw", "1\n192.168.5.0 255.255.255.0\n");
  w.at(0).options.insert(w.at(0).options.end(), {"-g", "gw"});
  EXPECT_TRUE(w.start());
  w.run_for(30000);
  w.unlink(14, 15);
  w.run_for(20000);
  w.link(14, 15);
  w.run_for(10000);
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    digest d;
    for (const sim_datagram& s : w.sys(i).sent) d.add(s);
    char line[96];
    std::snprintf(line, sizeof line, "n%zu %" PRIu64 " %" PRIu64 " %016" PRIx64 "\n", i, d.datagrams, d.bytes,
                  d.hash);
    out += line;
  }
  return out;
}

// Datagrams a node sent from a point on (an index into its record).
struct window_figures {
  size_t datagrams = 0, messages = 0, largest = 0;
  size_t hello_with_forwarded = 0;  // own HELLO and forwarded TCs together
};

window_figures figures_since(sim_world& w, const std::vector<size_t>& from) {
  window_figures f;
  for (size_t i = 0; i < w.size(); ++i)
    for (size_t k = from[i]; k < w.sys(i).sent.size(); ++k) {
      const sim_datagram& d = w.sys(i).sent[k];
      std::vector<wire_message> m = messages_of(d);
      ++f.datagrams;
      f.messages += m.size();
      f.largest = std::max(f.largest, d.bytes.size());
      bool hello = false, forwarded = false;
      for (const wire_message& x : m) {
        uint32_t originator = 0;
        if (x.type == TC_MSG && x.bytes.size() >= 20) std::memcpy(&originator, &x.bytes[16], 4);
        hello = hello || x.type == HELLO_MSG;
        forwarded = forwarded || (x.type == TC_MSG && originator != w.address(i));
      }
      f.hello_with_forwarded += hello && forwarded;
    }
  return f;
}

std::vector<size_t> sent_counts(sim_world& w) {
  std::vector<size_t> c;
  for (size_t i = 0; i < w.size(); ++i) c.push_back(w.sys(i).sent.size());
  return c;
}

TEST(sim_airtime, ForwardedTcsShareDatagramsOnASevenBySevenGrid) {
  // The same mesh with the old timing and with the default window: the
  // routes come out the same, in fewer and fuller datagrams, none over 512
  // bytes, and own HELLOs ride with forwarded TCs.
  window_figures old_timing, held;
  for (bool hold : {false, true}) {
    sim_world_options o;
    o.seed = 3;
    o.delivery_jitter_ms = 3;
    if (!hold) o.options = {"-J", "0"};
    sim_world w(49, o);
    w.apply(grid(7, 7));
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
    w.run_for(10000);
    const std::vector<size_t> from = sent_counts(w);
    w.run_for(30000);
    EXPECT_EQ(w.route_errors(), "") << (hold ? "held" : "old timing");
    (hold ? held : old_timing) = figures_since(w, from);
  }
  const double per_datagram = static_cast<double>(held.messages) / static_cast<double>(held.datagrams);
  EXPECT_GT(per_datagram, 1.3);
  EXPECT_LT(held.datagrams * 4, old_timing.datagrams * 3) << "at least a quarter fewer datagrams";
  EXPECT_LE(held.largest, 512u);
  EXPECT_GT(held.hello_with_forwarded, 0u);
}

TEST(sim_airtime, ALoneForwardedTcLeavesWithinTheWindow) {
  // On the chain 0-1-2-3, node 1 passes on the TCs of 2 (which names 1
  // and 3, its selectors) towards 0: each copy leaves within the window of
  // the datagram that brought it (1 ms on the medium), and not always at
  // once.
  for (uint32_t window : {30u, 100u}) {
    SCOPED_TRACE(window);
    sim_world_options o;
    o.seed = 4;
    o.options = {"-J", std::to_string(window)};
    sim_world w(4, o);
    w.apply(chain(4));
    ASSERT_TRUE(w.start());
    w.run_for(60000);
    // When each of 2's TCs (by sequence number) left 2.
    std::map<uint16_t, uint64_t> sent_by_2;
    for (const sim_datagram& d : w.sys(2).sent)
      for (const wire_message& m : messages_of(d))
        if (m.type == TC_MSG && std::memcmp(&m.bytes[16], &w.at(2).address, 4) == 0)
          sent_by_2[static_cast<uint16_t>(m.bytes[4] << 8 | m.bytes[5])] = d.sent_ms;
    size_t forwarded = 0;
    uint64_t longest = 0;
    for (const sim_datagram& d : w.sys(1).sent)
      for (const wire_message& m : messages_of(d)) {
        if (m.type != TC_MSG || std::memcmp(&m.bytes[16], &w.at(2).address, 4) != 0) continue;
        auto it = sent_by_2.find(static_cast<uint16_t>(m.bytes[4] << 8 | m.bytes[5]));
        ASSERT_NE(it, sent_by_2.end());
        const uint64_t held = d.sent_ms - it->second - 1;
        EXPECT_LE(held, window);
        longest = std::max(longest, held);
        ++forwarded;
      }
    EXPECT_GE(forwarded, 8u);
    EXPECT_GT(longest, 0u);
  }
}

TEST(sim_airtime, TicksRunJitteredBeforeAFixedGrid) {
  // Two nodes started at the same instant: their HELLOs leave up to 250 ms
  // before each point of their common grid, not in step; the grid stays
  // where start-up put it. With -J 0 they leave on the grid itself.
  for (bool jitter : {true, false}) {
    SCOPED_TRACE(jitter ? "default" : "-J 0");
    sim_world_options o;
    o.seed = 6;
    if (!jitter) o.options = {"-J", "0"};
    sim_world w(2, o);
    w.link(0, 1);
    const uint64_t start = w.now();
    ASSERT_TRUE(w.start_node(0) && w.start_node(1));
    w.run_for(40000);
    EXPECT_EQ((w.n(0).next_tick - start) % 2000, 0u);
    size_t apart = 0, hellos = 0;
    for (size_t k = 1; k < std::min(w.sys(0).sent.size(), w.sys(1).sent.size()); ++k) {
      for (size_t i : {0, 1}) {
        const uint64_t early = (2000 - (w.sys(i).sent[k].sent_ms - start) % 2000) % 2000;
        EXPECT_LE(early, jitter ? 250u : 0u) << "node " << i << ", datagram " << k;
      }
      apart += w.sys(0).sent[k].sent_ms != w.sys(1).sent[k].sent_ms;
      ++hellos;
    }
    EXPECT_GE(hellos, 15u);
    if (jitter)
      EXPECT_GT(apart * 10, hellos * 9) << "the two nodes stay in step";
    else
      EXPECT_EQ(apart, 0u);
  }
}

TEST(sim_airtime, ScopedFloodsKeepEveryRouteSteady) {
  // Snapshots 30 s apart after convergence: every route the same and right,
  // with every node scoping its floods, and in a mesh where only every
  // other node does. Some own TCs do leave with a hop count of 2.
  struct scoped_case {
    const char* name;
    size_t side;
    bool all;
  };
  for (const scoped_case& c : {scoped_case{"15x15, all", 15, true}, scoped_case{"7x7, mixed", 7, false}}) {
    SCOPED_TRACE(c.name);
    sim_world_options o;
    o.seed = 7;
    o.delivery_jitter_ms = 3;
    o.options = {"-H", "32"};
    o.record = !c.all;  // the large mesh only counts
    sim_world w(c.side * c.side, o);
    for (size_t i = 0; i < w.size(); ++i)
      if (c.all || i % 2) w.at(i).options.push_back("-F");
    w.apply(grid(c.side, c.side));
    ASSERT_TRUE(w.start());
    ASSERT_TRUE(w.run_until_converged(120000)) << w.route_errors();
    w.run_for(10000);
    std::vector<route_map> tables, kernels;
    for (size_t i = 0; i < w.size(); ++i) {
      tables.push_back(w.table_routes(i));
      kernels.push_back(w.kernel_routes(i));
    }
    const std::vector<size_t> from = c.all ? std::vector<size_t>() : sent_counts(w);
    for (int step = 0; step < 30; ++step) {
      w.run_for(1000);
      ASSERT_EQ(w.route_errors(), "") << step + 1 << " s after the first snapshot";
    }
    for (size_t i = 0; i < w.size(); ++i) {
      EXPECT_EQ(w.table_routes(i), tables[i]) << w.name(w.address(i));
      EXPECT_EQ(w.kernel_routes(i), kernels[i]) << w.name(w.address(i));
    }
    if (c.all) continue;
    size_t scoped = 0;
    for (size_t i = 1; i < w.size(); i += 2)
      for (size_t k = from[i]; k < w.sys(i).sent.size(); ++k)
        for (const wire_message& m : messages_of(w.sys(i).sent[k]))
          scoped += m.type == TC_MSG && std::memcmp(&m.bytes[16], &w.at(i).address, 4) == 0 && m.bytes[12] == 2;
    EXPECT_GT(scoped, 0u);
  }
}

TEST(sim_airtime, StatusTellsTheAirtimeTheNodeTakes) {
  // The centre of a 5x5 grid after a minute: its status rates against the
  // datagrams it was seen to send over the same half minute.
  sim_world_options o;
  o.seed = 8;
  sim_world w(25, o);
  w.apply(grid(5, 5));
  ASSERT_TRUE(w.start());
  w.run_for(60000);
  w.sys(12).local_inbox.emplace_back("tool", "status\n");
  w.run_for(1);
  ASSERT_FALSE(w.sys(12).local_sent.empty());
  const std::string text = w.sys(12).local_sent.back().second;
  auto value = [&](const std::string& name) {
    size_t at = text.find("\n" + name + "\t");
    EXPECT_NE(at, std::string::npos) << name << " in\n" << text;
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  const double window_s = value("traffic window seconds");
  // Fifteen ticks back from the last one.
  EXPECT_GE(window_s, 30.0);
  EXPECT_LE(window_s, 32.0);
  // From the oldest sample the node keeps, since the printed window is
  // rounded and a datagram may leave in the same millisecond as a sample.
  const traffic_history& h = w.n(12).traffic_samples;
  const uint64_t since = h.at_ms[h.count == traffic_history::SAMPLES ? h.next : 0];
  EXPECT_NEAR(static_cast<double>(w.now() - since) / 1000.0, window_s, 0.05);
  size_t datagrams = 0, bytes = 0;
  for (const sim_datagram& d : w.sys(12).sent)
    if (d.sent_ms > since) {
      ++datagrams;
      bytes += d.bytes.size();
    }
  EXPECT_NEAR(value("sent datagrams per second"), static_cast<double>(datagrams) / window_s, 0.01);
  EXPECT_NEAR(value("sent bytes per second"), static_cast<double>(bytes) / window_s, 0.5);
  EXPECT_NEAR(value("sent bytes per second on the wire"),
              value("sent bytes per second") + 42 * value("sent datagrams per second"), 0.2);
  EXPECT_GT(value("messages per datagram"), 1.0);
  EXPECT_GT(value("received datagrams per second"), value("sent datagrams per second"));
  EXPECT_EQ(value("sent datagrams"), static_cast<double>(w.n(12).traffic.sent_datagrams));
}

TEST(sim_airtime, WithoutTheHoldWindowTheWireIsAsItWas) {
  const std::string path = std::string(KELP_SOURCE_DIR) + "/tests/golden/wire_6x6_old_timing.txt";
  const std::string actual = wire_digest({"-J", "0"});
  if (std::getenv("KELP_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::trunc) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " missing; run with KELP_UPDATE_GOLDEN=1";
  EXPECT_EQ(read_file(path), actual) << "the datagrams differ from the old timing's";
}

}  // namespace
}  // namespace kelp::test
