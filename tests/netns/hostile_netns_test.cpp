// A real daemon against hosts that are not part of its mesh: one on the
// same link with an address outside the interface's network, and one behind
// a second interface of the node carrying another network. Each sends a
// HELLO listing the node and a TC announcing a default route through
// itself; the node must install nothing. A host on the mesh network sending
// the same HELLO is the control that shows the datagrams do arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/messages.hpp"
#include "support/netns.hpp"
#include "wire/format.hpp"

namespace kelp {
namespace {

using test::daemon_process;
using test::eventually;
using test::segment;
using test::temp_dir;

// Sends the datagrams from source:698 to dest:698 inside namespace ns.
bool send_from(const std::string& ns, const std::string& source, const std::string& dest,
               const std::vector<std::vector<uint8_t>>& datagrams) {
  int rc = test::in_netns(ns, [&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 2;
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(OLSR_PORT);
    from.sin_addr.s_addr = inet_addr(source.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return 3;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(OLSR_PORT);
    to.sin_addr.s_addr = inet_addr(dest.c_str());
    for (const auto& d : datagrams) {
      if (::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return 4;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::close(s);
    return 0;
  });
  return rc == 0;
}

// A HELLO listing the node, then a TC of the sender announcing 0.0.0.0/0.
std::vector<std::vector<uint8_t>> takeover(const std::string& sender, const std::string& node) {
  const uint32_t s = inet_addr(sender.c_str());
  return {test::datagram_of({test::hello_message_bytes({{SYM_NEIGHBOR, inet_addr(node.c_str())}})}),
          test::datagram_of({test::tc_message_bytes({s, 7, 1, 16, {inet_addr(node.c_str())}, {{s, 0, 0}}})})};
}

class hostile_netns : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root for network namespaces";
    if (access(test::kelpd_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << test::kelpd_binary() << " is not built";
    seg = std::make_unique<segment>(2, "10.83.0");
    ASSERT_TRUE(seg->ok()) << seg->error();
    // Reverse-path filtering would hide the off-link source before the
    // daemon sees it; the daemon must hold without that help.
    ASSERT_TRUE(
        seg->node(1).must("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 "
                          "net.ipv4.conf." +
                          seg->device() + ".rp_filter=0"))
        << seg->node(1).error();
  }
  void TearDown() override {
    if (daemon.running()) {
      daemon.signal(SIGINT);
      daemon.wait(5000);
    }
  }
  void start_daemon() {
    ASSERT_TRUE(
        daemon.start(seg->node(1).name(), dir.path(), {test::kelpd_binary(), "-z", "-i", seg->device()}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string kelp_routes() { return seg->node(1).run("ip route show proto 0x4b").output; }

  std::unique_ptr<segment> seg;
  daemon_process daemon;
  temp_dir dir{"kelpd-hostile"};
};

TEST_F(hostile_netns, OffLinkAndOtherInterfaceSendersInstallNothing) {
  // The off-link host: a second address on node 2's link device.
  ASSERT_TRUE(seg->node(2).must("ip addr add 203.0.113.9/24 dev " + seg->device())) << seg->node(2).error();
  // A second interface of node 1 towards another network, its peer in a
  // namespace of its own.
  test::netns uplink("kt");
  ASSERT_TRUE(uplink.ok()) << uplink.error();
  ASSERT_TRUE(seg->node(1).must("ip link add up0 type veth peer name up1 netns " + uplink.name() +
                                " && ip addr add 192.168.83.1/24 dev up0 && ip link set up0 up && "
                                "sysctl -qw net.ipv4.conf.up0.rp_filter=0"))
      << seg->node(1).error();
  ASSERT_TRUE(uplink.must("ip addr add 192.168.83.2/24 dev up1 && ip link set up1 up && ip link set lo up"))
      << uplink.error();
  start_daemon();

  const std::string node = seg->address(1);
  ASSERT_TRUE(send_from(seg->node(2).name(), "203.0.113.9", seg->broadcast(), takeover("203.0.113.9", node)));
  ASSERT_TRUE(send_from(seg->node(2).name(), "203.0.113.9", node, takeover("203.0.113.9", node)));
  ASSERT_TRUE(send_from(uplink.name(), "192.168.83.2", "192.168.83.255", takeover("192.168.83.2", node)));
  ASSERT_TRUE(send_from(uplink.name(), "192.168.83.2", "192.168.83.1", takeover("192.168.83.2", node)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(kelp_routes(), "");
  EXPECT_EQ(seg->node(1).run("ip route show default").output, "");
  auto neighbors = seg->node(1).run(test::kelpctl_binary() + " neighbors");
  EXPECT_EQ(neighbors.output.find("203.0.113.9"), std::string::npos) << neighbors.output;
  EXPECT_EQ(neighbors.output.find("192.168.83.2"), std::string::npos) << neighbors.output;

  // The same datagrams from a host on the mesh network are taken.
  ASSERT_TRUE(
      send_from(seg->node(2).name(), seg->address(2), seg->broadcast(), takeover(seg->address(2), node)));
  EXPECT_TRUE(eventually([&] { return kelp_routes().find(seg->address(2)) != std::string::npos; }, 3000))
      << kelp_routes() << daemon.stdout_text();
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace kelp
