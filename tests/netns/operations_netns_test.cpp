// What an operator's tools see of a running daemon: its pid file, the
// installed logrotate snippet run by logrotate itself, and (below) its
// metrics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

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
    seg = std::make_unique<test::segment>(2);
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

// The exposition format as a scraper reads it: every line a "# HELP name
// text" or "# TYPE name type" comment or a sample "name{labels} value";
// every sample of a family after its TYPE, a family's samples together.
struct exposition {
  std::map<std::string, std::string> types;                // name -> type
  std::vector<std::tuple<std::string, std::string, double>> samples;  // name, labels, value
  std::string error;

  explicit exposition(const std::string& text) {
    static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))");
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*",?)*)\})? (-?[0-9.eE+-]+))");
    std::istringstream in(text);
    std::string line, family;
    std::set<std::string> closed;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (std::regex_match(line, m, comment)) {
        if (m[1] == "TYPE") {
          if (types.count(m[2])) { fail(number, "a second TYPE for " + m[2].str()); return; }
          if (!std::regex_match(m[3].str(), std::regex("counter|gauge|histogram|summary|untyped")))
            { fail(number, "type " + m[3].str()); return; }
          types[m[2]] = m[3];
        }
      } else if (std::regex_match(line, m, sample)) {
        const std::string name = m[1];
        if (!types.count(name)) { fail(number, name + " before its TYPE"); return; }
        if (name != family) {
          if (closed.count(name)) { fail(number, name + " after another family"); return; }
          if (!family.empty()) closed.insert(family);
          family = name;
        }
        if (types[name] == "counter" && !name.ends_with("_total"))
          { fail(number, "counter " + name + " without _total"); return; }
        samples.emplace_back(name, m[3], std::stod(m[4]));
      } else {
        { fail(number, "'" + line + "'"); return; }
      }
    }
  }
  void fail(int number, const std::string& what) { error = "line " + std::to_string(number) + ": " + what; }
  // The value of the sample of name whose labels hold `label`; -1 when none.
  double value(const std::string& name, const std::string& label = "") const {
    for (const auto& [n, labels, v] : samples)
      if (n == name && labels.find(label) != std::string::npos) return v;
    return -1;
  }
};

TEST_F(operated_daemon, MetricsAreWellFormedDocumentedAndCount) {
  // A neighbor, so that the daemon hears, calculates and routes.
  temp_dir other("kelpd-ops2");
  daemon_process d2;
  ASSERT_TRUE(d2.start(seg->node(2).name(), other.path(), {test::kelpd_binary(), "-z", "-i", "eth0"}));
  test::run_result r;
  ASSERT_TRUE(eventually(
      [&] {
        r = seg->node(1).run(test::kelpctl_binary() + " metrics 2>&1");
        return exposition(r.output).value("kelpd_routes") == 1;
      },
      15000))
      << r.output;
  EXPECT_EQ(r.status, 0) << r.output;
  exposition e(r.output);
  ASSERT_EQ(e.error, "") << r.output;

  const std::string manual = read_file(KELP_SOURCE_DIR "/man/kelpctl.1");
  for (const auto& [name, type] : e.types)
    EXPECT_NE(manual.find("\n.B " + name + "\n"), std::string::npos) << name << " is not in kelpctl(1)";
  for (const char* name : {"kelpd_info", "kelpd_uptime_seconds", "kelpd_sent_datagrams_total",
                           "kelpd_sent_bytes_total", "kelpd_received_datagrams_total", "kelpd_received_bytes_total",
                           "kelpd_dropped_total", "kelpd_route_calculations_total", "kelpd_routes", "kelpd_neighbors",
                           "kelpd_two_hop_neighbors", "kelpd_topology_destinations", "kelpd_kernel_repairs_total"})
    EXPECT_TRUE(e.types.count(name)) << name;
  EXPECT_EQ(e.value("kelpd_info", "device=\"eth0\""), 1);
  EXPECT_EQ(e.value("kelpd_info", "address=\"10.77.0.1\""), 1);
  EXPECT_GE(e.value("kelpd_route_calculations_total"), 1);
  EXPECT_GE(e.value("kelpd_sent_datagrams_total"), 1);
  EXPECT_GE(e.value("kelpd_received_datagrams_total"), 1);
  // Every datagram has at least its header and one message header.
  EXPECT_GE(e.value("kelpd_sent_bytes_total"), 12 * e.value("kelpd_sent_datagrams_total"));
  EXPECT_GE(e.value("kelpd_received_bytes_total"), 12 * e.value("kelpd_received_datagrams_total"));
  EXPECT_EQ(e.value("kelpd_dropped_total", "reason=\"off_link_source\""), 0);
  EXPECT_EQ(e.value("kelpd_neighbors"), 1);
  EXPECT_EQ(e.value("kelpd_kernel_routes", "state=\"in_sync\""), 1);
  EXPECT_EQ(e.value("kelpd_link_up"), 1);

  // The same device by name; a device without a daemon, and options that do not apply.
  test::run_result named = seg->node(1).run(test::kelpctl_binary() + " metrics eth0");
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(exposition(named.output).value("kelpd_info", "device=\"eth0\""), 1) << named.output;
  struct {
    std::string args;
    int status;
    const char* says;
  } errors[] = {
      {"metrics nosuch", 1, "no answer from kelpd at @kelpd-status/nosuch"},
      {"-H 10.77.0.1 metrics", 2, "drop -H"},
      {"--json metrics", 2, "drop --json"},
      {"metrics eth0 eth1", 2, "wrong number of arguments"},
  };
  for (const auto& c : errors) {
    test::run_result x = seg->node(1).run(test::kelpctl_binary() + " -w 0.5 " + c.args + " 2>&1");
    EXPECT_EQ(x.status, c.status) << c.args << ": " << x.output;
    EXPECT_NE(x.output.find(c.says), std::string::npos) << c.args << ": " << x.output;
  }
}

}  // namespace
}  // namespace kelp
