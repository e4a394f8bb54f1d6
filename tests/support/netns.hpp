// Network-namespace fixtures for tests that run real sockets, real routes
// and the real daemon: namespaces that clean up after themselves, an L2
// segment of node namespaces on one bridge, a daemon process started inside
// a namespace, and a way to run a callback inside one.
//
// Everything a test creates lives in namespaces named
// <prefix><pid>_<counter>; the root namespace's interfaces are never touched.
// Namespaces are deleted by their destructors, and, as a fallback, at exit
// and on SIGINT/SIGTERM (for those the process created). Needs root: check
// is_root() and GTEST_SKIP otherwise.
//
//   kelp::test::segment seg(3);              // 3 nodes on one bridge
//   ASSERT_TRUE(seg.ok()) << seg.error();
//   auto r = seg.node(1).run("ping -c1 -W1 10.77.0.2");
//   kelp::test::daemon_process d;
//   d.start(seg.node(2).name(), dir, {kelpd_path, "-d", "-i", "eth0"});
//   d.signal(SIGINT); d.wait(5000); d.exit_code();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_node.hpp"

namespace kelp::test {

// True when the tests run with the rights namespaces need.
bool is_root();

struct run_result {
  int status = -1;     // exit status (0..255), or 128 + signal, or -1 when it could not run
  std::string output;  // standard output and standard error together
};

// Runs argv (argv[0] looked up in PATH) in the current namespace.
run_result run_argv(const std::vector<std::string>& argv);

// A named network namespace ("ip netns add"), deleted with every process
// and device in it when the object goes. Not copyable, movable.
class netns {
 public:
  explicit netns(const std::string& prefix = "kt");
  ~netns();
  netns(netns&& other) noexcept;
  netns& operator=(netns&& other) noexcept;
  netns(const netns&) = delete;
  netns& operator=(const netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

  // Runs a shell command inside the namespace: ip netns exec NAME sh -c CMD.
  run_result run(const std::string& cmd) const;
  // Same, and records the failure in error() when the status is not 0.
  bool must(const std::string& cmd);

  // Kills every process in the namespace and deletes it; done by the destructor.
  void remove();

 private:
  std::string name_;
  std::string error_;
  bool ok_ = false;
};

// One shared link: a bridge "br0" in a hub namespace and, for node i (1..n),
// a namespace holding device `dev` (a veth whose peer is port "p<i>" of the
// bridge) with address <subnet>.<i>/24, broadcast <subnet>.255, up, lo up.
class segment {
 public:
  explicit segment(int nodes, const std::string& subnet = "10.77.0", const std::string& dev = "eth0",
                   const std::string& prefix = "kt");

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int size() const { return static_cast<int>(nodes_.size()); }
  netns& hub() { return *hub_; }
  netns& node(int i) { return *nodes_.at(static_cast<size_t>(i - 1)); }  // 1-based
  std::string address(int i) const { return subnet_ + "." + std::to_string(i); }
  std::string broadcast() const { return subnet_ + ".255"; }
  const std::string& device() const { return dev_; }

  // Adds one more node; returns its number, or 0 on failure (see error()).
  int add_node();
  // Cuts or restores node i's port on the bridge (the node's device stays up).
  bool set_link(int i, bool up);

 private:
  std::string subnet_, dev_, prefix_, error_;
  bool ok_ = false;
  std::unique_ptr<netns> hub_;
  std::vector<std::unique_ptr<netns>> nodes_;
};

// A program started inside a namespace, in a working directory, with its
// standard output and error captured to files. Killed (SIGKILL) and reaped
// when the object goes, and also when the test process dies.
class daemon_process {
 public:
  daemon_process() = default;
  ~daemon_process();
  daemon_process(const daemon_process&) = delete;
  daemon_process& operator=(const daemon_process&) = delete;

  // argv[0] is the program's path. ns empty: the current namespace. Output
  // files default to <dir>/stdout.txt and <dir>/stderr.txt (truncated).
  bool start(const std::string& ns, const std::string& dir, const std::vector<std::string>& argv,
             const std::string& stdout_path = {}, const std::string& stderr_path = {});

  pid_t pid() const { return pid_; }
  // True while started and not yet seen to exit.
  bool running();
  bool signal(int sig);
  // Waits up to timeout_ms for the exit; true when it has exited.
  bool wait(int timeout_ms);
  // After the exit: the exit status (0..255), 128 + signal when killed by one.
  int exit_code() const { return exit_code_; }
  bool exited() const { return done_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  const std::string& stdout_path() const { return out_path_; }
  const std::string& stderr_path() const { return err_path_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int exit_code_ = -1;
  std::string out_path_, err_path_;
};

// Runs fn in a forked child that has entered namespace `name` (no other
// namespace changes; the working directory is kept) and returns the child's
// exit status: fn's result (keep it 0..255), 128 + signal if it died by one,
// -1 when it could not start or ran past timeout_ms (then it is killed).
// Gtest assertions inside fn do not reach the parent: return a code, and use
// the second form to hand a message back.
int in_netns(const std::string& name, const std::function<int()>& fn, int timeout_ms = 30000);
int in_netns(const std::string& name, const std::function<int(std::string& message)>& fn,
             std::string* message, int timeout_ms = 30000);

// Reads a whole file ("" when missing).
std::string read_file(const std::string& path);

// The namespace tests' name for the scratch directory.
using temp_dir = scratch_dir;

// True once cond holds, checked every poll_ms until timeout_ms has passed.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000, int poll_ms = 100) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return cond();
}

// A datagram holding one control message of the given type, followed by a
// zero-terminated text when one is given (the file name of TRACE ON).
std::vector<uint8_t> control_datagram(uint8_t type, const std::string& text = "");

#ifdef KELP_BUILD_DIR
// The programs under test, in the build directory of the test binary.
inline const std::string& kelpd_binary() {
  static const std::string s = std::string(KELP_BUILD_DIR) + "/kelpd";
  return s;
}
inline const std::string& kelpctl_binary() {
  static const std::string s = std::string(KELP_BUILD_DIR) + "/kelpctl";
  return s;
}
#endif

}  // namespace kelp::test
