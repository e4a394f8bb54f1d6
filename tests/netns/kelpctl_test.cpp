// kelpctl against a real daemon in a namespace: neighbors, routes (a reply
// split over several datagrams), dot, JSON, the trace switches and their
// port rule, neighborhood updates, and the error for a silent daemon. The
// daemon's many neighbors are HELLOs sent from 60 addresses of a second
// namespace on the same bridge.
#include <gtest/gtest.h>

#include <string>

#include "netns/mesh_harness.hpp"
#include "support/netns.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::eventually;
using test::read_file;
using test::segment;
using test::temp_dir;

const char* const SUBNET = "10.79.0";
constexpr int FAKES = 60;  // more routes than the 42 of one ROUTE RESPONSE datagram

// Sends, every second, a HELLO listing the daemon as symmetric neighbor from
// port 698 of each address 10.79.0.100 ... 100 + count - 1.
const char* const FAKE_NEIGHBORS = R"(import socket, struct, sys, time
daemon, prefix, first, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
socks = []
for i in range(first, first + count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((prefix + str(i), 698))
    socks.append(s)
seq = 1
while True:
    for s in socks:
        msg = struct.pack("!BBHHH", 1, 0, 16, seq, 0) + struct.pack("!BBH", 2, 0, 8) + socket.inet_aton(daemon)
        s.sendto(struct.pack("!HH", 4 + len(msg), 0) + msg, (daemon, 698))
    seq = (seq + 1) & 0xffff
    time.sleep(1)
)";

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class kelpctl : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = test::mesh_skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    seg = std::make_unique<segment>(2, SUBNET);
    ASSERT_TRUE(seg->ok()) << seg->error();
    ASSERT_TRUE(
        daemon.start(seg->node(1).name(), dir.path(), {test::kelpd_binary(), "-z", "-i", seg->device()}));
    ASSERT_TRUE(eventually([&] { return ctl("neighbors").status == 0; }, 5000)) << daemon.stderr_text();
  }

  // kelpctl with the given arguments in the daemon's namespace.
  test::run_result ctl(const std::string& args) {
    return seg->node(1).run(test::kelpctl_binary() + " " + args);
  }

  void start_fake_neighbors() {
    ASSERT_TRUE(seg->node(2).must("for i in $(seq 100 " + std::to_string(99 + FAKES) + "); do ip addr add " +
                                  SUBNET + ".$i/32 dev " + seg->device() + " || exit 1; done"))
        << seg->node(2).error();
    std::FILE* f = std::fopen(fake_dir.file("fake.py").c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(FAKE_NEIGHBORS, f);
    std::fclose(f);
    std::string python = test::run_argv({"sh", "-c", "command -v python3"}).output;
    python.erase(python.find_last_not_of("\n") + 1);
    ASSERT_TRUE(fake.start(seg->node(2).name(), fake_dir.path(),
                           {python, fake_dir.file("fake.py"), seg->address(1), std::string(SUBNET) + ".",
                            "100", std::to_string(FAKES)}));
  }

  std::unique_ptr<segment> seg;
  temp_dir dir{"kelpctl-daemon"};
  temp_dir fake_dir{"kelpctl-fake"};
  daemon_process daemon, fake;
};

TEST_F(kelpctl, AnEmptyTableIsNotASilentDaemon) {
  // No neighbor yet: the daemon sends no ROUTE RESPONSE at all, and
  // kelpctl tells that from a missing daemon by its HELLO answer.
  auto r = ctl("routes");
  EXPECT_EQ(r.status, 0) << r.output;
  // The first line names the node that answered, over loopback by the
  // address of its host.
  EXPECT_EQ(r.output,
            "kelpd 10.79.0.1 (replying from 127.0.0.1:698): 0 routes\nDESTINATION      NEXT HOP         HOPS\n");
  r = ctl("--json neighbors");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("\"neighbors\": []"), std::string::npos) << r.output;
}

TEST_F(kelpctl, ListsManyNeighborsAndASplitRouteResponse) {
  start_fake_neighbors();
  const std::string first = std::string(SUBNET) + ".100",
                    last = std::string(SUBNET) + "." + std::to_string(99 + FAKES);
  ASSERT_TRUE(eventually([&] { return count(ctl("routes").output, " 1\n") == FAKES; }, 15000))
      << ctl("routes").output << daemon.stdout_text().substr(0, 2000);

  auto routes = ctl("routes");
  ASSERT_EQ(routes.status, 0);
  EXPECT_EQ(count(routes.output, "\n"), FAKES + 2);
  for (const auto& a : {first, last})
    EXPECT_NE(routes.output.find(a + std::string(16 - a.size() + 1, ' ') + a), std::string::npos) << a;

  auto json = ctl("--json routes");
  ASSERT_EQ(json.status, 0);
  EXPECT_EQ(count(json.output, "\"hop_count\": 1"), FAKES);
  EXPECT_NE(json.output.find("\"datagrams\": 2,"), std::string::npos)
      << "60 routes take two ROUTE RESPONSE datagrams: " << json.output.substr(0, 200);

  auto neighbors = ctl("neighbors");
  ASSERT_EQ(neighbors.status, 0);
  EXPECT_EQ(count(neighbors.output, " SYM\n"), FAKES) << neighbors.output;

  // Every JSON document parses.
  for (const char* cmd : {"--json routes", "--json neighbors", "--json allow 10.79.0.9"}) {
    auto p = seg->node(1).run(test::kelpctl_binary() + " " + cmd + " > " + dir.file("out.json") +
                              " && python3 -m json.tool " + dir.file("out.json") + " > /dev/null");
    EXPECT_EQ(p.status, 0) << cmd << ": " << p.output << read_file(dir.file("out.json"));
  }

  auto dot = ctl("dot");
  ASSERT_EQ(dot.status, 0);
  EXPECT_EQ(dot.output.rfind("digraph kelp {", 0), 0u) << dot.output;
  EXPECT_EQ(count(dot.output, "[label=\"SYM\""), FAKES);
  auto rendered = seg->node(1).run(test::kelpctl_binary() + " dot | dot -Tsvg > /dev/null");
  EXPECT_EQ(rendered.status, 0) << rendered.output;
}

TEST_F(kelpctl, TraceSwitchesComeFromAPrivilegedPort) {
  auto on = ctl("trace-on kelpctl-trace.txt");
  ASSERT_EQ(on.status, 0) << on.output;
  EXPECT_TRUE(eventually([&] { return !read_file(dir.file("kelpctl-trace.txt")).empty(); }, 5000));
  auto off = ctl("trace-off");
  EXPECT_EQ(off.status, 0) << off.output;

  auto bad = ctl("trace-on ../elsewhere.txt");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("plain file name"), std::string::npos) << bad.output;

  if (test::run_argv({"sh", "-c", "command -v setpriv"}).status != 0) GTEST_SKIP() << "no setpriv";
  auto unprivileged = seg->node(1).run("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                       test::kelpctl_binary() + " trace-off");
  EXPECT_EQ(unprivileged.status, 1);
  EXPECT_NE(unprivileged.output.find("need root or CAP_NET_BIND_SERVICE to send from a port below 1024"),
            std::string::npos)
      << unprivileged.output;
}

TEST_F(kelpctl, AllowAndDisallowUpdateTheNeighborhood) {
  const std::string again = "Node already exist in the static neighborhood!!!";
  ASSERT_EQ(ctl("allow 10.79.0.7 10.79.0.8").status, 0);
  EXPECT_EQ(count(daemon.stdout_text(), again), 0);
  auto twice = ctl("allow 10.79.0.8");
  EXPECT_EQ(twice.status, 0);
  EXPECT_NE(twice.output.find("UPDATE NEIGHBORHOOD (add) sent"), std::string::npos) << twice.output;
  EXPECT_TRUE(eventually([&] { return count(daemon.stdout_text(), again) == 1; }, 3000))
      << daemon.stdout_text();
  ASSERT_EQ(ctl("disallow 10.79.0.8").status, 0);
  ASSERT_EQ(ctl("allow 10.79.0.8").status, 0);
  EXPECT_EQ(count(daemon.stdout_text(), again), 1) << "the address was removed in between";

  EXPECT_EQ(ctl("allow 10.79.0").status, 2);
  EXPECT_EQ(ctl("disallow").status, 2);
}

// From another host the daemon takes no state change unless named with -c;
// kelpctl cannot see whether it was, so it says so and does not claim success.
TEST_F(kelpctl, AnotherHostIsToldTheRuleAndABroadcastQueryIsNotAnswered) {
  const std::string from2 = test::kelpctl_binary() + " -H " + seg->address(1) + " ";
  auto remote = seg->node(2).run(from2 + "allow 10.79.0.9");
  EXPECT_EQ(remote.status, 3) << remote.output;
  EXPECT_NE(
      remote.output.find("only from itself and from hosts named with -c; this host sends from " +
                         seg->address(2) + ", so kelpd ignored it unless it runs with -c " + seg->address(2)),
      std::string::npos)
      << remote.output;
  EXPECT_NE(remote.output.find("does not acknowledge"), std::string::npos) << remote.output;

  auto local = ctl("allow 10.79.0.9");
  EXPECT_EQ(local.status, 0) << local.output;
  EXPECT_NE(local.output.find("10.79.0.9 is not a neighbor yet"), std::string::npos) << local.output;

  // A request to the broadcast address would make every node answer one
  // forged datagram: no node answers it from the link.
  auto asked = seg->node(2).run(test::kelpctl_binary() + " -w 0.5 -H " + seg->broadcast() + " neighbors");
  EXPECT_EQ(asked.status, 1) << asked.output;
  // Asked at its address from the other host, the text names the node.
  auto named = seg->node(2).run(from2 + "neighbors");
  EXPECT_EQ(named.status, 0) << named.output;
  EXPECT_EQ(named.output.rfind("kelpd " + seg->address(1) + ": ", 0), 0u) << named.output;
}

TEST_F(kelpctl, ASilentDaemonIsAnErrorAndUsageIsExplained) {
  for (const char* cmd :
       {"-p 699 -w 0.5 neighbors", "-p 699 -w 0.5 routes", "-H 10.79.0.250 -w 0.5 allow 1.2.3.4"}) {
    auto r = ctl(cmd);
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.output.find("kelpctl: no answer from kelpd at "), std::string::npos)
        << cmd << ": " << r.output;
  }
  auto help = ctl("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: kelpctl"), std::string::npos);
  EXPECT_EQ(ctl("frobnicate").status, 2);
  EXPECT_EQ(ctl("").status, 2);
}

}  // namespace
}  // namespace kelp
