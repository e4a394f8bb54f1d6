// Drives scripts/mesh, the namespace mesh harness, from the namespace tests,
// so that the tests and the demo share one implementation of the plumbing:
// a mesh that is torn down when the object goes, its subcommands, and the
// kernel routes of a node parsed from `ip -j route`.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace kelp::test {

inline const std::string& mesh_script() {
  static const std::string s = std::string(KELP_SOURCE_DIR) + "/scripts/mesh";
  return s;
}

// The reason to skip a mesh test, or "" when it can run.
inline std::string mesh_skip_reason() {
  if (!is_root()) return "needs root for network namespaces";
  if (access(kelpd_binary().c_str(), X_OK) != 0) return kelpd_binary() + " is not built";
  if (access(kelpctl_binary().c_str(), X_OK) != 0) return kelpctl_binary() + " is not built";
  if (run_argv({"python3", "--version"}).status != 0) return "python3 is missing";
  if (run_argv({"nft", "--version"}).status != 0) return "nft is missing";
  return {};
}

struct kernel_route {
  std::string dst, gateway;  // gateway "" for an on-link route
  int metric = 0;
};

// One mesh in a run directory of its own.
class mesh {
 public:
  mesh() = default;
  ~mesh() {
    if (up_) run("down");
  }
  mesh(const mesh&) = delete;
  mesh& operator=(const mesh&) = delete;

  // mesh up TOPOLOGY --wait with the given extra options; the output names
  // the convergence time. Without wait the daemons are started only.
  run_result up(const std::string& topology, const std::vector<std::string>& options = {}, int timeout_s = 90,
                bool wait = true) {
    std::vector<std::string> argv = {"python3",
                                     mesh_script(),
                                     "up",
                                     topology,
                                     "--run-dir",
                                     dir_.path(),
                                     "--kelpd",
                                     kelpd_binary(),
                                     "--wait",
                                     "--timeout",
                                     std::to_string(timeout_s)};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!wait) argv.erase(std::find(argv.begin(), argv.end(), "--wait"));
    up_ = true;  // even a failed up may have left state for down
    return run_argv(argv);
  }

  // Any other subcommand on this mesh: mesh SUB RUN_DIR ARGS...
  run_result run(const std::string& sub, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = {"python3", mesh_script(), sub, dir_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(argv);
  }

  // Node i's kelpd routes (proto 0x4b) as the kernel holds them.
  std::vector<kernel_route> routes(int i) const {
    run_result r = run_argv({"ip", "-n", ns(i), "-j", "route", "show", "proto", "0x4b"});
    std::vector<kernel_route> out;
    // Objects of ip's JSON are flat: split at '}' and pick the fields.
    static const std::regex dst("\"dst\":\"([^\"]+)\""), gw("\"gateway\":\"([^\"]+)\""),
        metric("\"metric\":([0-9]+)");
    size_t start = 0, end;
    while ((end = r.output.find('}', start)) != std::string::npos) {
      std::string obj = r.output.substr(start, end - start);
      start = end + 1;
      std::smatch m;
      if (!std::regex_search(obj, m, dst)) continue;
      kernel_route k;
      k.dst = m[1];
      if (std::regex_search(obj, m, gw)) k.gateway = m[1];
      if (std::regex_search(obj, m, metric)) k.metric = std::stoi(m[1]);
      out.push_back(k);
    }
    return out;
  }

  // The kernel route of node i to dst, if any.
  bool route(int i, const std::string& dst, kernel_route* found = nullptr) const {
    for (const auto& r : routes(i))
      if (r.dst == dst) {
        if (found) *found = r;
        return true;
      }
    return false;
  }

  std::string ns(int i) const { return prefix() + "n" + std::to_string(i); }
  static std::string address(int i) {
    return "10.99." + std::to_string((i - 1) / 250) + "." + std::to_string((i - 1) % 250 + 1);
  }
  const std::string& dir() const { return dir_.path(); }

  // Runs a shell command in node i's namespace.
  run_result sh(int i, const std::string& cmd) const {
    return run_argv({"ip", "netns", "exec", ns(i), "sh", "-c", cmd});
  }

 private:
  // The namespace prefix, from the run directory's state file.
  std::string prefix() const {
    if (prefix_.empty()) {
      static const std::regex p("\"prefix\": \"([^\"]+)\"");
      std::string state = read_file(dir_.path() + "/state.json");
      std::smatch m;
      if (std::regex_search(state, m, p)) prefix_ = m[1];
    }
    return prefix_;
  }

  temp_dir dir_{"kelp-mesh"};
  bool up_ = false;
  mutable std::string prefix_;
};

// A test with a mesh of its own, skipped with the reason when it cannot run.
class mesh_test : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = mesh_skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  mesh m;
};

}  // namespace kelp::test
