// Operator events of the real daemon, read from standard error (-e): a link
// cut and restored, a neighbor that comes and goes, a route that changes,
// the stop with its signal; and a second start on a taken port, which must
// leave the running daemon's files alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::eventually;
using test::read_file;
using test::segment;
using test::temp_dir;

const std::string& KELPD = test::kelpd_binary();

size_t count_of(const std::string& text, const std::string& what) {
  size_t c = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++c;
  return c;
}

// Every line of an event stream is "kelpd[PID]: LEVEL: TEXT".
std::string lines_not_events(const std::string& text) {
  std::istringstream in(text);
  std::string bad;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("kelpd[", 0) != 0 || l.find("]: ") == std::string::npos) bad += l + "\n";
  return bad;
}

class events_netns : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
    if (access(KELPD.c_str(), X_OK) != 0) GTEST_SKIP() << KELPD << " is not built";
    seg = std::make_unique<segment>(2, "10.81.0");
    ASSERT_TRUE(seg->ok()) << seg->error();
  }
  // With -e every event on standard error; without, syslog has them and
  // standard error the warnings and errors only.
  bool start(int i, bool events_on_stderr = true) {
    std::vector<std::string> argv = {KELPD, "-z", "-i", seg->device()};
    if (events_on_stderr) argv.insert(argv.begin() + 2, "-e");
    return d[i].start(seg->node(i).name(), dirs[i].path(), argv);
  }
  std::unique_ptr<segment> seg;
  temp_dir dirs[3] = {temp_dir("kelpd-ev0"), temp_dir("kelpd-ev1"), temp_dir("kelpd-ev2")};
  daemon_process d[3];
};

TEST_F(events_netns, LinkNeighborAndRouteChangesAreOneEventEachAtInfo) {
  ASSERT_TRUE(start(1));
  ASSERT_TRUE(start(2, false));
  const std::string a1 = seg->address(1), a2 = seg->address(2);
  const std::string up = "info: neighbor " + a2 + " up: symmetric\n";
  const std::string added = "info: route added: " + a2 + " via " + a2 + ", 1 hop\n";
  ASSERT_TRUE(eventually([&] { return d[1].stderr_text().find(added) != std::string::npos; }, 20000))
      << d[1].stderr_text();
  EXPECT_EQ(count_of(d[1].stderr_text(), "]: info: start: kelpd "), 1u) << d[1].stderr_text();
  EXPECT_EQ(count_of(d[1].stderr_text(), up), 1u) << d[1].stderr_text();

  // Node 2's port on the bridge goes: node 2 sees its link go, node 1 loses
  // its neighbor and the route.
  ASSERT_TRUE(seg->set_link(2, false));
  const std::string removed = "info: route removed: " + a2 + " (was via " + a2 + ", 1 hop)\n";
  ASSERT_TRUE(eventually([&] { return d[1].stderr_text().find(removed) != std::string::npos; }, 20000))
      << d[1].stderr_text();
  EXPECT_EQ(count_of(d[1].stderr_text(), "info: neighbor " + a2 + " down: "), 1u) << d[1].stderr_text();
  ASSERT_TRUE(eventually([&] {
    return d[2].stderr_text().find("warning: link " + seg->device() + " down: ") != std::string::npos;
  })) << d[2].stderr_text();

  ASSERT_TRUE(seg->set_link(2, true));
  ASSERT_TRUE(eventually([&] { return count_of(d[1].stderr_text(), added) == 2; }, 20000))
      << d[1].stderr_text();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // a few HELLOs more: nothing to tell

  const std::string e1 = d[1].stderr_text(), e2 = d[2].stderr_text();
  EXPECT_EQ(count_of(e1, up), 2u) << e1;
  EXPECT_EQ(count_of(e1, removed), 1u) << e1;
  // Node 2 runs in the foreground without -e: its warning on standard
  // error too, nothing below it.
  EXPECT_EQ(count_of(e2, "]: warning: link " + seg->device() + " down: "), 1u) << e2;
  EXPECT_EQ(count_of(e2, "]: info: "), 0u) << e2;
  EXPECT_EQ(count_of(e2, "]: notice: "), 0u) << e2;
  // Only events, and none per datagram at info.
  EXPECT_EQ(lines_not_events(e1), "") << e1;
  EXPECT_EQ(count_of(e1, "debug: "), 0u) << e1;
  EXPECT_EQ(count_of(e1, "HELLO from"), 0u) << e1;
  EXPECT_LT(count_of(e1, "\n"), 20u) << e1;

  // The stop names its signal.
  ASSERT_TRUE(d[1].signal(SIGTERM));
  ASSERT_TRUE(d[1].wait(5000));
  EXPECT_EQ(d[1].exit_code(), 15);
  EXPECT_NE(d[1].stderr_text().find("notice: stop: SIGTERM (15), removing 1 routes from the kernel\n"),
            std::string::npos)
      << d[1].stderr_text();
}

TEST_F(events_netns, SecondStartOnATakenPortWritesNothingIntoTheFirstOnesFiles) {
  ASSERT_TRUE(start(1));
  ASSERT_TRUE(eventually([&] { return d[1].stderr_text().find("info: start: ") != std::string::npos; }))
      << d[1].stderr_text();
  const std::string log = dirs[1].file("kelpd_log.txt"), routes = dirs[1].file("routes");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string log_before = read_file(log), routes_before = read_file(routes);

  // In the same directory, foreground and detached: both refuse at the port.
  for (const char* keep : {"-d", ""}) {
    SCOPED_TRACE(keep);
    daemon_process second;
    std::vector<std::string> argv = {KELPD, "-i", seg->device()};
    if (*keep) argv.insert(argv.begin() + 1, keep);
    ASSERT_TRUE(second.start(seg->node(1).name(), dirs[1].path(), argv, dirs[2].file("out.txt"),
                             dirs[2].file("err.txt")));
    ASSERT_TRUE(second.wait(10000));
    EXPECT_EQ(second.exit_code(), 1);
    EXPECT_NE(second.stderr_text().find("UDP port 698 is taken"), std::string::npos) << second.stderr_text();
  }
  // The first daemon's own lines may go on; none of the second's arrive.
  const std::string log_after = read_file(log);
  EXPECT_EQ(log_after.rfind(log_before, 0), 0u);
  EXPECT_EQ(count_of(log_after, "Starting log!"), 1u) << log_after;
  EXPECT_EQ(count_of(log_after, "bind"), 0u) << log_after;
  EXPECT_EQ(read_file(routes), routes_before);
  EXPECT_TRUE(d[1].running());
}

}  // namespace
}  // namespace kelp
