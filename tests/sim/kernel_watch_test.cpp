// What the kernel does behind the daemon's back, played through the
// simulated layer: routes deleted or added by others, lost notifications, a
// link that goes down and up, an address that changes or goes away.
#include "daemon/kernel_watch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/netns.hpp"
#include "support/sim_world.hpp"

namespace kelp::test {
namespace {

constexpr uint32_t HOST = 0xffffffffu;
constexpr uint64_t TICK = 2000;

size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string log_of(sim_world& w, size_t i) { return read_file(w.dir(i) + "/kelpd_log.txt"); }

// A converged chain 0-1-2-3.
struct chain_world {
  explicit chain_world(sim_world_options o = {}) : w(4, with_capture(o)) {}
  static sim_world_options with_capture(sim_world_options o) {
    o.capture = true;  // the log lines are part of what is checked
    return o;
  }
  bool converge() {
    w.apply(chain(4));
    return w.start() && w.run_until_converged(60000).has_value();
  }
  sim_world w;
};

struct repair_case {
  const char* name;
  std::function<void(sim_world&)> act;
  uint64_t within_ms;
};

TEST(sim_kernel_watch, KernelChangesBehindTheDaemonAreRepaired) {
  const uint32_t stray = ::inet_addr("10.0.0.200");
  const repair_case cases[] = {
      {"a route deleted by hand", [](sim_world& w) { w.sys(0).delete_route_by_hand(w.address(3), HOST); },
       10},
      {"every route deleted",
       [](sim_world& w) {
         auto routes = w.sys(0).routes;
         for (const auto& [key, r] : routes) w.sys(0).delete_route_by_hand(key.first, key.second);
       },
       10},
      {"a route of kelpd's protocol the table does not have",
       [&](sim_world& w) { w.sys(0).add_route_by_hand(stray, HOST, w.address(1), 2); }, 10},
      {"routes lost with the notifications",
       [](sim_world& w) {
         w.sys(0).routes.clear();
         w.sys(0).kernel_events.push_back({kernel_event::EVENTS_LOST});
       },
       10},
      // The repair itself is lost: looked at again within a tick or two.
      {"a repair the kernel loses",
       [](sim_world& w) {
         w.sys(0).fail("add_route_lost", 1);
         w.sys(0).delete_route_by_hand(w.address(3), HOST);
       },
       2 * TICK},
      // Nothing notified at all: the periodic full compare finds it.
      {"a route lost silently",
       [](sim_world& w) {
         w.sys(0).routes.erase({w.address(2), HOST});
       },
       30000 + TICK},
  };
  for (const repair_case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_world cw;
    sim_world& w = cw.w;
    ASSERT_TRUE(cw.converge()) << w.route_errors();
    c.act(w);
    w.run_for(c.within_ms);
    EXPECT_EQ(w.route_errors(0, true), "");
    EXPECT_EQ(w.sys(0).routes.count({stray, HOST}), 0u);
    EXPECT_EQ(w.kernel_routes(0), w.table_routes(0));
    EXPECT_GE(w.n(0).view.repairs, 1);
  }
}

// Routes in the kernel as wished are kept as marks on their table entries
// rather than records (here after every change, not only in large tables):
// they are repaired, reinstalled, changed, withdrawn and removed at the stop
// as records are.
TEST(sim_kernel_watch, RoutesKeptAsTableMarksAreFollowedLikeRecords) {
  const repair_case cases[] = {
      {"a route deleted by hand", [](sim_world& w) { w.sys(0).delete_route_by_hand(w.address(3), HOST); },
       10},
      {"routes lost with the notifications",
       [](sim_world& w) {
         w.sys(0).routes.clear();
         w.sys(0).kernel_events.push_back({kernel_event::EVENTS_LOST});
       },
       10},
      {"a route lost silently", [](sim_world& w) { w.sys(0).routes.erase({w.address(2), HOST}); },
       30000 + TICK},
      {"the link down and up",
       [](sim_world& w) {
         w.set_link(0, false);
         w.run_for(TICK);
         w.set_link(0, true);
       },
       3 * TICK},
      {"routes that get shorter", [](sim_world& w) { w.link(0, 2); }, 20000},
      {"a route that goes", [](sim_world& w) { w.unlink(2, 3); }, 30000},
  };
  for (const repair_case& c : cases) {
    SCOPED_TRACE(c.name);
    chain_world cw;
    sim_world& w = cw.w;
    for (size_t i = 0; i < w.size(); ++i) w.n(i).kernel.fold_min = 1;
    ASSERT_TRUE(cw.converge()) << w.route_errors();
    w.run_for(TICK);
    ASSERT_EQ(w.n(0).kernel.folded, w.table_routes(0).size());
    ASSERT_TRUE(w.n(0).kernel.routes.empty());
    c.act(w);
    w.run_for(c.within_ms);
    EXPECT_EQ(w.route_errors(0, true), "");
    EXPECT_EQ(w.kernel_routes(0), w.table_routes(0));
    w.run_for(TICK);
    EXPECT_EQ(w.n(0).kernel.folded, w.table_routes(0).size()) << "in the kernel as wished: marks again";
    EXPECT_EQ(olsr_count_kernel_routes(w.n(0)).in_sync, w.table_routes(0).size());
    olsr_delete_kernel_routes(w.n(0));
    EXPECT_TRUE(w.sys(0).routes.empty());
    EXPECT_EQ(w.n(0).kernel.folded, 0u);
  }
}

TEST(sim_kernel_watch, SteadyNetworkMakesNoRouteCallsAndFewDumps) {
  chain_world cw;
  sim_world& w = cw.w;
  ASSERT_TRUE(cw.converge()) << w.route_errors();
  w.run_for(10000);
  for (size_t i = 0; i < w.size(); ++i) w.sys(i).route_calls.clear();
  const int dumps = w.sys(0).route_dumps;
  w.run_for(120000);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_TRUE(w.sys(i).route_calls.empty()) << "node " << i;
  // The safety net: one dump per 30 s at most.
  EXPECT_LE(w.sys(0).route_dumps - dumps, 4);
  EXPECT_EQ(w.n(0).view.repairs, 0);
}

TEST(sim_kernel_watch, LinkFlapStopsSendsAndReinstallsEverythingWhenUp) {
  chain_world cw;
  sim_world& w = cw.w;
  ASSERT_TRUE(cw.converge()) << w.route_errors();
  const route_map before = w.kernel_routes(1);
  const size_t sent = w.sys(1).sent.size();

  w.set_link(1, false);
  w.run_for(2000);
  EXPECT_TRUE(w.sys(1).routes.empty());  // the kernel dropped them
  EXPECT_EQ(w.sys(1).sent.size(), sent);
  EXPECT_EQ(w.sys(1).failed_sends, 0);
  EXPECT_EQ(w.table_routes(1), before);  // the tables only age

  w.set_link(1, true);
  w.run_for(10);  // the notification, not the next change
  EXPECT_EQ(w.kernel_routes(1), before);
  EXPECT_GT(w.sys(1).sent.size(), sent);  // a HELLO at once
  w.run_for(3 * TICK);
  EXPECT_EQ(w.route_errors(true), "");

  const std::string log = log_of(w, 1);
  EXPECT_EQ(count_of(log, "link of sim0 is down"), 1u) << log;
  EXPECT_EQ(count_of(log, "link of sim0 is up"), 1u) << log;
  EXPECT_EQ(count_of(log, "went missing"), 0u) << log;  // reinstalled, not repaired one by one
}

// Down and up again (or an address removed and given back) before the
// daemon reads its notifications: the kernel dropped the routes all the same.
TEST(sim_kernel_watch, QuickFlapBetweenTwoReadsReinstallsAtOnce) {
  const std::pair<const char*, std::function<void(sim_yarl&)>> flaps[] = {
      {"link down and up",
       [](sim_yarl& s) {
         s.set_link(false);
         s.set_link(true);
       }},
      {"address removed and given back",
       [](sim_yarl& s) {
         s.set_address("sim0", nullptr, nullptr);
         s.set_address("sim0", "10.0.0.2", "255.255.255.0");
       }},
  };
  for (const auto& [name, flap] : flaps) {
    SCOPED_TRACE(name);
    chain_world cw;
    sim_world& w = cw.w;
    ASSERT_TRUE(cw.converge()) << w.route_errors();
    const route_map before = w.kernel_routes(1);
    ASSERT_EQ(before.size(), 3u);
    flap(w.sys(1));
    ASSERT_TRUE(w.sys(1).routes.empty());
    w.run_for(10);
    EXPECT_EQ(w.kernel_routes(1), before);
    EXPECT_EQ(w.n(1).main_address, w.address(1));
    w.run_for(2 * TICK);
    EXPECT_EQ(w.route_errors(true), "");
  }
}

TEST(sim_kernel_watch, LongLinkOutageAgesTheTablesAndRecovers) {
  chain_world cw;
  sim_world& w = cw.w;
  ASSERT_TRUE(cw.converge()) << w.route_errors();
  w.set_link(1, false);
  w.run_for(20000);
  EXPECT_EQ(w.table_routes(1).size(), 0u);
  EXPECT_EQ(w.sys(1).failed_sends, 0);
  w.set_link(1, true);
  EXPECT_TRUE(w.run_until_converged(20000)) << w.route_errors(true);
}

// The tables of node i that hold an entry for the address.
std::string tables_holding(sim_world& w, size_t i, uint32_t address) {
  const node& n = w.n(i);
  std::string out;
  if (n.neighbor_table.lookup(address)) out += " neighbor";
  if (n.two_hop_neighbor_table.lookup(address)) out += " two-hop";
  if (n.mpr_selector_table.lookup(address)) out += " selector";
  if (n.dest_topo_table.lookup(address)) out += " topology";
  if (n.top_last_table.lookup(address)) out += " last-hop";
  if (n.routing_table.lookup(address)) out += " routing";
  return out;
}

TEST(sim_kernel_watch, NewAddressIsANewIdentityEverywhere) {
  chain_world cw;
  sim_world& w = cw.w;
  w.write_file(1, "gw.txt", "1\n192.168.5.0 255.255.255.0\n");
  w.at(1).options = {"-g", "gw.txt"};
  ASSERT_TRUE(cw.converge()) << w.route_errors();
  const uint32_t old_address = w.address(1);
  const size_t sent = w.sys(1).sent.size();

  w.change_address(1, "10.0.0.102");
  const uint32_t new_address = w.address(1);
  w.run_for(10);
  // Started again: a HELLO from the new address, and nothing of the old
  // identity left in the kernel.
  ASSERT_GT(w.sys(1).sent.size(), sent);
  EXPECT_EQ(w.sys(1).sent.back().from.sin_addr.s_addr, new_address);
  EXPECT_EQ(w.n(1).main_address, new_address);
  EXPECT_TRUE(w.sys(1).routes.empty());

  // Neighbor hold time plus one TC interval, and a tick for the grid. On
  // the way, neighbors that still list the old address must not make the
  // node route to its own former self.
  for (uint64_t t = 0; t < 6000 + 6000 + TICK; t += 100) {
    w.run_for(100);
    ASSERT_EQ(w.sys(1).routes.count({old_address, HOST}), 0u) << t << " ms after the change";
  }
  EXPECT_EQ(w.route_errors(true), "");  // a route to the old address is "not a node"
  // The old address nowhere; the new one not as a neighbor of itself. (A
  // TC of a neighbor that chose it as MPR names it, so the topology and
  // routing tables may hold it, as at every node; it is never installed.)
  EXPECT_EQ(tables_holding(w, 1, old_address), "");
  EXPECT_EQ(tables_holding(w, 1, new_address).find("neighbor"), std::string::npos);
  EXPECT_EQ(tables_holding(w, 1, new_address).find("two-hop"), std::string::npos);
  // Its gateway announcement carried over to the new identity.
  const auto network = std::make_pair(::inet_addr("192.168.5.0"), ::inet_addr("255.255.255.0"));
  ASSERT_TRUE(w.sys(3).routes.count(network));
  EXPECT_EQ(w.sys(3).routes[network].gw, w.address(2));
  bool announced = false;
  for (const attached_gw& a : w.n(3).attached_gw_list) announced = announced || a.gateway == new_address;
  EXPECT_TRUE(announced);

  const std::string log = log_of(w, 1);
  EXPECT_EQ(count_of(log, "address of sim0 changed from 10.0.0.2 to 10.0.0.102"), 1u) << log;
  // Its neighbors forgot the old identity: the address is free again.
  EXPECT_EQ(count_of(log, "former address 10.0.0.2 released: no neighbor names it any more"), 1u) << log;
  EXPECT_FALSE(w.n(1).device.is_former(old_address, w.now()));
}

// Links between last hops and destinations, and between neighbors and
// two-hop neighbors, as the tables hold them.
size_t topology_links(const node& n) {
  size_t links = 0;
  n.top_last_table.for_each([&](const top_last& t) { links += t.link_count; });
  return links;
}
size_t two_hop_links(const node& n) {
  size_t links = 0;
  n.neighbor_table.for_each(
      [&](const neighbor_entry& e) { links += std::distance(e.links.begin(), e.links.end()); });
  return links;
}

// What a change drops goes with its indexes and counters: a neighbor that
// restarts and numbers its TCs from 1 again must not meet keys of the old
// identity pointing at freed entries, and changes must not add up toward
// the caps.
TEST(sim_kernel_watch, AddressChangeLeavesNoIndexOrCounterOfTheOldIdentity) {
  chain_world cw;
  sim_world& w = cw.w;
  ASSERT_TRUE(cw.converge()) << w.route_errors();
  const node& n = w.n(1);
  ASSERT_GT(n.duplicate_table.size(), 0u);
  ASSERT_GT(n.topology_link_count, 0u);

  const char* addresses[] = {"10.0.0.102", "10.0.0.103", "10.0.0.104"};
  for (const char* a : addresses) {
    SCOPED_TRACE(a);
    w.change_address(1, a);
    w.run_for(10);
    EXPECT_EQ(n.duplicate_index.size(), n.duplicate_table.size());
    EXPECT_EQ(n.topology_link_count, topology_links(n));
    EXPECT_EQ(n.two_hop_link_count, two_hop_links(n));
    EXPECT_TRUE(n.gateway_records_to_check.empty());

    w.silence(2);
    ASSERT_TRUE(w.restart_node(2));
    // The changed node takes the restarted one's TCs again (the others may
    // hold its former address a while: the restarted node's TCs can carry
    // the sequence numbers that kept their stale entries).
    for (uint64_t t = 0; t < 30000 && !w.route_errors(1, true).empty(); t += 200) w.run_for(200);
    EXPECT_EQ(w.route_errors(1, true), "");
    EXPECT_EQ(n.duplicate_index.size(), n.duplicate_table.size());
    EXPECT_EQ(n.topology_link_count, topology_links(n));
    EXPECT_EQ(n.two_hop_link_count, two_hop_links(n));
  }
}

// A newcomer that takes the address a node gave up is a node like any other
// once no neighbor names that address for the old identity, at the latest
// after the neighbor hold time (as the neighbors count it, at their ticks).
TEST(sim_kernel_watch, NewcomerOnTheFormerAddressIsReachedOnceNeighborsForgetTheOldIdentity) {
  sim_world_options o;
  o.capture = true;
  sim_world w(5, o);
  w.apply(chain(4));
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(w.start_node(i));
    w.run_for(500);
  }
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  const uint32_t former = w.address(1);

  w.change_address(1, "10.0.0.102");
  w.run_for(100);
  w.change_address(4, "10.0.0.2");
  ASSERT_EQ(w.address(4), former);
  w.link(4, 1);
  w.link(4, 2);
  ASSERT_TRUE(w.start_node(4));
  const uint64_t start = w.now();
  std::optional<uint64_t> changed;
  while (w.now() - start < 30000 && !changed) {
    w.run_for(100);
    const route_map routes = w.table_routes(1);
    const auto t = routes.find(former);
    if (t != routes.end() && t->second.next_hop == former && w.sys(1).routes.count({former, HOST}))
      changed = w.now() - start;
  }
  ASSERT_TRUE(changed) << "the changed node never reached the newcomer";
  std::printf("newcomer on the former address routed by the changed node after %.1f s\n", *changed / 1000.0);
  // Hold time and a tick for the neighbors to forget, two HELLO rounds to
  // become symmetric, a tick for the calculation.
  EXPECT_LE(*changed, 6000 + TICK + 2 * TICK + TICK);
  EXPECT_TRUE(w.run_until_converged(20000)) << w.route_errors(true);
}

TEST(sim_kernel_watch, WithoutAnAddressTheNodeStaysQuietAndWaits) {
  chain_world cw;
  sim_world& w = cw.w;
  ASSERT_TRUE(cw.converge()) << w.route_errors();
  w.change_address(1, nullptr);
  const size_t sent = w.sys(1).sent.size();
  w.run_for(20000);
  EXPECT_EQ(w.sys(1).sent.size(), sent);
  EXPECT_EQ(w.sys(1).failed_sends, 0);
  EXPECT_EQ(w.table_routes(1).size(), 0u);
  EXPECT_TRUE(w.sys(1).routes.empty());
  EXPECT_EQ(count_of(log_of(w, 1), "changed from 10.0.0.2 to none"), 1u);

  w.change_address(1, "10.0.0.102");
  EXPECT_TRUE(w.run_until_converged(20000)) << w.route_errors(true);
  EXPECT_EQ(count_of(log_of(w, 1), "changed from none to 10.0.0.102"), 1u);
}

}  // namespace
}  // namespace kelp::test

namespace kelp::test {
namespace {

// Asks once the notifications of what the test just did have been taken.
std::string ask_status(sim_world& w, size_t i) {
  w.run_for(1);
  w.sys(i).local_inbox.emplace_back("tool", "status\n");
  w.run_for(1);
  if (w.sys(i).local_sent.empty()) return "";
  std::string reply = w.sys(i).local_sent.back().second;
  EXPECT_EQ(w.sys(i).local_sent.back().first, "tool");  // answered to the asker
  return reply;
}

TEST(sim_kernel_watch, StatusFollowsTheNodesStateAndTheKernel) {
  chain_world cw;
  sim_world& w = cw.w;
  ASSERT_TRUE(cw.converge()) << w.route_errors();
  EXPECT_EQ(w.sys(1).local_name, "kelpd-status/sim0");

  std::string s = ask_status(w, 1);
  for (const char* want :
       {"address\t10.0.0.2\n", "interface\tsim0\n", "state\tup\n", "symmetric neighbors\t2\n", "routes\t3\n",
        "kernel routes in sync\t3\n", "kernel routes pending\t0\n", "dropped: off-link source\t0\n"})
    EXPECT_NE(s.find(want), std::string::npos) << want << " in\n" << s;

  // An add the kernel refuses stays pending.
  w.sys(1).fail("add_route", 1);
  w.sys(1).delete_route_by_hand(w.address(3), HOST);
  s = ask_status(w, 1);
  EXPECT_NE(s.find("kernel routes pending\t1\n"), std::string::npos) << s;

  w.set_link(1, false);
  EXPECT_NE(ask_status(w, 1).find("state\tdown\n"), std::string::npos);
  w.set_link(1, true);
  w.change_address(1, nullptr);
  s = ask_status(w, 1);
  EXPECT_NE(s.find("address\tnone\n"), std::string::npos) << s;
  EXPECT_NE(s.find("state\tno address\n"), std::string::npos) << s;
}

// A /31 or /32 at run time is refused as at start-up: quiet, said once,
// and the node starts again once the device has a usable prefix.
TEST(sim_kernel_watch, NarrowAddressAtRunTimeKeepsTheNodeQuietUntilAUsableOne) {
  for (const char* mask : {"255.255.255.255", "255.255.255.254"}) {
    SCOPED_TRACE(mask);
    chain_world cw;
    sim_world& w = cw.w;
    ASSERT_TRUE(cw.converge()) << w.route_errors();
    w.sys(1).set_address("sim0", "10.0.0.102", mask);
    w.run_for(10);
    const size_t sent = w.sys(1).sent.size();
    w.sys(1).set_address("sim0", "10.0.0.102", mask);  // noticed again: not said again
    w.run_for(20000);
    EXPECT_EQ(w.sys(1).sent.size(), sent);
    EXPECT_EQ(w.table_routes(1).size(), 0u);
    EXPECT_TRUE(w.sys(1).routes.empty());
    EXPECT_NE(ask_status(w, 1).find("state\tno address\n"), std::string::npos);
    EXPECT_EQ(count_of(log_of(w, 1), "reaches no other node"), 1u) << log_of(w, 1);

    w.change_address(1, "10.0.0.102");
    EXPECT_TRUE(w.run_until_converged(20000)) << w.route_errors(true);
    EXPECT_EQ(w.n(1).main_address, w.address(1));
  }
}

// The view keeps most routes as a mark on the node's own record and the
// rest apart; whatever the mix, it must hold exactly what the kernel holds
// once the notifications are read: through changes of next hop and metric,
// routes deleted, replaced or added behind the daemon's back, and repairs.
// Topology changes alone never make a repair.
TEST(sim_kernel_watch, ViewHoldsWhatTheKernelHoldsThroughChangesAndEditsByOthers) {
  auto sorted = [](std::vector<owned_route> v) {
    std::sort(v.begin(), v.end(), [](const owned_route& a, const owned_route& b) {
      return std::tie(a.dst, a.mask, a.gw, a.metric) < std::tie(b.dst, b.mask, b.gw, b.metric);
    });
    return v;
  };
  auto text = [](const std::vector<owned_route>& v) {
    std::string out;
    for (const owned_route& r : v)
      out += std::string(addr_str(r.dst)) + "/" + addr_str(r.mask).s + " via " + addr_str(r.gw).s +
             " metric " + std::to_string(r.metric) + "\n";
    return out;
  };
  constexpr size_t NODES = 30;
  graph g = random_geometric_connected(NODES, 0.3, 11);
  sim_world w(NODES);
  w.apply(g);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(120000)) << w.route_errors();
  std::mt19937 pick(5);
  std::vector<std::pair<size_t, size_t>> edges = g.edges(), cut;
  const uint32_t stray = ::inet_addr("10.0.0.200");
  for (int step = 0; step < 24; ++step) {
    int repairs_before = 0;
    for (size_t i = 0; i < NODES; ++i) repairs_before += w.n(i).view.repairs;
    const size_t i = pick() % NODES;
    const int action = step % 6;
    const auto& held = w.sys(i).routes;
    const auto some =
        held.empty() ? held.end() : std::next(held.begin(), static_cast<long>(pick() % held.size()));
    switch (action) {
      case 0:
      case 3:
        cut.push_back(edges[pick() % edges.size()]);
        w.unlink(cut.back().first, cut.back().second);
        break;
      case 1:
      case 4:
        if (!cut.empty()) {
          w.link(cut.back().first, cut.back().second);
          cut.pop_back();
        }
        break;
      case 2:  // deleted by another program
        if (some != held.end()) w.sys(i).delete_route_by_hand(some->first.first, some->first.second);
        break;
      case 5:  // replaced by another program, or one of kelpd's protocol it never made
        if (step % 12 == 5 && some != held.end())
          w.sys(i).add_route_by_hand(some->first.first, some->first.second, w.address((i + 1) % NODES),
                                     some->second.metric);
        else
          w.sys(i).add_route_by_hand(stray, HOST, w.address((i + 1) % NODES), 3);
        break;
    }
    w.run_for(3 * TICK);
    int repairs = 0;
    for (size_t k = 0; k < NODES; ++k) {
      for (int reads = 0; !w.sys(k).kernel_events.empty() && reads < 10; ++reads) kernel_watch_events(w.n(k));
      std::vector<owned_route> view;
      w.n(k).view.routes.for_each([&](const owned_route& r) { view.push_back(r); });
      std::vector<owned_route> kernel;
      ASSERT_TRUE(w.sys(k).get_owned_routes("", &kernel));
      SCOPED_TRACE("step " + std::to_string(step) + " node " + std::to_string(k));
      EXPECT_EQ(text(sorted(view)), text(sorted(kernel)));
      repairs += w.n(k).view.repairs;
    }
    if (action != 2 && action != 5) {
      EXPECT_EQ(repairs, repairs_before) << "step " << step;
    }
  }
  EXPECT_TRUE(w.run_until_converged(60000)) << w.route_errors();
}

}  // namespace
}  // namespace kelp::test
