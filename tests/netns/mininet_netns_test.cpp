// dist/mininet/kelpmesh.py on Debian's Mininet: a 3x3 grid converges, its
// corners reach each other, and the script's own stop leaves no daemon,
// host shell (and so no namespace), bridge or interface behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/netns.hpp"

namespace kelp {
namespace {

// Processes whose command line holds `text`, or whose working directory
// lies under `dir`; each as "pid: command".
std::vector<std::string> processes_with(const std::string& text, const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    std::string cmd = test::read_file(e.path().string() + "/cmdline");
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    std::error_code ec;
    const std::string cwd = std::filesystem::read_symlink(e.path() / "cwd", ec).string();
    if (cmd.find(text) != std::string::npos || (!ec && cwd.rfind(dir, 0) == 0)) found.push_back(pid + ": " + cmd);
  }
  return found;
}

TEST(mininet, GridConvergesCornersPingAndTheStopLeavesNothing) {
  if (!test::is_root()) GTEST_SKIP() << "needs root for Mininet";
  if (test::run_argv({"/usr/bin/python3", "-c", "import mininet.nodelib"}).status != 0)
    GTEST_SKIP() << "Debian's mininet package is not installed for /usr/bin/python3 (scripts/setup.sh installs it)";
  if (::access("/usr/sbin/brctl", X_OK) != 0) GTEST_SKIP() << "brctl (bridge-utils) is missing";
  test::temp_dir run("kelp-mininet-test");
  const std::string prefix = "t" + std::to_string(::getpid() % 100000);
  test::run_result r = test::run_argv({"timeout", "300", "/usr/bin/python3", KELP_SOURCE_DIR "/dist/mininet/kelpmesh.py",
                                       "grid:3x3", "--check", "--prefix", prefix, "--run-dir", run.path(),
                                       "--kelpd", test::kelpd_binary()});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("kelpmesh: converged in "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("kelpmesh: node 9 reaches node 1"), std::string::npos) << r.output;
  // Every daemon ran in its node directory and ended: its pid file is gone.
  for (int i = 1; i <= 9; ++i) {
    const std::string d = run.path() + "/node" + std::to_string(i);
    EXPECT_NE(test::read_file(d + "/kelpd_log.txt").find("Starting log!"), std::string::npos) << d;
    EXPECT_FALSE(std::filesystem::exists(d + "/" + prefix + "h" + std::to_string(i) + "-eth0.pid")) << d;
  }

  // Host shells are "mininet:<name>", the bridge's too; their namespaces
  // live only as long as they do.
  EXPECT_EQ(processes_with("mininet:" + prefix, run.path()), std::vector<std::string>{});
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net"))
    EXPECT_NE(e.path().filename().string().rfind(prefix, 0), 0u) << e.path();
  EXPECT_EQ(test::run_argv({"ip", "netns", "list"}).output.find(prefix), std::string::npos);
}

}  // namespace
}  // namespace kelp
