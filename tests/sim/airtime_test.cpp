// What the nodes put on the air: the exact datagrams of the old timing,
// kept as a golden digest.
#include <gtest/gtest.h>

#include <cinttypes>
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

TEST(sim_airtime, WithoutTheHoldWindowTheWireIsAsItWas) {
  const std::string path = std::string(KELP_SOURCE_DIR) + "/tests/golden/wire_6x6_old_timing.txt";
  const std::string actual = wire_digest({});
  if (std::getenv("KELP_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::trunc) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path << " missing; run with KELP_UPDATE_GOLDEN=1";
  EXPECT_EQ(read_file(path), actual) << "the datagrams differ from the old timing's";
}

}  // namespace
}  // namespace kelp::test
