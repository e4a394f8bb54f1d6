// Real daemons beaconing on one link: the periodic HELLO seen from another
// host, two daemons finding each other, requests from tools, and control
// messages from a host that is not allowed to send them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"
#include "support/netns.hpp"
#include "wire/decode.hpp"
#include "wire/format.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::segment;
using test::temp_dir;

const std::string& KELPD = test::kelpd_binary();

// Steady time rather than wall-clock time, so that a clock adjustment cannot distort the deadlines
// or the measured HELLO intervals.
int64_t ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A UDP socket bound to the given port, with IP_PKTINFO for the destination.
int udp_socket(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  // The zeroed address means INADDR_ANY, so the socket hears broadcasts as well as datagrams sent
  // to the host's own address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// One datagram with its arrival time, source and destination. The replies that ask returns carry
// only the source port and the bytes; their other fields keep their defaults.
struct received {
  int64_t at_ms = 0;
  sockaddr_in from{};
  in_addr to{};
  std::vector<uint8_t> bytes;
};

// Receives datagrams until the deadline or until `enough` returns true.
std::vector<received> receive_for(int s, int ms,
                                  const std::function<bool(const std::vector<received>&)>& enough) {
  std::vector<received> got;
  int64_t end = ms_now() + ms;
  // The predicate is tested before each wait, and an empty one means collecting until the
  // deadline.
  while (ms_now() < end && !(enough && enough(got))) {
    pollfd p{s, POLLIN, 0};
    // The deadline can pass between the loop test and this call, and a negative timeout would make
    // poll block without limit, hence the floor of 1 ms.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, end - ms_now()))) <= 0) continue;
    received r;
    uint8_t buf[2048];
    char ctrl[256];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &r.from;
    m.msg_namelen = sizeof r.from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(s, &m, 0);
    if (n < 0) continue;
    r.at_ms = ms_now();
    // The source address comes through msg_name, but the destination arrives only as ancillary
    // data. It is what lets a test tell a broadcast from a unicast.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        r.to = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
    r.bytes.assign(buf, buf + n);
    got.push_back(std::move(r));
  }
  return got;
}

bool send_to(int s, const std::string& address, const std::vector<uint8_t>& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(OLSR_PORT);
  to.sin_addr.s_addr = inet_addr(address.c_str());
  return ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

// Byte 4 is the type of the first message, just past the packet header. The minimum of 12 is that
// header plus the fixed HELLO part, 4 + 8, so reading the sequence number at bytes 8 and 9 stays
// in bounds.
bool is_hello(const received& r) { return r.bytes.size() >= 12 && r.bytes[4] == HELLO_MSG; }

// Gives each test a fresh segment of three nodes. A skip or a fatal failure in SetUp keeps the
// test body from running, so the bodies can use seg without checking it.
class beacon : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
    if (access(KELPD.c_str(), X_OK) != 0) GTEST_SKIP() << KELPD << " is not built";
    seg = std::make_unique<segment>(3, "10.79.0");
    ASSERT_TRUE(seg->ok()) << seg->error();
  }
  std::unique_ptr<segment> seg;
};

TEST_F(beacon, ListenerHearsTheStartupHelloThenOneEveryTwoSeconds) {
  std::string message;
  // The listener runs in node 2's namespace and is bound before the daemon starts.
  std::thread listener([&] {
    test::in_netns(
        seg->node(2).name(),
        [&](std::string& out) {
          int s = udp_socket(OLSR_PORT);
          if (s < 0) return 2;
          std::ostringstream text;
          // Four HELLOs span three intervals, about 6 s, so the 9 s limit leaves room for the head
          // start below and for the daemon to come up.
          auto got = receive_for(s, 9000, [](const std::vector<received>& g) {
            int hellos = 0;
            for (const auto& r : g) hellos += is_hello(r);
            return hellos >= 4;
          });
          for (const auto& r : got) {
            if (!is_hello(r)) continue;
            // One line per HELLO, in the field order the parsing loop below expects. inet_ntoa
            // reuses a static buffer, but C++17 evaluates the operands of << left to right, so the
            // first address is written out before the second call overwrites it.
            text << r.at_ms << ' ' << get16(&r.bytes[8]) << ' ' << inet_ntoa(r.from.sin_addr) << ' '
                 << ntohs(r.from.sin_port) << ' ' << inet_ntoa(r.to) << '\n';
          }
          out = text.str();
          ::close(s);
          return 0;
        },
        &message, 20000);
  });
  // Half a second for the listener to bind its port; a HELLO sent before that would not be
  // captured.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  temp_dir dir("kelpd-beacon");
  daemon_process d;
  ASSERT_TRUE(d.start(seg->node(1).name(), dir.path(), {KELPD, "-z", "-i", seg->device()}));
  // The daemon has to keep running until the listener has counted its HELLOs, and message may be
  // read only once the thread has ended.
  listener.join();
  d.signal(SIGINT);
  d.wait(5000);

  std::istringstream in(message);
  std::vector<int64_t> times;
  std::vector<int> seqs;
  int64_t t;
  int seq, port;
  std::string from, to;
  while (in >> t >> seq >> from >> port >> to) {
    EXPECT_EQ(from, seg->address(1));
    EXPECT_EQ(port, OLSR_PORT);
    EXPECT_EQ(to, seg->broadcast());
    times.push_back(t);
    seqs.push_back(seq);
  }
  ASSERT_GE(times.size(), 4u) << message << d.stderr_text();
  for (size_t i = 1; i < times.size(); ++i) {
    // Consecutive numbers show that no HELLO was lost or doubled, and each gap may lie between
    // 1600 and 2400 ms.
    EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), 2000.0, 400.0) << "HELLO " << i;
  }
}

// Starts daemons on nodes 1 and 2; node 3 plays the operator's tool.
class beacon_pair : public beacon {
 protected:
  // i is the node number, 1 or 2, and the arrays count from 0. A failed ASSERT_TRUE returns from
  // this helper only, so the calling test carries on.
  void start(int i, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{KELPD, "-z", "-i", seg->device()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(daemons[i - 1].start(seg->node(i).name(), dirs[i - 1].path(), argv));
  }
  // Also runs after a failed assertion, so a daemon still up is stopped before the segment goes
  // away.
  void TearDown() override {
    for (auto& d : daemons)
      if (d.running()) {
        d.signal(SIGINT);
        d.wait(5000);
      }
  }
  // Sends one datagram from node 3's port `port` to node `to` and collects the replies.
  std::vector<received> ask(int to, uint16_t port, const std::vector<uint8_t>& bytes, int wait_ms = 1500) {
    // The callback hands its result back as text, so each reply travels as a line of source port,
    // colon and decimal bytes, such as 698:0,12,1, and is parsed again below. With no predicate
    // given, every call that gets its request out lasts the full wait_ms.
    std::vector<received> replies;
    std::string blob;
    test::in_netns(
        seg->node(3).name(),
        [&](std::string& out) {
          int s = udp_socket(port);
          if (s < 0) return 2;
          if (!send_to(s, seg->address(to), bytes)) return 3;
          for (const auto& r : receive_for(s, wait_ms, nullptr)) {
            out += std::to_string(ntohs(r.from.sin_port)) + ":";
            for (uint8_t b : r.bytes) out += std::to_string(b) + ",";
            out += "\n";
          }
          ::close(s);
          return 0;
        },
        &blob, 10000);
    std::istringstream in(blob);
    std::string line;
    while (std::getline(in, line)) {
      received r;
      r.from.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(0, line.find(':')))));
      std::istringstream bytes(line.substr(line.find(':') + 1));
      std::string b;
      while (std::getline(bytes, b, ',')) r.bytes.push_back(static_cast<uint8_t>(std::stoi(b)));
      replies.push_back(std::move(r));
    }
    return replies;
  }
  // Link types under which node `of`'s HELLO reply lists each address.
  std::vector<std::pair<std::string, int>> neighbors_of(int of) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : ask(of, 5555, test::control_datagram(HELLO_REQUEST))) {
      if (!is_hello(r)) continue;
      hello_message h;
      sockaddr_in from{};
      stream quiet = stream::null_sink();
      // The decoder expects a message, so the 4-byte packet header is skipped in both pointer and
      // length. The zeroed source does not matter here, as only the links are used.
      decode_hello(quiet, h, r.bytes.data() + 4, static_cast<int>(r.bytes.size()) - 4, from);
      for (const auto& e : h.hello_neighbors) out.emplace_back(inet_ntoa(in_addr{e.address}), e.link_type);
    }
    return out;
  }

  // Index 0 belongs to node 1. Separate directories keep the files of the two daemons apart, which
  // the trace test relies on.
  daemon_process daemons[2];
  temp_dir dirs[2] = {temp_dir("kelpd-a"), temp_dir("kelpd-b")};
};

TEST_F(beacon_pair, TwoDaemonsListEachOtherAsSymmetricWithinSixSeconds) {
  start(1);
  start(2);
  // A round takes about 3.5 s: the 500 ms sleep and two requests of 1500 ms each. The deadline is
  // tested only between rounds, so the second starts near 3.5 s and is the last.
  int64_t end = ms_now() + 6000;
  bool a_sees_b = false, b_sees_a = false;
  while (ms_now() < end && !(a_sees_b && b_sees_a)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto has = [](const std::vector<std::pair<std::string, int>>& v, const std::string& a) {
      // An address listed under another link type does not count yet.
      for (const auto& [addr, type] : v)
        if (addr == a && type == 2) return true;
      return false;
    };
    a_sees_b = has(neighbors_of(1), seg->address(2));
    b_sees_a = has(neighbors_of(2), seg->address(1));
  }
  EXPECT_TRUE(a_sees_b);
  EXPECT_TRUE(b_sees_a);
}

TEST_F(beacon_pair, HelloRequestFromAToolPortIsAnsweredToThatPort) {
  start(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The full 1500 ms wait would also catch a second answer. Periodic HELLOs go to port 698, so
  // they do not reach this socket on 5555 and cannot upset the count.
  auto replies = ask(1, 5555, test::control_datagram(HELLO_REQUEST));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(is_hello(replies[0]));
  EXPECT_EQ(ntohs(replies[0].from.sin_port), OLSR_PORT);
  // The packet length field must match the bytes actually received.
  EXPECT_EQ(get16(&replies[0].bytes[0]), replies[0].bytes.size());
}

TEST_F(beacon_pair, TraceOnIsTakenOnlyFromHostsNamedWithMinusC) {
  // Node 1 does not name node 3; node 2 does. Both get the same TRACE ON from
  // a privileged port of node 3.
  start(1);
  start(2, {"-c", seg->address(3)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ask(1, 1000, test::control_datagram(TRACE_ON_MSG, "remote.trace"), 300);
  ask(2, 1000, test::control_datagram(TRACE_ON_MSG, "remote.trace"), 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The daemons run in different directories, so where the file turns up shows which of them
  // obeyed.
  EXPECT_EQ(access(dirs[0].file("remote.trace").c_str(), F_OK), -1) << "node 1 took TRACE ON from a stranger";
  EXPECT_EQ(access(dirs[1].file("remote.trace").c_str(), F_OK), 0) << "node 2 refused a host named with -c";
  // Without this check, a daemon that had died would look the same as one that refused.
  EXPECT_TRUE(daemons[0].running());
  // A name with a directory part is refused even from an allowed host.
  ask(2, 1000, test::control_datagram(TRACE_OFF_MSG), 300);
  // Tracing was switched off just before, so this request does not meet a trace that is already
  // running.
  ask(2, 1000, test::control_datagram(TRACE_ON_MSG, "../escape.trace"), 300);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // This is where the name would lead if it were opened relative to the daemon's directory.
  EXPECT_EQ(access((dirs[1].path() + "/../escape.trace").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace kelp
