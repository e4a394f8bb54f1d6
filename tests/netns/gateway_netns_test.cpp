// A gateway node restarted with another gateway file, seen from the far end
// of a chain of real daemons: the new network is routed and answers pings
// within about a TC interval, the old one leaves every kernel within the
// attached-network hold time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "netns/mesh_harness.hpp"

namespace kelp {
namespace {

using test::mesh;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Polls until done() holds or the time is up; the seconds it took, or -1.
template <class F>
double poll_for(double timeout_s, F done) {
  const auto start = clock_type::now();
  while (seconds_since(start) < timeout_s) {
    if (done()) return seconds_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return done() ? seconds_since(start) : -1;
}

TEST(gateway_netns, RestartedGatewayWithAnotherFileIsFollowedAtTheFarEnd) {
  std::string why = test::mesh_skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  mesh m;
  auto up = m.up("chain:4", {"--gateway", "1=192.168.50.0/24"});
  ASSERT_EQ(up.status, 0) << up.output;
  ASSERT_GE(poll_for(20, [&] { return m.route(4, "192.168.50.0/24"); }), 0)
      << "the first network never arrived";
  // A restarted daemon numbers its TCs from 1 again, and the others drop
  // numbers they saw in the last 12 s as duplicates: a restart this soon
  // after the start would test that rule instead.
  std::this_thread::sleep_for(std::chrono::seconds(14));

  // The gateway stops, gets another network and file, and starts again.
  ASSERT_EQ(m.run("stop", {"1"}).status, 0);
  const auto stopped = clock_type::now();
  auto edit = m.run("exec", {"1", "--", "sh", "-c",
                             "printf '1\\n192.168.60.0 255.255.255.0\\n' > gateways && "
                             "ip addr add 192.168.60.1/24 dev att0"});
  ASSERT_EQ(edit.status, 0) << edit.output;
  auto start = m.run("start", {"1"});
  ASSERT_EQ(start.status, 0) << start.output;

  // One TC interval (6 s) for its first TC, and a few seconds for the
  // neighbors to take it in again and flood it.
  double learned = poll_for(30, [&] { return m.route(4, "192.168.60.0/24"); });
  ASSERT_GE(learned, 0) << "the new network never reached node 4";
  std::printf("new network routed at node 4 %.1f s after the restart\n", learned);
  EXPECT_LE(learned, 12.0);
  // The nodes between calculate a moment after the far end may have: a few
  // tries, not one packet.
  std::string ping_output;
  EXPECT_GE(poll_for(6, [&] {
              auto ping = m.run("exec", {"4", "--", "ping", "-n", "-c", "1", "-W", "1", "192.168.60.1"});
              ping_output = ping.output;
              return ping.status == 0;
            }),
            0)
      << ping_output;

  // The old network was last announced just before the stop; 48 s hold time
  // and the tick that notices it.
  double gone = poll_for(70, [&] {
    for (int i = 2; i <= 4; ++i)
      if (m.route(i, "192.168.50.0/24")) return false;
    return true;
  });
  const double after_stop = seconds_since(stopped);
  ASSERT_GE(gone, 0) << "the old network is still routed 70 s on";
  std::printf("old network gone on nodes 2-4 %.1f s after the stop\n", after_stop);
  EXPECT_LE(after_stop, 48.0 + 2.0 + 3.0);  // a little for the polling and the machine
  EXPECT_GE(after_stop, 48.0 - 6.0 - 1.0) << "dropped before its hold time";
  EXPECT_TRUE(m.route(4, "192.168.60.0/24"));
}

}  // namespace
}  // namespace kelp
