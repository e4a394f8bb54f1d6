// An on-link host without the key against three real daemons in a chain
// n1 - n2 - n3 that it hears and reaches all: it captures their datagrams
// and replays them in their senders' names, forges a TC in n2's name with
// sequence numbers far ahead of n2's own, and sends HELLOs claiming every node as
// its symmetric neighbor. With a key the daemons' routes, neighbors and
// MPRs do not change and the refusals are counted; the same attacks on the
// same mesh without a key take hold.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh_harness.hpp"
#include "support/messages.hpp"
#include "wire/format.hpp"

namespace kelp {
namespace {

using test::eventually;

constexpr const char* BROADCAST = "10.99.255.255";
constexpr const char* BOGUS = "10.99.0.77";  // a destination the forged TC invents

struct captured {
  uint32_t source;
  std::vector<uint8_t> bytes;
};

// Listens on port 698 in the attacker's namespace for ms and keeps the
// datagrams of the daemons (every source but the attacker's).
bool capture(const std::string& ns, int ms, std::vector<captured>& out) {
  // The child writes what it heard into a file; the parent reads it back.
  test::temp_dir dir("kelp-capture");
  const std::string path = dir.file("captured");
  int rc = test::in_netns(ns, [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 2;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(OLSR_PORT);
    if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 3;
    std::ofstream f(path, std::ios::binary);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      uint32_t a = from.sin_addr.s_addr;
      uint16_t size = static_cast<uint16_t>(n);
      f.write(reinterpret_cast<const char*>(&a), 4);
      f.write(reinterpret_cast<const char*>(&size), 2);
      f.write(reinterpret_cast<const char*>(buf), n);
    }
    ::close(s);
    return 0;
  });
  if (rc != 0) return false;
  std::ifstream f(path, std::ios::binary);
  for (;;) {
    captured c;
    uint16_t size = 0;
    if (!f.read(reinterpret_cast<char*>(&c.source), 4) || !f.read(reinterpret_cast<char*>(&size), 2)) break;
    c.bytes.resize(size);
    if (!f.read(reinterpret_cast<char*>(c.bytes.data()), size)) break;
    out.push_back(std::move(c));
  }
  return true;
}

// Sends each datagram from source:698 to dest:698 over a raw socket, so
// that the source may be another node's address; gap_ms between them.
bool send_spoofed(const std::string& ns, const std::vector<captured>& datagrams, const std::string& dest,
                  int gap_ms = 20) {
  int rc = test::in_netns(ns, [&] {
    int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (s < 0) return 2;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(dest.c_str());
    for (const auto& d : datagrams) {
      std::vector<uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + d.bytes.size());
      auto* ip = reinterpret_cast<iphdr*>(pkt.data());
      ip->version = 4;
      ip->ihl = 5;
      ip->ttl = 1;
      ip->protocol = IPPROTO_UDP;
      ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
      ip->saddr = d.source;
      ip->daddr = to.sin_addr.s_addr;
      auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
      udp->source = htons(OLSR_PORT);
      udp->dest = htons(OLSR_PORT);
      udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + d.bytes.size()));
      udp->check = 0;  // none, which IPv4 allows
      std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), d.bytes.data(), d.bytes.size());
      if (::sendto(s, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    }
    ::close(s);
    return 0;
  });
  return rc == 0;
}

// The sequence number and MSSN of the last TC of originator heard.
bool last_tc_numbers(const std::vector<captured>& heard, uint32_t originator, uint16_t& seq, uint16_t& mssn) {
  bool found = false;
  for (const auto& c : heard) {
    const std::vector<uint8_t>& d = c.bytes;
    for (size_t at = PACKET_HEADER_SIZE; at + MESSAGE_HEADER_SIZE <= d.size();) {
      const uint8_t* msg = d.data() + at;
      size_t size = get16(msg + off::message_size);
      if (size < MESSAGE_HEADER_SIZE || size > d.size() - at) break;
      if (msg[off::type] == TC_MSG && size >= TC_HEADER_SIZE && get_addr(msg + off::tc_originator) == originator) {
        seq = get16(msg + off::tc_seq);
        mssn = get16(msg + off::tc_mssn);
        found = true;
      }
      at += size;
    }
  }
  return found;
}

// What the three daemons hold: kernel routes and neighbors with their
// status (MPR among them), one sorted text per node.
struct mesh_view {
  std::vector<std::string> routes, neighbors;
  friend bool operator==(const mesh_view&, const mesh_view&) = default;
};

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string print(const mesh_view& v) {
  std::string out;
  for (size_t i = 0; i < v.routes.size(); ++i)
    out += "n" + std::to_string(i + 1) + " routes:\n" + v.routes[i] + "n" + std::to_string(i + 1) +
           " neighbors:\n" + v.neighbors[i];
  return out;
}

class integrity_netns : public test::mesh_test {
 protected:
  // The chain and the attacker n4, which hears and reaches every node.
  void build(bool keyed) {
    const std::string topo = dir.file("topology", "n1 n2\nn2 n3\nn4 n1\nn4 n2\nn4 n3\n");
    std::vector<std::string> options = {"--no-start"};
    if (keyed) {
      const std::string keys =
          dir.file("mesh.keys", "1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f send\n");
      ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
      options.push_back("--arg=-k");
      options.push_back("--arg=" + keys);
    }
    test::run_result up = m.up(topo, options, 60, false);
    ASSERT_EQ(up.status, 0) << up.output;
    for (const char* i : {"1", "2", "3"}) {
      test::run_result r = m.run("start", {i});
      ASSERT_EQ(r.status, 0) << r.output;
    }
    // Converged: the ends reach each other through n2, n2 is the MPR of
    // both, and the view holds still.
    ASSERT_TRUE(eventually(
        [&] {
          test::kernel_route r1, r3;
          return m.route(1, "10.99.0.3", &r1) && r1.gateway == "10.99.0.2" && m.route(3, "10.99.0.1", &r3) &&
                 r3.gateway == "10.99.0.2" && neighbors(1).find("10.99.0.2        MPR") != std::string::npos &&
                 neighbors(3).find("10.99.0.2        MPR") != std::string::npos;
        },
        60000, 500))
        << print(view());
    // Two TC rounds for the topology tables to settle.
    std::this_thread::sleep_for(std::chrono::seconds(8));
  }

  std::string neighbors(int i) {
    return sorted_lines(m.sh(i, test::kelpctl_binary() + " neighbors").output);
  }
  std::string status(int i) { return m.sh(i, test::kelpctl_binary() + " status").output; }

  mesh_view view() {
    mesh_view v;
    for (int i = 1; i <= 3; ++i) {
      v.routes.push_back(sorted_lines(m.sh(i, "ip route show proto 0x4b").output));
      v.neighbors.push_back(neighbors(i));
    }
    return v;
  }

  // Every attack in turn. A forged number far ahead holds only until the
  // originator's next TC, so whether the forgery took is watched for at
  // once, not at the end.
  void attack() {
    std::vector<captured> heard;
    // Longer than the TC interval, so that one of n2's TCs is among them.
    ASSERT_TRUE(capture(m.ns(4), 8000, heard));
    ASSERT_GE(heard.size(), 3u) << "nothing heard from the daemons";
    // Replayed in their senders' names, twice over.
    ASSERT_TRUE(send_spoofed(m.ns(4), heard, BROADCAST));
    ASSERT_TRUE(send_spoofed(m.ns(4), heard, BROADCAST));

    const uint32_t n1 = inet_addr("10.99.0.1"), n2 = inet_addr("10.99.0.2"), n3 = inet_addr("10.99.0.3");
    const uint32_t attacker = inet_addr("10.99.0.4");
    // n2's TC from the future, naming a destination that does not exist:
    // its numbers far ahead of the last ones heard, in serial arithmetic.
    uint16_t seq = 0, mssn = 0;
    ASSERT_TRUE(last_tc_numbers(heard, n2, seq, mssn)) << "no TC of n2 heard";
    test::tc_fields forged;
    forged.originator = n2;
    forged.seq = static_cast<uint16_t>(seq + 30000);
    forged.mssn = static_cast<uint16_t>(mssn + 30000);
    forged.selectors = {inet_addr(BOGUS)};
    for (int k = 0; k < 3 && !forged_route; ++k) {
      std::vector<captured> tc(1, {n2, test::datagram_of({test::tc_message_bytes(forged)})});
      ASSERT_TRUE(send_spoofed(m.ns(4), tc, BROADCAST, 0));
      forged_route = eventually([&] { return m.route(1, BOGUS) || m.route(3, BOGUS); }, 1000, 50);
      ++forged.seq;
    }
    // The attacker claims every node as a symmetric neighbor, and as its
    // MPR, for longer than a neighbor's hold time.
    std::vector<captured> hellos(
        8, {attacker, test::datagram_of({test::hello_message_bytes(
                          {{MPR_NEIGHBOR, n1}, {MPR_NEIGHBOR, n2}, {MPR_NEIGHBOR, n3}})})});
    ASSERT_TRUE(send_spoofed(m.ns(4), hellos, BROADCAST, 1000));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  test::temp_dir dir{"kelp-integrity"};
  bool forged_route = false;  // an end node routed to the forged TC's destination
};

TEST_F(integrity_netns, KeyedNodesIgnoreAnOnLinkHostWithoutTheKey) {
  build(true);
  if (HasFatalFailure()) return;
  const mesh_view before = view();
  attack();
  if (HasFatalFailure()) return;
  const mesh_view after = view();
  EXPECT_EQ(print(after), print(before));
  EXPECT_FALSE(forged_route);
  for (int i = 1; i <= 3; ++i) {
    std::string s = status(i);
    SCOPED_TRACE("n" + std::to_string(i) + "\n" + s);
    // The attacker's HELLOs carry no block (n2 takes the TCs in its name
    // for its own, heard back); the replays carry valid MACs and old
    // counters.
    std::smatch mt;
    ASSERT_TRUE(std::regex_search(s, mt, std::regex("dropped: no integrity block: +([0-9]+)")));
    EXPECT_GE(std::stoi(mt[1]), 8);
    ASSERT_TRUE(std::regex_search(s, mt, std::regex("dropped: replayed: +([0-9]+)")));
    EXPECT_GT(std::stoi(mt[1]), 0);
  }
}

TEST_F(integrity_netns, WithoutAKeyTheSameAttacksTakeHold) {
  build(false);
  if (HasFatalFailure()) return;
  const mesh_view before = view();
  attack();
  if (HasFatalFailure()) return;
  const mesh_view after = view();
  EXPECT_NE(print(after), print(before));
  // The forged TC gave an end a route to a node that does not exist (until
  // n2's next TC), and the attacker became every node's symmetric neighbor.
  EXPECT_TRUE(forged_route);
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(after.neighbors[i - 1].find("10.99.0.4"), std::string::npos) << print(after);
}

// kelpctl on another host: with the key its trace-on is taken; without it,
// or with another key, not, although the daemon names that host with -c.
TEST(integrity_control_netns, KelpctlSignsStateChangesForAKeyedDaemon) {
  if (!test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
  if (access(test::kelpd_binary().c_str(), X_OK) != 0) GTEST_SKIP() << test::kelpd_binary() << " is not built";
  test::segment seg(2, "10.84.0");
  ASSERT_TRUE(seg.ok()) << seg.error();
  test::temp_dir dir("kelpd-keyed");
  test::temp_dir keys("kelp-keys");
  const std::string ours =
      keys.file("ours", "1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");
  const std::string other =
      keys.file("other", "1 ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n");
  ASSERT_EQ(chmod(ours.c_str(), 0600), 0);
  ASSERT_EQ(chmod(other.c_str(), 0600), 0);
  test::daemon_process d;
  ASSERT_TRUE(d.start(seg.node(1).name(), dir.path(),
                      {test::kelpd_binary(), "-z", "-i", seg.device(), "-k", ours, "-c", seg.address(2)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const std::string ctl = test::kelpctl_binary() + " -H " + seg.address(1) + " ";
  struct attempt {
    std::string args, file;
    bool taken;
  } attempts[] = {
      {"trace-on unsigned.trace", "unsigned.trace", false},
      {"-k " + other + " trace-on other.trace", "other.trace", false},
      {"-k " + ours + " trace-on signed.trace", "signed.trace", true},
  };
  for (const auto& a : attempts) {
    test::run_result r = seg.node(2).run(ctl + a.args);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(access(dir.file(a.file).c_str(), F_OK) == 0, a.taken) << a.args << "\n" << r.output;
    if (a.taken) {
      EXPECT_EQ(r.status, 0) << r.output;
    }
  }
  // Signed trace-off closes it again: later events no longer reach it.
  test::run_result off = seg.node(2).run(ctl + "-k " + ours + " trace-off");
  EXPECT_EQ(off.status, 0) << off.output;
  std::string status = seg.node(1).run(test::kelpctl_binary() + " status").output;
  EXPECT_NE(status.find("dropped: no integrity block:   1"), std::string::npos) << status;
  EXPECT_NE(status.find("dropped: bad integrity block:  1"), std::string::npos) << status;
  EXPECT_TRUE(d.running());
  d.signal(SIGINT);
  d.wait(5000);
}

}  // namespace
}  // namespace kelp
