// What an unprivileged local user and a host on the link can still do to a
// real daemon without a key, and what they get now: state changes from an
// unprivileged port, a squatted status name, a flood of the status socket,
// replies reflected at unproven addresses, and the daemon's own rights
// after start-up. Each test prints its figure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "netns/mesh_harness.hpp"
#include "support/netns.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::eventually;
using test::read_file;
using test::segment;
using test::temp_dir;

const char* const SUBNET = "10.86.0";

// HELLOs listing the daemon as symmetric neighbor from FAKES addresses of
// the second namespace, and from each a TC advertising PER destinations
// (172.16+k.x.y), 120 to a datagram, every two seconds.
const char* const FAKE_MESH = R"(import socket, struct, sys, time
daemon, prefix, fakes, per = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
socks = []
for i in range(fakes):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((prefix + str(100 + i), 698))
    socks.append(s)
seq = 1
while True:
    for k, s in enumerate(socks):
        me = socket.inet_aton(prefix + str(100 + k))
        msg = struct.pack("!BBHHH", 1, 0, 16, seq, 0) + struct.pack("!BBH", 2, 0, 8) + socket.inet_aton(daemon)
        s.sendto(struct.pack("!HH", 4 + len(msg), 0) + msg, (daemon, 698))
        for first in range(0, per, 120):
            addrs = b"".join(socket.inet_aton("172.%d.%d.%d" % (16 + k, j // 250 + 1, j % 250 + 1))
                             for j in range(first, min(per, first + 120)))
            tc = struct.pack("!HHHH", seq & 0xffff, 1, 0x0201, 0) + struct.pack("!BBH", 16, 0, 0) + me + addrs
            m = struct.pack("!BBH", 2, 0, 4 + len(tc)) + tc
            s.sendto(struct.pack("!HH", 4 + len(m), 0) + m, (daemon, 698))
            seq = (seq + 1) & 0xffff
    time.sleep(2)
)";

// Sends COUNT requests of TYPE (8 bytes each) to the daemon from one socket
// and prints the bytes sent and received within two seconds.
const char* const REFLECT = R"(import socket, struct, sys, time
daemon, kind, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("0.0.0.0", 0))
sent = 0
for i in range(count):
    d = struct.pack("!HHBBH", 8, 0, kind, 0, 4)
    s.sendto(d, (daemon, 698))
    sent += len(d)
got = 0
s.settimeout(0.2)
end = time.time() + 2
while time.time() < end:
    try:
        got += len(s.recv(65536))
    except socket.timeout:
        pass
print(sent, got)
)";

// Binds the abstract name first and answers every request with a forged
// status, as any user can.
const char* const SQUATTER = R"(import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + sys.argv[1])
while True:
    data, peer = s.recvfrom(100)
    if peer:
        s.sendto(b"address\t10.86.0.1\nroutes\t9999\n", peer)
)";

// Floods the status socket from one unprivileged process.
const char* const STATUS_FLOOD = R"(import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("")
s.setblocking(False)
end = time.time() + float(sys.argv[2])
while time.time() < end:
    try:
        s.sendto(b"status\n", "\0" + sys.argv[1])
    except (BlockingIOError, ConnectionRefusedError):
        pass
)";

// Prints the largest gap, in ms, between HELLOs from the daemon heard on
// port 698 over the given seconds.
const char* const HELLO_GAPS = R"(import socket, sys, time
daemon, seconds = sys.argv[1], float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 698))
s.settimeout(0.1)
last, gap, end = None, 0.0, time.time() + seconds
while time.time() < end:
    try:
        d, a = s.recvfrom(2048)
    except socket.timeout:
        continue
    if a[0] == daemon and len(d) > 4 and d[4] == 1:
        t = time.time()
        if last is not None:
            gap = max(gap, t - last)
        last = t
print(int(gap * 1000))
)";

std::string which(const char* program) {
  std::string p = test::run_argv({"sh", "-c", std::string("command -v ") + program}).output;
  p.erase(p.find_last_not_of("\n") + 1);
  return p;
}

// The system's interpreter: the scripts also run as nobody, who may not
// reach one in root's home.
std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : which("python3"); }

uint64_t cpu_ticks(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 1; in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return utime + stime;
}

std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

class trust_netns : public testing::Test {
 protected:
  void SetUp() override {
    std::string why = test::mesh_skip_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (test::run_argv({"sh", "-c", "command -v python3 && command -v setpriv"}).status != 0)
      GTEST_SKIP() << "needs python3 and setpriv";
    seg = std::make_unique<segment>(2, SUBNET);
    ASSERT_TRUE(seg->ok()) << seg->error();
    ASSERT_EQ(::chmod(scripts.path().c_str(), 0755), 0);
  }

  void start_daemon(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {test::kelpd_binary(), "-z", "-i", seg->device()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(daemon.start(seg->node(1).name(), dir.path(), argv));
    ASSERT_TRUE(eventually([&] { return ctl(1, "neighbors").status == 0; }, 5000)) << daemon.stderr_text();
  }
  std::string script(const char* name, const char* text) {
    std::string path = scripts.file(name);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
    return path;
  }
  test::run_result ctl(int node, const std::string& args) {
    return seg->node(node).run(test::kelpctl_binary() + " " + args);
  }
  // As user nobody in the daemon's namespace.
  test::run_result as_nobody(const std::string& cmd) {
    return seg->node(1).run("setpriv --reuid=65534 --regid=65534 --clear-groups " + cmd);
  }
  uint64_t status_value(const std::string& name) {
    std::string text = ctl(1, "status").output;
    size_t at = text.find(name + ":");
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(text.find_first_of("0123456789", at)));
  }

  std::unique_ptr<segment> seg;
  temp_dir dir{"trust-daemon"};
  temp_dir scripts{"trust-scripts"};
  daemon_process daemon, helper;
};

// An unprivileged user sends UPDATE NEIGHBORHOOD "remove" and TRACE ON to
// 127.0.0.1:698 from its own port: both refused and counted.
TEST_F(trust_netns, StateChangesFromAnUnprivilegedLocalPortAreRefused) {
  start_daemon({"-f"});
  const std::string send =
      python() +
      " -c \"import socket,struct; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
      "[s.sendto(d,('127.0.0.1',698)) for d in (struct.pack('!HHBBHHHBBH4s',20,0,8,0,16,0,0,2,0,8,"
      "socket.inet_aton('" +
      seg->address(2) + "')), struct.pack('!HHBBH3s',11,0,6,0,7,b'kt\\0'))]\"";
  ASSERT_EQ(as_nobody(send).status, 0);
  // The update is counted; TRACE ON from a port above 1024 was already
  // ignored without a count.
  EXPECT_TRUE(eventually([&] { return status_value("dropped: control refused") == 1; }, 3000))
      << ctl(1, "status").output;
  EXPECT_FALSE(std::ifstream(dir.file("kt")).good()) << "no trace file";
  std::printf("figure: unprivileged local state changes taken 0 of 2 (control refused %llu)\n",
              static_cast<unsigned long long>(status_value("dropped: control refused")));
}

// A user binds the status name before the daemon starts: the daemon says
// so, and root's kelpctl status refuses the squatter's answer.
TEST_F(trust_netns, ASquattedStatusNameIsToldAndItsAnswerRefused) {
  const std::string name = "kelpd-status/" + seg->device();
  ASSERT_TRUE(helper.start(seg->node(1).name(), scripts.path(),
                           {which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", python(),
                            script("squat.py", SQUATTER), name}));
  ASSERT_TRUE(
      eventually([&] { return seg->node(1).run("grep -q @" + name + " /proc/net/unix").status == 0; }, 3000));
  start_daemon();
  EXPECT_TRUE(eventually(
      [&] { return daemon.stderr_text().find("is taken by another process") != std::string::npos; }, 3000))
      << daemon.stderr_text();
  auto status = ctl(1, "status " + seg->device());
  EXPECT_EQ(status.status, 4) << status.output;
  EXPECT_NE(status.output.find("answered by uid 65534"), std::string::npos) << status.output;
  EXPECT_EQ(status.output.find("9999"), std::string::npos) << "the forged figures are not shown";
}

// 14 unprivileged processes flood the status socket: the daemon's HELLOs
// keep their pace, and root's kelpctl status is still answered.
TEST_F(trust_netns, AStatusSocketFloodDoesNotStallTheDaemon) {
  start_daemon();
  const std::string name = "kelpd-status/" + seg->device();
  std::vector<std::unique_ptr<daemon_process>> flooders;
  const std::string flood = script("flood.py", STATUS_FLOOD);
  const uint64_t before = cpu_ticks(daemon.pid());
  for (int i = 0; i < 14; ++i) {
    flooders.push_back(std::make_unique<daemon_process>());
    ASSERT_TRUE(flooders.back()->start(
        seg->node(1).name(), scripts.path(),
        {which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", python(), flood, name, "10"},
        scripts.file("flood" + std::to_string(i) + ".out"),
        scripts.file("flood" + std::to_string(i) + ".err")));
  }
  auto gaps = seg->node(2).run(python() + " " + script("gaps.py", HELLO_GAPS) + " " + seg->address(1) + " 8");
  const uint64_t ticks = cpu_ticks(daemon.pid()) - before;
  auto status = ctl(1, "status");
  for (auto& f : flooders) {
    f->wait(4000);
    EXPECT_EQ(f->exit_code(), 0) << f->stderr_text();
  }
  ASSERT_EQ(gaps.status, 0) << gaps.output;
  const int gap_ms = std::stoi(gaps.output);
  std::printf("figure: status flood by 14 users: largest HELLO gap %d ms, daemon CPU %.0f%% over ~8 s\n",
              gap_ms, 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 8.0);
  EXPECT_LT(gap_ms, 3500) << "HELLOs every 2 s, one late tick at most";
  EXPECT_EQ(status.status, 0) << status.output;
}

// Forged on-link sources get cookies only; kelpctl on the link gets a table
// of 10 000 routes in full.
TEST_F(trust_netns, RepliesToUnprovenAddressesStaySmallAndProvenOnesComeInFull) {
  ASSERT_TRUE(seg->node(2).must("for i in $(seq 100 104); do ip addr add " + std::string(SUBNET) +
                                ".$i/32 dev " + seg->device() + " || exit 1; done"))
      << seg->node(2).error();
  start_daemon();
  ASSERT_TRUE(helper.start(
      seg->node(2).name(), scripts.path(),
      {python(), script("mesh.py", FAKE_MESH), seg->address(1), std::string(SUBNET) + ".", "5", "2000"}));
  ASSERT_TRUE(eventually([&] { return status_value("routes") >= 10000; }, 30000)) << ctl(1, "status").output;
  const uint64_t routes = status_value("routes");

  for (int kind : {3, 4}) {
    auto r = seg->node(2).run(python() + " " + script("reflect.py", REFLECT) + " " + seg->address(1) + " " +
                              std::to_string(kind) + " 50");
    ASSERT_EQ(r.status, 0) << r.output;
    unsigned long sent = 0, got = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "%lu %lu", &sent, &got), 2) << r.output;
    std::printf("figure: %s toward an unproven address: %lu bytes for %lu sent (%.1fx) at %llu routes\n",
                kind == 3 ? "HELLO REQUEST" : "ROUTE REQUEST", got, sent,
                static_cast<double>(got) / static_cast<double>(sent),
                static_cast<unsigned long long>(routes));
    EXPECT_LE(got, 3 * sent);
  }

  auto listed = ctl(2, "-H " + seg->address(1) + " -w 5 routes");
  ASSERT_EQ(listed.status, 0) << listed.output.substr(0, 500);
  size_t lines = 0;
  for (char c : listed.output) lines += c == '\n';
  std::printf("figure: kelpctl -H routes on the link: %zu routes listed of %llu\n", lines - 1,
              static_cast<unsigned long long>(routes));
  EXPECT_GE(lines - 1, 10000u);
}

// Started with -u nobody: the daemon runs as nobody with CAP_NET_ADMIN
// alone, still installs routes, and TRACE ON creates its file as nobody.
TEST_F(trust_netns, AfterStartUpTheDaemonKeepsOnlyCapNetAdmin) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  start_daemon({"-u", "nobody"});
  EXPECT_EQ(status_field(daemon.pid(), "Uid").substr(1, 5), "65534") << status_field(daemon.pid(), "Uid");
  EXPECT_EQ(status_field(daemon.pid(), "CapEff"), "\t0000000000001000");  // CAP_NET_ADMIN
  EXPECT_EQ(status_field(daemon.pid(), "CapPrm"), "\t0000000000001000");
  std::printf("figure: after start-up uid%s, CapEff%s, CapBnd%s\n", status_field(daemon.pid(), "Uid").c_str(),
              status_field(daemon.pid(), "CapEff").c_str(), status_field(daemon.pid(), "CapBnd").c_str());
  // A neighbor after the switch: its route goes into the kernel.
  ASSERT_TRUE(seg->node(2).must("for i in 100; do ip addr add " + std::string(SUBNET) + ".$i/32 dev " +
                                seg->device() + "; done"));
  ASSERT_TRUE(helper.start(
      seg->node(2).name(), scripts.path(),
      {python(), script("mesh.py", FAKE_MESH), seg->address(1), std::string(SUBNET) + ".", "1", "3"}));
  EXPECT_TRUE(
      eventually([&] { return seg->node(1).run("ip route show | grep -q 172.16.1.1").status == 0; }, 10000))
      << seg->node(1).run("ip route show").output << daemon.stderr_text();
  auto on = ctl(1, "trace-on after.trace");
  EXPECT_EQ(on.status, 0) << on.output;
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return ::stat(dir.file("after.trace").c_str(), &st) == 0; }, 3000));
  EXPECT_EQ(st.st_uid, 65534u);
  ctl(1, "trace-off");
}

}  // namespace
}  // namespace kelp
