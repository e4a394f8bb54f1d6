// The real daemon started the normal way (detached) in a namespace of its
// own: start-up errors reach the caller with a status, the detached copy
// holds none of the caller's descriptors and goes by its program's name, and
// SIGHUP moves the log and the trace onto new files.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::eventually;
using test::read_file;
using test::temp_dir;

const std::string& KELPD = test::kelpd_binary();

// One namespace with eth0 (10.83.0.1/24), bare0 (up, no IPv4 address) and
// ptp0 (10.84.0.1/32), each the end of a veth pair.
class startup_netns : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
    if (access(KELPD.c_str(), X_OK) != 0) GTEST_SKIP() << KELPD << " is not built";
    ns = std::make_unique<test::netns>();
    ASSERT_TRUE(ns->ok()) << ns->error();
    ASSERT_TRUE(ns->must(
        "ip link set lo up && "
        "ip link add eth0 type veth peer name eth1 && ip addr add 10.83.0.1/24 dev eth0 && "
        "ip link set eth0 up && ip link set eth1 up && "
        "ip link add bare0 type veth peer name bare1 && ip link set bare0 up && ip link set bare1 up && "
        "ip link add ptp0 type veth peer name ptp1 && ip addr add 10.84.0.1/32 dev ptp0 && "
        "ip link set ptp0 up && ip link set ptp1 up"))
        << ns->error();
  }

  // The pids of the namespace's processes.
  std::vector<pid_t> pids() const {
    std::istringstream in(ns->run("ip netns pids " + ns->name()).output);
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // The one kelpd of the namespace, once it runs.
  pid_t daemon_pid() const {
    for (pid_t p : pids())
      if (read_file("/proc/" + std::to_string(p) + "/comm") == "kelpd\n") return p;
    return 0;
  }

  std::unique_ptr<test::netns> ns;
};

TEST_F(startup_netns, EveryStartUpErrorReachesTheCallerWithItsCauseAndStatus) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string fixed;   // the fixed text that begins standard error, or standard output
    std::string detail;  // in a line of standard error after it
    std::string setup = {};  // a shell command run in the directory first
    bool read_only_proc_sys = false;  // as in many containers
  } cases[] = {
      {{}, 1, "usage: kelpd ", "kelpd: no arguments"},
      {{"-x", "-i", "eth0"}, 1, "usage: kelpd ", "kelpd: unknown option '-x'"},
      {{"-h"}, 1, "usage: kelpd ", "-d and -t keep it in the foreground only"},
      {{"-i"}, 1, "usage: kelpd ", "kelpd: -i needs a device name"},
      {{"-q"}, 1, "You must define an interface!\n", "kelpd: no -i DEVICE given"},
      {{"-i", "nosuchdev"}, 255, "Chosen device is not available.", "kelpd: there is no device 'nosuchdev'"},
      {{"-i", "bare0"},
       255,
       "Chosen device is not available.",
       "kelpd: bare0 exists but has no IPv4 address"},
      {{"-i", "ptp0"}, 255, "", "kelpd: ptp0 has the address 10.84.0.1/32"},
      {{"-i", "eth0", "-g", "missing"}, 1, "Cannot open file.\n", "missing: No such file or directory"},
      {{"-i", "eth0", "-g", "gw"}, 1, "", "gw', line 1: netmask 255.0.255.0 is not contiguous"},
      {{"-f", "-i", "eth0"}, 1, "", "topology.net, line 1: unknown keyword 'x'"},
      {{"-i", "eth0", "-g", "gwdir"}, 1, "Cannot open file.\n", "gwdir: Is a directory", "mkdir gwdir"},
      {{"-i", "eth0", "-g", "gwlo"},
       1,
       "",
       "gwlo', line 1: 127.0.0.0/255.0.0.0 is a loopback network",
       "echo 1 127.0.0.0 255.0.0.0 > gwlo"},
      {{"-i", "eth0"}, 1, "error\n", "routes: Is a directory", "mkdir routes"},
      {{"-i", "eth0"}, 255, "Unable to turn on IP forwarding.\n", "ip_forward: Read-only file system", "", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KELPD};
    if (c.read_only_proc_sys)
      argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              "mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys && exec \"$0\" \"$@\"",
              KELPD};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto& a : argv) line += a + " ";
    SCOPED_TRACE(line);
    temp_dir dir("kelpd-start");
    test::run_argv({"sh", "-c",
                    "printf '1 10.1.0.0 255.0.255.0\\n' > " + dir.file("gw") +
                        " && printf 'x\\n10.0.0.2\\n' > " + dir.file("topology.net") + " && cd " + dir.path() +
                        " && " + (c.setup.empty() ? "true" : c.setup)});
    daemon_process d;
    ASSERT_TRUE(d.start(ns->name(), dir.path(), argv));
    ASSERT_TRUE(d.wait(10000));
    EXPECT_EQ(d.exit_code(), c.status);
    std::string err = d.stderr_text(), out = d.stdout_text();
    const std::string& fixed_stream = c.fixed == "Cannot open file.\n" || c.fixed == "error\n" ? out : err;
    EXPECT_EQ(fixed_stream.rfind(c.fixed, 0), 0u) << fixed_stream;
    // A line of its own after the fixed text...
    EXPECT_NE(("\n" + err).find("\nkelpd: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.detail), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(daemon_pid(), 0) << "a copy was started";  // ...and nothing left behind
  }

  // A valid start detaches, says nothing and returns 0.
  temp_dir dir("kelpd-start");
  daemon_process d;
  ASSERT_TRUE(d.start(ns->name(), dir.path(), {KELPD, "-i", "eth0"}));
  ASSERT_TRUE(d.wait(10000));
  EXPECT_EQ(d.exit_code(), 0) << d.stderr_text();
  EXPECT_EQ(d.stderr_text() + d.stdout_text(), "");
  pid_t copy = 0;
  EXPECT_TRUE(eventually([&] { return (copy = daemon_pid()) != 0; }));
  if (copy) kill(copy, SIGTERM);
}

TEST_F(startup_netns, TheDetachedCopyHoldsNoneOfTheCallersDescriptorsAndIsCalledKelpd) {
  temp_dir dir("kelpd-fds");
  // The pipe to cat is open in the shell as 1 and 3; a copy that kept either
  // would keep cat, and so the whole command, waiting for ever.
  test::run_result r = ns->run("cd " + dir.path() + " && timeout 10 sh -c '{ " + KELPD +
                               " -i eth0 3>&1; } | cat; echo returned'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("returned"), std::string::npos) << r.output;

  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] { return (pid = daemon_pid()) != 0; }));
  const std::string proc = "/proc/" + std::to_string(pid);
  // Once start-up is over: the socket is bound and the log written.
  ASSERT_TRUE(eventually([&] { return ns->run("ss -uln").output.find(":698 ") != std::string::npos; }));
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    SCOPED_TRACE(std::to_string(fd) + " -> " + target);
    if (fd <= 2) {
      EXPECT_EQ(target, "/dev/null");
    } else {
      // Its own: sockets (UDP, netlink), the epoll set it waits on and the
      // files in its directory.
      EXPECT_TRUE(target.rfind("socket:", 0) == 0 || target == "anon_inode:[eventpoll]" ||
                  target.rfind(dir.path() + "/", 0) == 0);
    }
  }
  test::run_result found = test::run_argv({"pgrep", "-x", "kelpd"});
  EXPECT_NE(("\n" + found.output).find("\n" + std::to_string(pid) + "\n"), std::string::npos) << found.output;
  kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return daemon_pid() == 0; }));
}

TEST_F(startup_netns, HangupMovesTheLogAndTheTraceOntoNewFiles) {
  temp_dir dir("kelpd-hup");
  daemon_process d;
  // -z: in the foreground without debug prints; the trace file takes the
  // standard streams, so every tick's progress lines land in it.
  ASSERT_TRUE(d.start(ns->name(), dir.path(), {KELPD, "-z", "-i", "eth0", "trace.txt"}));
  ASSERT_TRUE(eventually([&] {
    return read_file(dir.file("kelpd_log.txt")).find("Starting log!") != std::string::npos;
  })) << d.stderr_text();
  ASSERT_TRUE(eventually([&] { return !read_file(dir.file("trace.txt")).empty(); }));

  std::filesystem::rename(dir.file("kelpd_log.txt"), dir.file("kelpd_log.txt.1"));
  std::filesystem::rename(dir.file("trace.txt"), dir.file("trace.txt.1"));
  ASSERT_TRUE(d.signal(SIGHUP));
  EXPECT_TRUE(eventually(
      [&] { return read_file(dir.file("kelpd_log.txt")).find("> Log reopened") != std::string::npos; }));
  // The next tick's lines (every 2 s) go to the new trace file.
  EXPECT_TRUE(eventually([&] { return !read_file(dir.file("trace.txt")).empty(); }, 6000));
  EXPECT_EQ(read_file(dir.file("kelpd_log.txt.1")).find("Log reopened"), std::string::npos);
  EXPECT_TRUE(d.running()) << d.stderr_text();

  ASSERT_TRUE(d.signal(SIGTERM));
  ASSERT_TRUE(d.wait(5000));
  EXPECT_EQ(d.exit_code(), 15);
}

}  // namespace
}  // namespace kelp
