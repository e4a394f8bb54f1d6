// Tracing switched on and off at run time in a real daemon: debug prints
// follow the trace file while it is open, and once it is closed standard
// output and error point at the null device, so a descriptor opened later
// (the next trace file) never receives stray prints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"
#include "wire/format.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::read_file;
using test::segment;
using test::temp_dir;

const std::string& KELPD = test::kelpd_binary();

// Sends from a privileged port of the daemon's own host, as an operator's tool does.
int send_local(const std::string& ns, const std::vector<uint8_t>& bytes) {
  return test::in_netns(ns, [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(1000);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return 2;
    sockaddr_in to = me;
    to.sin_port = htons(OLSR_PORT);
    ssize_t n = ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : 3;
  });
}

std::string fd_target(pid_t pid, int fd) {
  char buf[PATH_MAX] = {};
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(trace_at_run_time, PrintsFollowTheTraceFileAndNeverLandInALaterDescriptor) {
  if (!test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  if (access(KELPD.c_str(), X_OK) != 0) GTEST_SKIP() << KELPD << " is not built";
  segment seg(1, "10.80.0");
  ASSERT_TRUE(seg.ok()) << seg.error();
  temp_dir dir("kelpd-trace");
  daemon_process d;
  ASSERT_TRUE(d.start(seg.node(1).name(), dir.path(), {KELPD, "-d", "-i", seg.device()}));
  pause_ms(700);

  ASSERT_EQ(send_local(seg.node(1).name(), test::control_datagram(TRACE_ON_MSG, "first.trace")), 0);
  pause_ms(2500);  // at least one tick of debug prints
  ASSERT_EQ(send_local(seg.node(1).name(), test::control_datagram(TRACE_OFF_MSG)), 0);
  pause_ms(300);
  EXPECT_EQ(fd_target(d.pid(), 1), "/dev/null");
  EXPECT_EQ(fd_target(d.pid(), 2), "/dev/null");
  std::string stdout_before = d.stdout_text();
  pause_ms(2500);  // ticks while nothing traces: their prints must go nowhere

  ASSERT_EQ(send_local(seg.node(1).name(), test::control_datagram(TRACE_ON_MSG, "second.trace")), 0);
  pause_ms(300);
  ASSERT_EQ(send_local(seg.node(1).name(), test::control_datagram(TRACE_OFF_MSG)), 0);
  pause_ms(300);
  ASSERT_TRUE(d.running()) << d.stderr_text();
  d.signal(SIGINT);
  ASSERT_TRUE(d.wait(5000));

  std::string first = read_file(dir.file("first.trace"));
  std::string second = read_file(dir.file("second.trace"));
  ASSERT_EQ(first.rfind("Tracing enabled ", 0), 0u) << first.substr(0, 200);
  EXPECT_NE(first.find("Tracing disabled "), std::string::npos);
  EXPECT_GT(first.size(), 200u) << "debug prints did not follow the trace file";
  // Nothing printed between the two trace files reached the second one.
  ASSERT_EQ(second.rfind("Tracing enabled ", 0), 0u) << second.substr(0, 200);
  // The quiet ticks went to the null device, not to the daemon's original output.
  EXPECT_EQ(d.stdout_text(), stdout_before);
}

}  // namespace
}  // namespace kelp
