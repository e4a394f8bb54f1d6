// The real daemon in a network namespace of its own: the socket it binds,
// the files it writes, its stop signals, device refusal and the relaunch.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/netns.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::eventually;
using test::read_file;
using test::segment;
using test::temp_dir;

const std::string& KELPD = test::kelpd_binary();
const std::string BANNER = "\n ******************** Kelpd: Bye Bye !!!  ********************\n";

bool listens_on_698(const test::netns& ns) {
  return ns.run("ss -uln").output.find(":698 ") != std::string::npos;
}

class daemon_run : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
    if (access(KELPD.c_str(), X_OK) != 0) GTEST_SKIP() << KELPD << " is not built";
    seg = std::make_unique<segment>(1, "10.78.0");
    ASSERT_TRUE(seg->ok()) << seg->error();
  }
  test::netns& ns() { return seg->node(1); }

  std::unique_ptr<segment> seg;
  temp_dir dir{"kelpd-daemon"};
};

TEST_F(daemon_run, ForegroundRunBindsWritesItsFilesAndStopsOnSignals) {
  struct {
    int sig, status;
  } cases[] = {{SIGINT, 2}, {SIGTERM, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    temp_dir run_dir("kelpd-run");
    daemon_process d;
    ASSERT_TRUE(d.start(ns().name(), run_dir.path(), {KELPD, "-d", "-i", seg->device()}));
    ASSERT_TRUE(eventually([&] { return listens_on_698(ns()); })) << d.stderr_text() << d.stdout_text();
    // The port is bound early in start-up; the interface line and "routes"
    // come a few steps later.
    const std::string ip_line = "IP:" + seg->address(1) + "\n";
    EXPECT_TRUE(eventually([&] {
      return d.stdout_text().find(ip_line) != std::string::npos &&
             std::ifstream(run_dir.file("routes")).good();
    })) << d.stdout_text();
    ASSERT_TRUE(d.running()) << d.stderr_text();
    EXPECT_NE(read_file(run_dir.file("kelpd_log.txt")).find("> Starting log! \n\n"), std::string::npos);

    ASSERT_TRUE(d.signal(c.sig));
    ASSERT_TRUE(d.wait(5000));
    EXPECT_EQ(d.exit_code(), c.status) << d.stderr_text();
    std::string out = d.stdout_text();
    ASSERT_GE(out.size(), BANNER.size());
    EXPECT_EQ(out.substr(out.size() - BANNER.size()), BANNER);
    EXPECT_FALSE(listens_on_698(ns()));
  }
}

TEST_F(daemon_run, UnlistedDeviceShowsTheListAndEnds) {
  daemon_process d;
  ASSERT_TRUE(d.start(ns().name(), dir.path(), {KELPD, "-d", "-i", "nosuchdev0"}));
  ASSERT_TRUE(d.wait(5000));
  EXPECT_EQ(d.exit_code(), 255);
  // The whole message on standard error, the list with it.
  const std::string err = d.stderr_text();
  EXPECT_EQ(err.rfind("Chosen device is not available. Please use one of the following:\n", 0), 0u) << err;
  EXPECT_NE(err.find("\n" + seg->device() + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nlo\n"), std::string::npos) << err;
  EXPECT_NE(err.find("\nkelpd: there is no device 'nosuchdev0' (the devices with an IPv4 address are listed above)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(d.stdout_text(), "");
}

// The pid of the one process in the namespace whose command line is the
// detached copy's, or 0.
pid_t detached_copy(const test::netns& ns) {
  std::istringstream pids(ns.run("ip netns pids " + ns.name()).output);
  for (pid_t pid; pids >> pid;) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(std::string("-z\0-i", 5)) != std::string::npos) return pid;
  }
  return 0;
}

struct proc_stat {
  std::string state;  // empty when the process is gone
  pid_t session = 0;
};

proc_stat stat_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  proc_stat s;
  if (stat.empty()) return s;
  // pid (comm) state ppid pgrp session ...
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  pid_t ppid = 0, pgrp = 0;
  rest >> s.state >> ppid >> pgrp >> s.session;
  return s;
}

bool ended(pid_t pid) {
  proc_stat s = stat_of(pid);
  return s.state.empty() || s.state[0] == 'Z';
}

TEST_F(daemon_run, WithoutForegroundOptionsAParentExitsAndADetachedCopyRuns) {
  daemon_process parent;
  ASSERT_TRUE(parent.start(ns().name(), dir.path(), {KELPD, "-i", seg->device()}));
  ASSERT_TRUE(parent.wait(5000));
  EXPECT_EQ(parent.exit_code(), 0) << parent.stderr_text();
  EXPECT_EQ(parent.stdout_text(), "");

  pid_t copy = 0;
  ASSERT_TRUE(eventually([&] { return (copy = detached_copy(ns())) != 0; }));
  EXPECT_NE(stat_of(copy).session, getsid(0));
  EXPECT_EQ(stat_of(copy).session, copy);  // a session of its own
  EXPECT_TRUE(eventually([&] { return listens_on_698(ns()); }));
  // The copy's output goes nowhere; its log is in the directory it started in.
  EXPECT_TRUE(eventually(
      [&] { return read_file(dir.file("kelpd_log.txt")).find("Starting log! ") != std::string::npos; }));

  ASSERT_EQ(kill(copy, SIGTERM), 0);
  // Not our child: once it has ended it is gone or a zombie of another reaper.
  EXPECT_TRUE(eventually([&] { return ended(copy); }));
}

}  // namespace
}  // namespace kelp
