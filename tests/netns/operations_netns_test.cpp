// What an operator's tools see of a running daemon: its pid file, the
// installed logrotate snippet run by logrotate itself, and (below) its
// metrics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/netns.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::eventually;
using test::read_file;
using test::temp_dir;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The daemon's log directory dir/lib/eth0 and its run directory dir/run,
// standing in for /var/lib/kelpd/eth0 and /run/kelpd.
struct operated_daemon : ::testing::Test {
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
    seg = std::make_unique<test::segment>(1);
    ASSERT_TRUE(seg->ok()) << seg->error();
    std::filesystem::create_directories(work());
    ASSERT_EQ(::setenv("KELPD_RUN_DIR", run().c_str(), 1), 0);
    ASSERT_TRUE(d.start(seg->node(1).name(), work(), {test::kelpd_binary(), "-z", "-i", "eth0"}));
    ::unsetenv("KELPD_RUN_DIR");
    ASSERT_TRUE(eventually([&] { return read_file(pid_file()) == std::to_string(d.pid()) + "\n"; }))
        << read_file(pid_file()) << d.stderr_text();
  }
  std::string work() const { return dir.file("lib/eth0"); }
  std::string run() const { return dir.file("run"); }
  std::string pid_file() const { return run() + "/eth0.pid"; }

  temp_dir dir{"kelpd-ops"};
  std::unique_ptr<test::segment> seg;
  daemon_process d;
};

// logrotate with the snippet as installed (its paths moved into the scratch
// directory): a dated generation, the daemon told by its pid file, the
// daemon's own generations counted with logrotate's, and the pid file gone
// at stop.
TEST_F(operated_daemon, LogrotateSignalsThePidFileAndSharesTheDaemonsNames) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
  ASSERT_TRUE(eventually([&] { return read_file(work() + "/kelpd_log.txt").find("Starting log!") != std::string::npos; }));
  // Generations the daemon made at its size cap, older than any logrotate makes now.
  for (const char* old : {"kelpd_log.txt-20200101-000000", "kelpd_log.txt-20200102-000000",
                          "kelpd_log.txt-20200103-000000", "kelpd_log.txt-20200104-000000"})
    std::ofstream(work() + "/" + old) << "old\n";

  std::string conf = read_file(KELP_SOURCE_DIR "/dist/kelpd.logrotate");
  ASSERT_FALSE(conf.empty());
  conf = replace_all(replace_all(conf, "/var/lib/kelpd", dir.file("lib")), "/run/kelpd", run());
  std::ofstream(dir.file("logrotate.conf")) << conf;
  ::chmod(dir.file("logrotate.conf").c_str(), 0644);
  test::run_result r = test::run_argv(
      {"/usr/sbin/logrotate", "-f", "-s", dir.file("logrotate.state"), dir.file("logrotate.conf")});
  ASSERT_EQ(r.status, 0) << r.output;

  EXPECT_TRUE(eventually(
      [&] { return read_file(work() + "/kelpd_log.txt").find("> Log reopened") != std::string::npos; }))
      << "the daemon was not signalled";
  std::vector<std::string> generations;
  for (const auto& e : std::filesystem::directory_iterator(work()))
    if (e.path().filename().string().rfind("kelpd_log.txt-", 0) == 0)
      generations.push_back(e.path().filename().string());
  std::sort(generations.begin(), generations.end());
  ASSERT_EQ(generations.size(), 4u) << testing::PrintToString(generations);
  // The oldest went; delaycompress compressed the generation before this one.
  EXPECT_EQ(generations[0].rfind("kelpd_log.txt-20200102-000000", 0), 0u) << generations[0];
  EXPECT_NE(read_file(work() + "/" + generations[3]).find("Starting log!"), std::string::npos);

  ASSERT_TRUE(d.signal(SIGTERM));
  ASSERT_TRUE(d.wait(5000));
  EXPECT_EQ(d.exit_code(), 15);
  EXPECT_FALSE(std::filesystem::exists(pid_file()));
}

}  // namespace
}  // namespace kelp
