// Real daemons in a chain A-B-C-D while the kernel changes under them: a
// 2 s link flap, flaps quicker than the daemon reads, a route deleted by
// hand next to a foreign route on the same prefix (of another metric, and of
// the same), an address change, kelpctl status, and a short chaos soak.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <regex>
#include <thread>

#include "netns/mesh_harness.hpp"

namespace kelp {
namespace {

using test::eventually;
using test::kernel_route;
using test::mesh;

constexpr int A = 1, B = 2, C = 3, D = 4;
constexpr int TICK_MS = 2000;

std::set<std::string> route_set(const mesh& m, int i) {
  std::set<std::string> out;
  for (const kernel_route& r : m.routes(i))
    out.insert(r.dst + " via " + r.gateway + " " + std::to_string(r.metric));
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The daemon of node i, from the harness's state file; 0 when unknown.
pid_t daemon_pid(const mesh& m, int i) {
  static const std::regex pids("\"pids\": \\{([^}]*)\\}");
  std::smatch found;
  const std::string state = test::read_file(m.dir() + "/state.json");
  if (!std::regex_search(state, found, pids)) return 0;
  const std::string list = found[1];
  const std::regex one("\"" + std::to_string(i) + "\": ([0-9]+)");
  return std::regex_search(list, found, one) ? static_cast<pid_t>(std::stol(found[1])) : 0;
}

class kernel_watch_netns : public test::mesh_test {};

TEST_F(kernel_watch_netns, FlapHandDeleteAndForeignRoute) {
  auto up = m.up("chain:4");
  ASSERT_EQ(up.status, 0) << up.output;
  const std::set<std::string> before = route_set(m, B);
  ASSERT_EQ(before.size(), 3u);

  // A 2 s flap: everything back within a tick of the link coming up.
  ASSERT_EQ(m.sh(B, "ip link set mesh0 down").status, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(m.routes(B).empty());  // the kernel flushed them
  ASSERT_EQ(m.sh(B, "ip link set mesh0 up").status, 0);
  EXPECT_TRUE(eventually([&] { return route_set(m, B) == before; }, TICK_MS, 50))
      << m.sh(B, "ip route").output;
  auto ping = m.run("ping", {"1", "4"});
  EXPECT_EQ(ping.status, 0) << ping.output;
  const std::string out =
      test::read_file(m.dir() + "/n2/stdout.txt") + test::read_file(m.dir() + "/n2/stderr.txt");
  EXPECT_EQ(out.find("Network is unreachable"), std::string::npos);

  // A foreign route on a prefix kelpd routes too, then kelpd's deleted by hand.
  const std::string far = mesh::address(D);
  ASSERT_EQ(m.sh(B, "ip route add " + far + " via " + mesh::address(A) + " proto static metric 50").status,
            0);
  ASSERT_EQ(m.sh(B, "ip route del " + far + " proto 0x4b").status, 0);
  EXPECT_TRUE(eventually([&] { return route_set(m, B) == before; }, TICK_MS, 50))
      << m.sh(B, "ip route").output;
  // One of kelpd's protocol that its table does not have goes.
  ASSERT_EQ(m.sh(B, "ip route add 10.99.7.7 via " + mesh::address(C) + " proto 0x4b metric 9").status, 0);
  EXPECT_TRUE(eventually([&] { return !m.route(B, "10.99.7.7"); }, TICK_MS, 50));
  // kelpd's route deleted by hand and another protocol's put in with the
  // same prefix and metric: the repair goes beside it, never in its place.
  const std::string near = mesh::address(C);
  kernel_route kept;
  ASSERT_TRUE(m.route(B, near, &kept));
  const std::string metric = std::to_string(kept.metric);
  // Stopped meanwhile: the daemon would put its route back between the two.
  const pid_t pid = daemon_pid(m, B);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto swapped = m.sh(B, "ip route del " + near + " proto 0x4b && ip route add " + near + " via " +
                                   mesh::address(A) + " proto static metric " + metric);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_EQ(swapped.status, 0) << swapped.output;
  EXPECT_TRUE(eventually([&] { return route_set(m, B) == before; }, TICK_MS, 50))
      << m.sh(B, "ip route").output;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(trimmed(m.sh(B, "ip route show " + far + " proto static").output),
            far + " via " + mesh::address(A) + " dev mesh0 metric 50");
  EXPECT_EQ(trimmed(m.sh(B, "ip route show " + near + " proto static").output),
            near + " via " + mesh::address(A) + " dev mesh0 metric " + metric);

  auto status = m.run("kelpctl", {"2", "--json", "status"});
  ASSERT_EQ(status.status, 0) << status.output;
  for (const char* want : {"\"address\": \"10.99.0.2\"", "\"state\": \"up\"", "\"kernel_routes_in_sync\": 3",
                           "\"kernel_routes_pending\": 0", "\"kernel_routes_repaired\": 3"})
    EXPECT_NE(status.output.find(want), std::string::npos) << want << " in\n" << status.output;
}

// Flaps that end before the daemon reads its notifications (it is stopped
// meanwhile): the kernel dropped the routes all the same.
TEST_F(kernel_watch_netns, QuickFlapsBetweenTwoReadsAreRepairedAtOnce) {
  auto up = m.up("chain:4");
  ASSERT_EQ(up.status, 0) << up.output;
  const std::set<std::string> before = route_set(m, B);
  ASSERT_EQ(before.size(), 3u);
  const pid_t pid = daemon_pid(m, B);
  ASSERT_GT(pid, 0);
  const std::string address = trimmed(m.sh(B, "ip -o -4 addr show dev mesh0 | awk '{print $4, $5, $6}'").output);
  ASSERT_NE(address.find(mesh::address(B) + "/"), std::string::npos) << address;

  for (const std::string& flap : {std::string("ip link set mesh0 down && ip link set mesh0 up"),
                                  "ip addr del " + address + " dev mesh0 && ip addr add " + address + " dev mesh0"}) {
    SCOPED_TRACE(flap);
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto flapped = m.sh(B, flap);
    EXPECT_TRUE(m.routes(B).empty());  // the kernel dropped them
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_EQ(flapped.status, 0) << flapped.output;
    EXPECT_TRUE(eventually([&] { return route_set(m, B) == before; }, 2 * TICK_MS, 50))
        << m.sh(B, "ip route").output;
  }
  auto ping = m.run("ping", {"2", "4"});
  EXPECT_EQ(ping.status, 0) << ping.output;
}

// The mesh device deleted and made again under its name, as a radio reset
// or a dongle plugged in again does: a new index, on which the daemon hears
// its neighbors again.
TEST_F(kernel_watch_netns, DeviceMadeAgainUnderItsNameIsHeardOn) {
  auto up = m.up("chain:3");
  ASSERT_EQ(up.status, 0) << up.output;
  const std::set<std::string> before = route_set(m, B);
  ASSERT_EQ(before.size(), 2u);
  const std::string ns = m.ns(B);
  const std::string prefix = ns.substr(0, ns.size() - 2);  // without "n2"
  const std::string old_index = trimmed(m.sh(B, "cat /sys/class/net/mesh0/ifindex").output);
  auto plugged = test::run_argv({"ip", "netns", "exec", prefix + "h", "sh", "-c",
                                 "ip link del p2 && ip link add p2 type veth peer name mesh0 netns " + ns +
                                     " && ip link set p2 master " + prefix + "br && ip link set p2 up"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  auto addressed = m.sh(B, "ip addr add " + mesh::address(B) + "/16 brd + dev mesh0 && ip link set mesh0 up");
  ASSERT_EQ(addressed.status, 0) << addressed.output;
  ASSERT_NE(trimmed(m.sh(B, "cat /sys/class/net/mesh0/ifindex").output), old_index);

  // Past the neighbor hold time: what it hears keeps its neighbors.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(route_set(m, B), before) << m.sh(B, "ip route").output;
  auto wait = m.run("wait", {"--timeout", "10"});
  EXPECT_EQ(wait.status, 0) << wait.output;
  auto status = m.run("kelpctl", {"2", "--json", "status"});
  // The drop counters are one object of the status document.
  const size_t dropped = status.output.find("\"dropped\": {");
  ASSERT_NE(dropped, std::string::npos) << status.output;
  EXPECT_NE(status.output.find("\"wrong_interface\": 0", dropped), std::string::npos) << status.output;
}

TEST_F(kernel_watch_netns, AddressChangeReachesEveryNode) {
  auto up = m.up("chain:4");
  ASSERT_EQ(up.status, 0) << up.output;
  auto moved = m.run("readdress", {"2"});
  ASSERT_EQ(moved.status, 0) << moved.output;
  const std::string old_address = mesh::address(B);
  const std::string new_address = trimmed(m.run("addr", {"2"}).output);
  ASSERT_NE(new_address, old_address);

  // Neighbor hold time and one TC interval, a tick for the grid: every node
  // routes to the new address, none to the old (the harness's check).
  auto t0 = std::chrono::steady_clock::now();
  auto wait = m.run("wait", {"--timeout", "14"});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(wait.status, 0) << wait.output;
  std::printf("converged %.1f s after the address change\n", took);
  for (int i : {A, C, D}) EXPECT_TRUE(m.route(i, new_address)) << "node " << i;

  auto neighbors = m.run("kelpctl", {"2", "neighbors"});
  // The first line names the node, by its new address; the table lists
  // neither of its own.
  EXPECT_EQ(neighbors.output.rfind("kelpd " + new_address + " ", 0), 0u) << neighbors.output;
  const std::string table = neighbors.output.substr(neighbors.output.find('\n') + 1);
  EXPECT_EQ(table.find(new_address), std::string::npos) << neighbors.output;
  EXPECT_EQ(table.find(old_address), std::string::npos) << neighbors.output;
  auto routes = m.run("kelpctl", {"2", "routes"});
  EXPECT_EQ(routes.output.find(old_address + " "), std::string::npos) << routes.output;
  const std::string log = test::read_file(m.dir() + "/n2/kelpd_log.txt");
  EXPECT_NE(log.find("address of mesh0 changed from " + old_address + " to " + new_address),
            std::string::npos);
}

TEST_F(kernel_watch_netns, ShortChaosSoakConvergesAfterEveryHeal) {
  auto up = m.up("grid:3x3", {"--no-stdout"});
  ASSERT_EQ(up.status, 0) << up.output;
  auto chaos = m.run("chaos", {"--minutes", "1", "--seed", "7", "--timeout", "60"});
  EXPECT_EQ(chaos.status, 0) << chaos.output;
  EXPECT_NE(chaos.output.find("crashes 0; unconverged 0"), std::string::npos) << chaos.output;
  std::printf("%s", chaos.output.c_str());
}

}  // namespace
}  // namespace kelp
