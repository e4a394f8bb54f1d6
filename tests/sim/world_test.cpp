// The simulated world itself: topologies, the medium, the clock, and the
// route checker the other simulated tests rely on.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

#include "support/graph.hpp"
#include "support/sim_world.hpp"
#include "wire/format.hpp"

namespace kelp::test {
namespace {

TEST(graph, ShortestPathsAcceptEveryTiedNextHop) {
  // A 2x2 grid: 0-1, 0-2, 1-3, 2-3; from 0 to 3 both 1 and 2 are shortest.
  graph g = grid(2, 2);
  shortest_paths sp(g);
  EXPECT_EQ(sp.hops(0, 3), 2);
  EXPECT_TRUE(sp.valid_next_hop(0, 1, 3));
  EXPECT_TRUE(sp.valid_next_hop(0, 2, 3));
  EXPECT_FALSE(sp.valid_next_hop(0, 3, 3));  // not a neighbor
  EXPECT_TRUE(sp.valid_next_hop(0, 1, 1));
  EXPECT_FALSE(sp.valid_next_hop(0, 2, 1));
}

TEST(graph, GeneratorsAndConnectivity) {
  EXPECT_EQ(chain(5).edges().size(), 4u);
  EXPECT_EQ(ring(6).edges().size(), 6u);
  EXPECT_EQ(grid(3, 4).edges().size(), 17u);
  EXPECT_EQ(shortest_paths(ring(6)).diameter(), 3);
  graph g = random_geometric(50, 0.1, 7);
  EXPECT_EQ(g.edges(), random_geometric(50, 0.1, 7).edges());  // deterministic
  EXPECT_TRUE(random_geometric_connected(60, 0.25, 1).connected());
  graph split(3);
  split.add_edge(0, 1);
  EXPECT_FALSE(split.connected());
  EXPECT_EQ(bfs_hops(split, 0)[2], UNREACHABLE);
}

TEST(sim_world, NodesStartAtTheirOwnPhaseAndRunOnlyOnEvents) {
  sim_world w(8);
  w.apply(grid(4, 2));
  ASSERT_TRUE(w.start());
  std::set<uint64_t> phases;
  for (size_t i = 0; i < w.size(); ++i) phases.insert(w.n(i).next_tick % 2000);
  EXPECT_EQ(phases.size(), w.size());
  w.run_for(20000);
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w.sys(i).idle_selects, 0) << "node " << i << " was run without an event";
    // While slots run, a tick may wait for one, up to the window.
    EXPECT_GT(w.n(i).next_tick + w.n(i).hold_window_ms, w.now()) << "node " << i << " missed a tick";
    // A tick may have run early by up to its jitter, with next_tick already
    // a full interval past its grid point.
    EXPECT_LE(w.n(i).next_tick - w.now(), 2000u + w.n(i).tick_jitter_ms);
  }
}

TEST(sim_world, NodesRunSideBySideExactlyAsOneThreadRunsThem) {
  // Everything a node puts on the air or into its kernel, and when, must
  // not depend on how many threads ran the nodes: a start, convergence, a
  // cut, a crash and a restart, with delivery jitter so that many nodes
  // are due in the same millisecond.
  struct run {
    std::vector<std::string> per_node;
    std::vector<std::string> outside;
    uint64_t parallel_steps = 0;
  };
  auto play = [](unsigned threads) {
    sim_world_options o;
    o.threads = threads;
    o.seed = 5;
    o.delivery_jitter_ms = 3;
    o.parallel_min_deliveries = 1;  // this small mesh's deliveries too
    sim_world w(90, o);
    w.apply(random_geometric_connected(90, 0.2, 3));
    EXPECT_TRUE(w.start());
    w.run_for(12000);
    w.unlink(0, w.size() - 1);
    for (size_t j = 1; j < w.size(); ++j) w.unlink(3, j);
    w.silence(7);
    // Requests from a tool to many nodes: their replies leave the mesh.
    for (size_t i = 10; i < 60; i += 2)
      w.inject(i, inet_addr("10.0.0.200"), 5000, {0, 8, 0, 0, HELLO_REQUEST, 0, 0, 4});
    w.run_for(6000);
    w.restart_node(7);
    w.run_for(6000);
    run r;
    for (size_t i = 0; i < w.size(); ++i) {
      std::string s;
      // A reply to a tool carries a cookie from a secret of its own: only
      // its size and time can be compared from run to run.
      for (const sim_datagram& d : w.sys(i).sent)
        s += std::to_string(d.sent_ms) + ">" + std::to_string(d.to.sin_addr.s_addr) + ":" +
             (ntohs(d.to.sin_port) == 698 ? std::string(d.bytes.begin(), d.bytes.end())
                                          : std::to_string(d.bytes.size())) +
             "|";
      for (const route_call& c : w.sys(i).route_calls)
        s += (c.add ? "+" : "-") + std::to_string(c.dst) + "/" + std::to_string(c.gw) + "/" +
             std::to_string(c.metric) + "|";
      s += std::to_string(w.at(i).received) + "/" + std::to_string(w.at(i).sent_datagrams);
      r.per_node.push_back(s);
    }
    for (const sim_datagram& d : w.outside)
      r.outside.push_back(std::to_string(d.sent_ms) + ":" + std::to_string(d.from.sin_addr.s_addr));
    r.parallel_steps = w.parallel_steps();
    return r;
  };
  const run one = play(1);
  EXPECT_EQ(one.parallel_steps, 0u);
  ASSERT_EQ(one.outside.size(), 25u);
  for (unsigned threads : {2u, 5u}) {
    const run many = play(threads);
    EXPECT_GT(many.parallel_steps, 1000u) << threads << " threads";
    ASSERT_EQ(many.per_node.size(), one.per_node.size());
    for (size_t i = 0; i < one.per_node.size(); ++i)
      EXPECT_EQ(many.per_node[i], one.per_node[i]) << "node " << i << " with " << threads << " threads";
    EXPECT_EQ(many.outside, one.outside) << threads << " threads";
  }
}

TEST(sim_world, DatagramsANodeLeavesUnreadOutliveTheirDelivery) {
  // Receivers share what is on the air only until it is read: a node that
  // cannot read for a while keeps copies of its own, and reads them later.
  sim_world w(3);
  w.apply(chain(3));
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(30000));
  w.sys(1).fail("select");
  w.run_for(5000);
  const std::deque<inbox_datagram>& waiting = w.sys(1).inbox;
  ASSERT_GE(waiting.size(), 4u);
  for (const inbox_datagram& d : waiting) {
    ASSERT_TRUE(d.d) << "still lent";
    EXPECT_EQ(d.p, d.d.get());
    EXPECT_TRUE(d->from.sin_addr.s_addr == w.address(0) || d->from.sin_addr.s_addr == w.address(2));
    ASSERT_GE(d->bytes.size(), 4u);
    EXPECT_EQ(size_t{d->bytes[0]} << 8 | d->bytes[1], d->bytes.size());
  }
  const uint64_t read = w.n(1).traffic.received_datagrams;
  const size_t unread = waiting.size();
  w.sys(1).fail("select", 0);
  w.run_for(100);
  EXPECT_TRUE(w.sys(1).inbox.empty());
  EXPECT_GE(w.n(1).traffic.received_datagrams, read + unread);
  EXPECT_EQ(w.route_errors(), "");
}

TEST(sim_world, MediumDeliversToWhoHearsOnly) {
  sim_world w(4);
  w.link(0, 1);
  w.one_way(2, 3);  // 3 hears 2
  ASSERT_TRUE(w.start());
  w.run_for(10000);
  EXPECT_GT(w.at(0).received, 0u);
  EXPECT_GT(w.at(1).received, 0u);
  EXPECT_EQ(w.at(2).received, 0u);
  EXPECT_GT(w.at(3).received, 0u);
  // The sources are the senders' own addresses, the destination the subnet's
  // broadcast address on the daemon port.
  const sim_datagram& d = w.sys(0).sent.front();
  EXPECT_EQ(d.from.sin_addr.s_addr, w.address(0));
  EXPECT_EQ(d.to.sin_addr.s_addr, inet_addr("10.0.0.255"));
  EXPECT_EQ(ntohs(d.to.sin_port), 698);

  uint64_t heard = w.at(1).received;
  w.silence(0);
  w.run_for(10000);
  EXPECT_EQ(w.at(1).received, heard);
  size_t sent = w.sys(0).sent.size();
  w.run_for(4000);
  EXPECT_EQ(w.sys(0).sent.size(), sent) << "a silent node no longer runs";
}

TEST(sim_world, InjectedRequestIsAnsweredToTheToolOutside) {
  sim_world w(2);
  w.link(0, 1);
  ASSERT_TRUE(w.start());
  w.run_for(6000);
  // A HELLO REQUEST from a tool on another port.
  const uint32_t tool = inet_addr("10.0.0.200");
  w.inject(0, tool, 5000, {0, 8, 0, 0, HELLO_REQUEST, 0, 0, 4});
  w.run_for(10);
  ASSERT_EQ(w.outside.size(), 1u);
  const sim_datagram& reply = w.outside.front();
  EXPECT_EQ(reply.to.sin_addr.s_addr, tool);
  EXPECT_EQ(ntohs(reply.to.sin_port), 5000);
  std::vector<wire_message> m = messages_of(reply);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].type, HELLO_MSG);
  auto links = hello_links(m[0]);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].second, w.address(1));
}

TEST(sim_world, RouteCheckerFindsWrongMissingAndExtraRoutes) {
  // Not started: the kernel record is filled by hand.
  sim_world w(4);
  w.apply(chain(4));
  EXPECT_NE(w.route_errors(0, shortest_paths(w.true_graph()), false), "");  // nothing installed
  auto& routes = w.sys(0).routes;
  const uint32_t host = 0xffffffffu;
  routes[{w.address(1), host}] = {w.address(0), 1, "sim0"};  // on-link
  routes[{w.address(2), host}] = {w.address(1), 2, "sim0"};
  routes[{w.address(3), host}] = {w.address(1), 3, "sim0"};
  shortest_paths sp(w.true_graph());
  // The table is still empty, so only the table lines remain.
  std::string errors = w.route_errors(0, sp, true);
  EXPECT_EQ(errors.find("kernel"), std::string::npos) << errors;

  routes[{w.address(3), host}] = {w.address(1), 2, "sim0"};
  EXPECT_NE(w.route_errors(0, sp, true).find("kernel: n3(10.0.0.4) in 2 hops, not 3"), std::string::npos);
  EXPECT_EQ(w.route_errors(0, sp, false).find("kernel"), std::string::npos) << "metrics on request only";
  routes[{w.address(3), host}] = {w.address(2), 3, "sim0"};
  EXPECT_NE(w.route_errors(0, sp, false).find("not on a shortest path"), std::string::npos);
  routes[{w.address(3), host}] = {w.address(1), 3, "sim0"};
  routes[{w.address(0), host}] = {w.address(1), 2, "sim0"};
  EXPECT_NE(w.route_errors(0, sp, false).find("kernel: route to itself"), std::string::npos);
  routes.erase({w.address(0), host});
  routes[{inet_addr("10.9.9.9"), host}] = {w.address(1), 2, "sim0"};
  EXPECT_NE(w.route_errors(0, sp, false).find("not a node"), std::string::npos);
  routes.erase({inet_addr("10.9.9.9"), host});
  // A network route is not a host route and is left to the gateway tests.
  routes[{inet_addr("192.168.5.0"), inet_addr("255.255.255.0")}] = {w.address(1), 3, "sim0"};
  w.unlink(2, 3);
  EXPECT_NE(w.route_errors(0, shortest_paths(w.true_graph()), false).find("kernel: route to unreachable n3"),
            std::string::npos);
}

}  // namespace
}  // namespace kelp::test
