// Input that cannot hurt the node: addresses that never become state, the
// arrival interface and on-link source checks, gateway prefixes, the caps
// of the tables fed from the network, the reply limits, and who counts as
// this host for the control messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "base/address.hpp"
#include "daemon/control.hpp"
#include "daemon/input.hpp"
#include "daemon/kernel_watch.hpp"
#include "daemon/node.hpp"
#include "daemon/reply_cookie.hpp"
#include "daemon/socket.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "routing/topology_table.hpp"
#include "sim/sim_world.hpp"
#include "support/messages.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

namespace fs = std::filesystem;
using test::ip;
using test::sa;

TEST(hostile_input, AddressClassesAndPrefixes) {
  for (const char* a : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "127.255.0.9", "224.0.0.1", "239.1.2.3"})
    EXPECT_TRUE(is_special_address(ip(a))) << a;
  for (const char* a : {"10.0.0.1", "192.168.1.255", "223.255.255.254", "240.0.0.1", "1.0.0.0"})
    EXPECT_FALSE(is_special_address(ip(a))) << a;

  struct prefix_case {
    const char* net;
    const char* mask;
    bool valid;  // against the on-link network 10.0.0.0/24
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", true},            // an internet gateway
      {"192.168.5.0", "255.255.255.0", true},  // an attached network
      {"10.0.0.0", "255.0.0.0", true},         // shorter than the on-link network
      {"172.16.0.0", "255.240.0.0", true},
      {"192.168.5.7", "255.255.255.255", true},  // one host
      {"192.168.5.0", "255.0.255.0", false},     // not contiguous
      {"192.168.5.1", "255.255.255.0", false},   // host bits
      {"255.255.255.255", "255.255.255.255", false},
      {"127.0.0.0", "255.0.0.0", false},
      {"224.0.0.0", "240.0.0.0", false},
      {"10.0.0.0", "255.255.255.0", false},      // the on-link network itself
      {"10.0.0.128", "255.255.255.128", false},  // inside it
      {"10.0.0.9", "255.255.255.255", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gateway_prefix_valid(ip(c.net), ip(c.mask), ip("10.0.0.0"), ip("255.255.255.0")), c.valid)
        << c.net << "/" << c.mask;
  EXPECT_TRUE(mask_is_contiguous(ip("255.255.255.255")));
  EXPECT_TRUE(mask_is_contiguous(ip("0.0.0.0")));
  EXPECT_FALSE(mask_is_contiguous(ip("0.0.0.255")));
}

// Node 10.0.0.1 on sim0 (device 1) with a log file, its hold times, and
// 10.0.0.2 a symmetric neighbor that chose it as MPR, so that TCs it sends
// are processed and forwarded.
struct hostile_node : test::wire_node {
  hostile_node() {
    n.dir = dir.path();
    set_hold_times(n);
    sys.now_ms() = 100000;
    read_clock(*n.sys, &n.now, &n.now_ms);
    n.mesh_ifindex = 1;
    n.loopback_ifindex = sim_yarl::SIM_LOOPBACK_INDEX;
    EXPECT_TRUE(sys.open_file(&n.log.log_handle, (dir.path() + "/log").c_str(), 1, 1));
    test::add_selecting_neighbor(n, ip(NEIGHBOR));
  }
  ~hostile_node() {
    if (n.trace.open) trace_off(n);
  }
  void input(const char* from, const std::vector<uint8_t>& bytes, arrival_kind arrival = arrival_kind::mesh,
             uint16_t port = 698) {
    test::heap_bytes d(bytes);
    olsr_input(n, sa(from, port), d.data.get(), d.size, arrival);
  }
  void tc(const test::tc_fields& f, const char* from = NEIGHBOR) {
    input(from, test::datagram_of({test::tc_message_bytes(f)}));
  }
  void hello(const char* from, const std::vector<test::hello_link>& links) {
    input(from, test::datagram_of({test::hello_message_bytes(links)}));
  }
  size_t tcs_sent() const {
    size_t k = 0;
    for (const sim_datagram& d : sys.sent)
      if (d.bytes.size() > 4 && d.bytes[4] == TC_MSG) ++k;
    return k;
  }
  std::string log() const { return dir.read("log"); }
  // A request of the type carrying the cookie the node gives this address.
  std::vector<uint8_t> proven_request(uint8_t type, const char* from) {
    std::vector<uint8_t> m = {type, 0, 0, REPLY_COOKIE_MESSAGE_SIZE};
    uint8_t cookie[REPLY_COOKIE_SIZE];
    reply_cookie_for(n, ip(from), cookie);
    m.insert(m.end(), cookie, cookie + REPLY_COOKIE_SIZE);
    return test::datagram_of({m});
  }
  size_t cookies_sent() const {
    size_t k = 0;
    for (const sim_datagram& d : sys.sent) k += d.bytes.size() > 4 && d.bytes[4] == REPLY_COOKIE_MSG;
    return k;
  }
  void symmetric_neighbor(const char* address) {
    auto* e = new neighbor_entry;
    e->address = ip(address);
    e->status = SYM_NEIGHBOR;
    e->expiry = time_add(n.now, n.neighbor_hold_time);
    olsr_insert_neighbor_table(n, e);
  }
  // Three symmetric neighbors in turn, so that no one of them meets its
  // share of a table before the table meets its cap.
  static const char* in_turn(uint32_t i) {
    static const char* const senders[] = {NEIGHBOR, "10.0.0.3", "10.0.0.4"};
    return senders[i % 3];
  }

  static constexpr const char* NEIGHBOR = "10.0.0.2";
  test::scratch_dir dir{"kelp-hostile-"};
};

// Addresses that no host on the link has, plus the node's own: in each
// place they can appear they leave no entry, no route and no forwarded copy.
TEST(hostile_input, RejectedAddressesLeaveNoStateInAnyPlace) {
  const char* bad[] = {"0.0.0.0", "255.255.255.255", "10.0.0.255", "127.0.0.1", "224.0.0.5", "10.0.0.1"};
  for (const char* a : bad) {
    SCOPED_TRACE(a);
    const uint32_t x = ip(a);
    {  // HELLO source, which is also a TC's last hop.
      hostile_node w;
      w.hello(a, {{SYM_NEIGHBOR, w.n.main_address}});
      w.tc({x, 5, 1, 16, {ip("10.0.0.40")}, {}}, a);
      EXPECT_EQ(olsr_lookup_neighbor_table(w.n, x), nullptr);
      EXPECT_EQ(w.n.top_last_table.size(), 0u);
      EXPECT_EQ(w.tcs_sent(), 0u);
    }
    {  // TC originator.
      hostile_node w;
      w.tc({x, 5, 1, 16, {ip("10.0.0.40")}, {}});
      EXPECT_EQ(w.n.top_last_table.size(), 0u);
      EXPECT_EQ(w.n.duplicate_table.size(), 0u);
      EXPECT_EQ(w.tcs_sent(), 0u) << "flooded on";
      EXPECT_TRUE(w.n.routing_table.lookup(ip("10.0.0.40")) == nullptr);
    }
    {  // Address advertised in a HELLO.
      hostile_node w;
      w.hello(hostile_node::NEIGHBOR, {{SYM_NEIGHBOR, w.n.main_address}, {SYM_NEIGHBOR, x}});
      EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(w.n, x), nullptr);
      EXPECT_EQ(w.n.two_hop_neighbor_table.size(), 0u);
    }
    if (x != ip("10.0.0.1")) {  // Address advertised in a TC; ours is a destination like any other.
      hostile_node w;
      w.tc({ip("10.0.0.9"), 5, 1, 16, {x, ip("10.0.0.40")}, {}});
      EXPECT_EQ(olsr_lookup_dest_topology_table(w.n, x), nullptr);
      EXPECT_NE(olsr_lookup_dest_topology_table(w.n, ip("10.0.0.40")), nullptr);
      EXPECT_EQ(w.n.routing_table.lookup(x), nullptr);
      EXPECT_EQ(w.tcs_sent(), 1u) << "the TC itself is still forwarded";
    }
    if (x != ip("10.0.0.1")) {  // Gateway of a gateway record.
      hostile_node w;
      w.tc({ip("10.0.0.9"), 5, 1, 16, {}, {{x, ip("192.168.5.0"), ip("255.255.255.0")}}});
      EXPECT_TRUE(w.n.attached_gw_list.empty());
    }
  }
}

TEST(hostile_input, GatewayRecordsMustBeValidPrefixes) {
  struct record_case {
    const char* net;
    const char* mask;
    bool stored;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", true},
      {"192.168.5.0", "255.255.255.0", true},
      {"192.168.5.0", "255.0.255.0", false},
      {"192.168.5.9", "255.255.255.0", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"127.0.0.0", "255.0.0.0", false},
      {"224.0.0.0", "240.0.0.0", false},
      {"10.0.0.0", "255.255.255.128", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.net) + "/" + c.mask);
    hostile_node w;
    // From the gateway itself, so that only the record's own checks decide.
    w.tc({ip("10.0.0.2"), 5, 1, 16, {}, {{ip("10.0.0.2"), ip(c.net), ip(c.mask)}}});
    EXPECT_EQ(w.n.attached_gw_list.size(), c.stored ? 1u : 0u);
    EXPECT_EQ(w.n.drops.bad_gateway, c.stored ? 0u : 1u);
  }
}

// A broadcast-originator TC used to be renumbered as the node's own and
// never suppressed; a TC is ours only when our builder made it.
TEST(hostile_input, OwnTcIsKnownFromTheBuilderNotTheAddress) {
  hostile_node w;
  w.n.tc_seqno = 50;
  w.tc({ip("10.0.0.9"), 7, 1, 16, {ip("10.0.0.40")}, {}});
  ASSERT_EQ(w.tcs_sent(), 1u);
  // The forwarded copy keeps the originator's sequence number.
  EXPECT_EQ(get16(w.sys.sent.back().bytes.data() + 4 + off::tc_seq), 7);
  EXPECT_EQ(w.n.tc_seqno, 50);
}

// The receive pass, the arrival interface and the on-link source.
TEST(hostile_input, OffLinkSourcesAndOtherInterfacesAreDropped) {
  struct arrival_case {
    const char* from;
    int arrival;  // device index; 0 unknown
    bool taken;
  } cases[] = {
      {"10.0.0.7", 1, true},     {"10.0.0.7", 0, true},      // unknown: the source check still holds
      {"10.0.0.7", 2, false},                                // another interface of the host
      {"203.0.113.9", 1, false},                             // off-link, on the mesh interface
      {"203.0.113.9", 0, false}, {"192.168.1.5", 2, false},  // a gateway's uplink LAN
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " on " + std::to_string(c.arrival));
    hostile_node w;
    // A HELLO listing the node, then a TC carrying a default route.
    for (auto bytes : {test::datagram_of({test::hello_message_bytes({{SYM_NEIGHBOR, w.n.main_address}})}),
                       test::datagram_of({test::tc_message_bytes(
                           {ip("10.0.0.9"), 5, 1, 16, {}, {{ip("10.0.0.9"), 0, 0}}})})}) {
      sim_datagram d;
      d.from = sa(c.from, 698);
      d.bytes = bytes;
      d.arrival = c.arrival;
      w.sys.inbox.push_back(d);
      w.sys.inbox.push_back(d);  // twice: symmetric after the second HELLO
    }
    receive_packets(w.n, 3);
    EXPECT_EQ(olsr_lookup_neighbor_table(w.n, ip(c.from)) != nullptr, c.taken);
    if (!c.taken) {
      EXPECT_TRUE(w.n.attached_gw_list.empty());
      EXPECT_TRUE(w.sys.routes.empty());
      EXPECT_EQ(w.n.drops.wrong_interface + w.n.drops.off_link, 4u);
    }
  }
}

// The mesh device deleted and made again under its name: datagrams on its
// new index are the mesh's, on its old one another interface's.
TEST(hostile_input, ArrivalFollowsTheMeshDeviceMadeAgain) {
  hostile_node w;
  kernel_watch_start(w.n);
  w.sys.recreate_device("sim0");
  const int index = w.sys.device_index("sim0");
  ASSERT_NE(index, w.n.mesh_ifindex);
  kernel_watch_events(w.n);
  for (const auto& [arrival, taken] : {std::pair{index, true}, {1, false}}) {
    SCOPED_TRACE(arrival);
    const auto drops = w.n.drops.wrong_interface;
    sim_datagram d;
    d.from = sa(arrival == index ? "10.0.0.7" : "10.0.0.8", 698);
    d.bytes = test::datagram_of({test::hello_message_bytes({})});
    d.arrival = arrival;
    w.sys.inbox.push_back(d);
    receive_packets(w.n, 3);
    EXPECT_EQ(olsr_lookup_neighbor_table(w.n, d.from.sin_addr.s_addr) != nullptr, taken);
    EXPECT_EQ(w.n.drops.wrong_interface - drops, taken ? 0u : 1u);
  }
}

// The receive pass ends once the tick is due, however many datagrams wait.
TEST(hostile_input, ReceivePassEndsWhenTheTickIsDue) {
  hostile_node w;
  for (int i = 0; i < 10; ++i) {
    sim_datagram d;
    d.from = sa("10.0.0.7", 698);
    d.bytes = test::datagram_of({});
    w.sys.inbox.push_back(d);
  }
  w.n.next_tick = w.sys.now_ms() + 250;
  int handled = 0;
  receive_packets(w.n, 3, [&](const sockaddr_in&, const uint8_t*, int) {
    ++handled;
    w.sys.now_ms() += 100;  // each datagram takes 100 ms
  });
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(w.sys.inbox.size(), 7u);
}

// A burst in one receive pass runs the change step once, and ends with the
// tables and kernel routes that handling each datagram on its own gives.
TEST(hostile_input, ChangeStepRunsOncePerPassWithTheSameResult) {
  std::vector<std::pair<const char*, std::vector<uint8_t>>> burst;
  const char* neighbors[] = {"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"};
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 4; ++i)
      burst.push_back(
          {neighbors[i], test::datagram_of({test::hello_message_bytes(
                             {{SYM_NEIGHBOR, ip("10.0.0.1")},
                              {SYM_NEIGHBOR, htonl(0x0a000014u + static_cast<uint32_t>(i / 2))}})})});
  // Each neighbor advertises its two-hop neighbor, which advertises one
  // node further.
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t two_hop = htonl(0x0a000014u + i / 2), three_hop = htonl(0x0a000028u + i);
    test::tc_fields own{ip(neighbors[i]), 1, 1, 16, {two_hop}, {}};
    test::tc_fields far{two_hop, static_cast<uint16_t>(i + 1), 1, 16, {three_hop}, {}};
    burst.push_back(
        {neighbors[i], test::datagram_of({test::tc_message_bytes(own), test::tc_message_bytes(far)})});
  }

  hostile_node one_by_one, in_one_pass;
  const uint32_t calculations_before = in_one_pass.n.route_generation;
  for (const auto& [from, bytes] : burst) {
    one_by_one.input(from, bytes);
    sim_datagram d;
    d.from = sa(from, 698);
    d.bytes = bytes;
    d.arrival = 1;
    in_one_pass.sys.inbox.push_back(d);
  }
  receive_packets(in_one_pass.n, 3);

  auto routes = [](const node& n) {
    std::vector<std::tuple<uint32_t, uint32_t, int>> v;
    n.routing_table.for_each(
        [&](const route_entry& r) { v.emplace_back(r.destination(), r.next_hop, r.hop_count); });
    return v;
  };
  auto statuses = [](const node& n) {
    std::vector<std::pair<uint32_t, int>> v;
    n.neighbor_table.for_each([&](const neighbor_entry& e) { v.emplace_back(e.address, e.status); });
    return v;
  };
  EXPECT_EQ(routes(in_one_pass.n), routes(one_by_one.n));
  EXPECT_EQ(routes(in_one_pass.n).size(), 11u);  // 1 + 4 neighbors, 2 two hops, 4 three hops
  EXPECT_EQ(statuses(in_one_pass.n), statuses(one_by_one.n));
  EXPECT_EQ(in_one_pass.n.mpr_seq_nu, 1);
  EXPECT_GT(one_by_one.n.mpr_seq_nu, 1);
  EXPECT_EQ(in_one_pass.sys.routes.size(), one_by_one.sys.routes.size());
  for (const auto& [key, r] : one_by_one.sys.routes) {
    auto it = in_one_pass.sys.routes.find(key);
    ASSERT_NE(it, in_one_pass.sys.routes.end()) << test::text(key.first);
    EXPECT_EQ(it->second.gw, r.gw) << test::text(key.first);
  }
  // One route calculation for the whole pass (the stamp moves once or twice
  // per calculation, whichever), many more one datagram at a time.
  EXPECT_LE(in_one_pass.n.route_generation - calculations_before, 2u);
  EXPECT_GT(one_by_one.n.route_generation, in_one_pass.n.route_generation);
}

// One table of the node, its cap and how to feed it one more entry.
struct cap_case {
  const char* name;
  size_t table_caps::*cap;
  std::function<void(hostile_node&, uint32_t i)> feed;
  std::function<size_t(const node&)> size;
};

uint32_t host(uint32_t i) { return htonl(0x0a000000u + 10 + i); }  // 10.0.0.10 + i

TEST(hostile_input, EveryNetworkFedTableHoldsItsCapAndLogsOnce) {
  const uint32_t gw = ip("10.0.0.2");
  cap_case cases[] = {
      // Listing this node, so that they are symmetric and do not give way.
      {"neighbors", &table_caps::neighbors,
       [](hostile_node& w, uint32_t i) { w.hello(test::text(host(i)).c_str(), {{ASYM_NEIGHBOR, ip("10.0.0.1")}}); },
       [](const node& n) { return n.neighbor_table.size(); }},
      {"two-hop neighbors", &table_caps::two_hop_neighbors,
       [](hostile_node& w, uint32_t i) {
         w.hello(hostile_node::in_turn(i), {{SYM_NEIGHBOR, host(i)}});
       },
       [](const node& n) { return n.two_hop_neighbor_table.size(); }},
      {"two-hop links", &table_caps::two_hop_links,
       [](hostile_node& w, uint32_t i) {
         w.hello(hostile_node::NEIGHBOR, {{SYM_NEIGHBOR, host(i)}});
       },
       [](const node& n) { return n.two_hop_link_count; }},
      {"topology last hops", &table_caps::last_hops,
       [](hostile_node& w, uint32_t i) {
         w.tc({host(i), 1, 1, 16, {}, {}}, hostile_node::in_turn(i));
       },
       [](const node& n) { return n.top_last_table.size(); }},
      {"destinations per last hop", &table_caps::destinations_per_last_hop,
       [](hostile_node& w, uint32_t i) {
         w.tc({ip("10.0.0.9"), static_cast<uint16_t>(i + 1), 1, 16, {host(i)}, {}});
       },
       [](const node& n) { return n.dest_topo_table.size(); }},
      {"topology destinations", &table_caps::destinations,
       [](hostile_node& w, uint32_t i) {
         w.tc({host(100 + i), 1, 1, 16, {host(i)}, {}}, hostile_node::in_turn(i));
       },
       [](const node& n) { return n.dest_topo_table.size(); }},
      {"topology links", &table_caps::topology_links,
       [](hostile_node& w, uint32_t i) {
         w.tc({host(100 + i), 1, 1, 16, {host(i)}, {}}, hostile_node::in_turn(i));
       },
       [](const node& n) { return n.topology_link_count; }},
      {"duplicates", &table_caps::duplicates,
       [](hostile_node& w, uint32_t i) {
         w.tc({ip("10.0.0.9"), static_cast<uint16_t>(i + 1), 1, 16, {}, {}}, hostile_node::in_turn(i));
       },
       [](const node& n) { return n.duplicate_table.size(); }},
      {"attached networks", &table_caps::attached_networks,
       [gw](hostile_node& w, uint32_t i) {
         w.tc({gw,
               static_cast<uint16_t>(i + 1),
               1,
               16,
               {},
               {{gw, htonl(0xc0a80000u + (i << 8)), ip("255.255.255.0")}}});
       },
       [](const node& n) { return n.attached_gw_list.size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostile_node w;
    std::string events;
    w.n.events.write = [&](event_level l, const std::string& text) {
      events += std::string(event_level_name(l)) + ": " + text + "\n";
    };
    w.symmetric_neighbor("10.0.0.3");
    w.symmetric_neighbor("10.0.0.4");
    const size_t before = c.size(w.n);
    w.n.limits.caps.*c.cap = before + 3;
    for (uint32_t i = 0; i < 6; ++i) c.feed(w, i);
    EXPECT_EQ(c.size(w.n), before + 3);
    const std::string line = std::string("cap reached: ") + c.name;
    std::string log = w.log();
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once";
    // The operator hears of it once too, as a warning.
    first = events.find("warning: " + line);
    EXPECT_NE(first, std::string::npos) << events;
    EXPECT_EQ(events.find(line, first + line.size()), std::string::npos) << events;
    EXPECT_GE(w.n.drops.at_cap, 3u);
  }
}

// One neighbor floods a table: it fills its share (half the cap) and no
// more, and another neighbor still gets its entries in.
TEST(hostile_input, OneNeighborFillsOnlyItsShareOfATable) {
  struct share_case {
    const char* name;
    size_t table_caps::*cap;
    std::function<void(hostile_node&, const char* from, uint32_t i)> feed;
    std::function<size_t(const node&)> size;
  } cases[] = {
      {"duplicates", &table_caps::duplicates,
       [](hostile_node& w, const char* from, uint32_t i) {
         w.tc({ip("10.0.0.9"), static_cast<uint16_t>(i + 1), 1, 16, {}, {}}, from);
       },
       [](const node& n) { return n.duplicate_table.size(); }},
      {"topology last hops", &table_caps::last_hops,
       [](hostile_node& w, const char* from, uint32_t i) { w.tc({host(i), 1, 1, 16, {}, {}}, from); },
       [](const node& n) { return n.top_last_table.size(); }},
      {"topology destinations", &table_caps::destinations,
       [](hostile_node& w, const char* from, uint32_t i) {
         w.tc({host(200 + i), 1, 1, 16, {host(i), host(100 + i)}, {}}, from);
       },
       [](const node& n) { return n.dest_topo_table.size(); }},
      {"topology links", &table_caps::topology_links,
       [](hostile_node& w, const char* from, uint32_t i) {
         w.tc({host(200 + i), 1, 1, 16, {host(i), host(100 + i)}, {}}, from);
       },
       [](const node& n) { return n.topology_link_count; }},
      {"two-hop neighbors", &table_caps::two_hop_neighbors,
       [](hostile_node& w, const char* from, uint32_t i) { w.hello(from, {{SYM_NEIGHBOR, host(i)}}); },
       [](const node& n) { return n.two_hop_neighbor_table.size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hostile_node w;
    w.symmetric_neighbor("10.0.0.3");
    w.n.limits.caps.*c.cap = 8;
    for (uint32_t i = 0; i < 20; ++i) c.feed(w, hostile_node::NEIGHBOR, i);
    EXPECT_EQ(c.size(w.n), 4u) << "the flooding neighbor's share";
    EXPECT_NE(w.log().find(std::string("share reached: ") + c.name + " (4) by 10.0.0.2"), std::string::npos)
        << w.log();
    for (uint32_t i = 40; i < 44; ++i) c.feed(w, "10.0.0.3", i);
    EXPECT_EQ(c.size(w.n), 8u) << "the other neighbor's entries";
  }

  // What a neighbor held is its own again once the entries are gone.
  hostile_node w;
  w.n.limits.caps.duplicates = 4;
  for (uint32_t i = 0; i < 4; ++i) w.tc({ip("10.0.0.9"), static_cast<uint16_t>(i + 1), 1, 16, {}, {}});
  EXPECT_EQ(w.n.duplicate_table.size(), 2u);
  w.n.now = time_add(w.n.now, time_add(w.n.duplicate_hold_time, {1, 0}));
  olsr_timeout_duplicate_table(w.n);
  EXPECT_EQ(w.n.shares.count(ip(hostile_node::NEIGHBOR), share_kind::duplicates), 0u);
  for (uint32_t i = 10; i < 14; ++i) w.tc({ip("10.0.0.9"), static_cast<uint16_t>(i + 1), 1, 16, {}, {}});
  EXPECT_EQ(w.n.duplicate_table.size(), 2u);
}

// A full neighbor table: a spoofed source that never became symmetric
// gives way to a new neighbor, oldest first; symmetric ones never do.
TEST(hostile_input, UnconfirmedNeighborsGiveWayAtTheCap) {
  hostile_node w;
  w.n.limits.caps.neighbors = 4;  // 10.0.0.2 and three spoofed sources
  for (uint32_t i = 0; i < 3; ++i) w.hello(test::text(host(i)).c_str(), {});
  ASSERT_EQ(w.n.neighbor_table.size(), 4u);
  // A new neighbor comes: the oldest spoofed one goes.
  w.hello("10.0.0.50", {});
  EXPECT_EQ(w.n.neighbor_table.size(), 4u);
  EXPECT_EQ(olsr_lookup_neighbor_table(w.n, host(0)), nullptr);
  ASSERT_NE(olsr_lookup_neighbor_table(w.n, ip("10.0.0.50")), nullptr);
  // One that became symmetric stays, whatever its status now.
  w.hello(test::text(host(1)).c_str(), {{ASYM_NEIGHBOR, ip("10.0.0.1")}});
  w.hello(test::text(host(1)).c_str(), {{LOST_NEIGHBOR, ip("10.0.0.1")}});
  EXPECT_EQ(olsr_lookup_neighbor_table(w.n, host(1))->status, ASYM_NEIGHBOR);
  for (uint32_t i = 60; i < 70; ++i) w.hello(test::text(host(i)).c_str(), {});
  EXPECT_NE(olsr_lookup_neighbor_table(w.n, host(1)), nullptr);
  EXPECT_NE(olsr_lookup_neighbor_table(w.n, ip("10.0.0.2")), nullptr);
  EXPECT_EQ(w.n.neighbor_table.size(), 4u);
  EXPECT_EQ(w.n.drops.at_cap, 0u) << "always a spoofed entry to give way";
  // All confirmed: the new one is refused.
  for (uint32_t i = 68; i < 70; ++i) w.hello(test::text(host(i)).c_str(), {{ASYM_NEIGHBOR, ip("10.0.0.1")}});
  w.hello("10.0.0.51", {});
  EXPECT_EQ(olsr_lookup_neighbor_table(w.n, ip("10.0.0.51")), nullptr);
  EXPECT_EQ(w.n.drops.at_cap, 1u);
}

// HELLO and ROUTE REQUEST replies from hosts that echo their cookie:
// limited for the link, always answered for this host and -c hosts, never
// for off-link sources.
TEST(hostile_input, RequestRepliesAreLimitedForForgedSources) {
  struct request_case {
    const char* from;
    arrival_kind arrival;
    bool control_host;
    size_t answered;  // of 20 requests within one second, for each type
  } cases[] = {
      {"10.0.0.7", arrival_kind::mesh, false, 4},       // the burst
      {"10.0.0.1", arrival_kind::loopback, false, 20},  // this host
      {"127.0.0.1", arrival_kind::loopback, false, 20},
      {"10.0.0.7", arrival_kind::mesh, true, 20},   // -c host
      {"10.9.9.9", arrival_kind::other, true, 20},  // -c host anywhere
      {"203.0.113.9", arrival_kind::mesh, false, 0},
      {"10.0.0.7", arrival_kind::other, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from));
    for (uint8_t type : {ROUTE_REQUEST, HELLO_REQUEST}) {
      hostile_node w;
      const std::vector<uint8_t> request = w.proven_request(type, c.from);
      w.symmetric_neighbor("10.0.0.3");  // a HELLO reply larger than three requests
      if (c.control_host) w.n.control_hosts.push_back(ip(c.from));
      auto r = w.n.routing_table.make_entry();  // an empty table gets no answer
      r->address = ip("10.0.0.5");
      w.n.routing_table.insert(std::move(r));
      for (int i = 0; i < 20; ++i) {
        w.sys.now_ms() += 10;
        read_clock(*w.n.sys, &w.n.now, &w.n.now_ms);
        w.input(c.from, request, c.arrival, 5555);
      }
      EXPECT_EQ(w.sys.sent.size(), c.answered);
      EXPECT_EQ(w.cookies_sent(), 0u);
      // After the burst, one reply per second.
      if (c.answered == 4) {
        w.sys.now_ms() += 2000;
        read_clock(*w.n.sys, &w.n.now, &w.n.now_ms);
        for (int i = 0; i < 5; ++i) w.input(c.from, request, c.arrival, 5555);
        EXPECT_EQ(w.sys.sent.size(), 6u);
      }
    }
  }
}

// One forged request to the broadcast address would bring an answer from
// every node on the link: such requests are answered on loopback only.
TEST(hostile_input, RequestsToABroadcastAddressAreAnsweredOnLoopbackOnly) {
  const std::vector<uint8_t> request = test::datagram_of({{HELLO_REQUEST, 0, 0, 4}});
  struct row {
    const char* from;
    arrival_kind arrival;
    bool control_host;
    bool answered;
  } rows[] = {
      {"10.0.0.7", arrival_kind::mesh, false, false},
      {"10.0.0.7", arrival_kind::mesh, true, false},  // even a -c host's
      {"127.0.0.1", arrival_kind::loopback, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.from);
    hostile_node w;
    if (r.control_host) w.n.control_hosts.push_back(ip(r.from));
    test::heap_bytes d(request);
    olsr_input(w.n, sa(r.from, 5555), d.data.get(), d.size, r.arrival, /*to_broadcast=*/true);
    EXPECT_EQ(w.sys.sent.size(), r.answered ? 1u : 0u);
    w.input(r.from, request, r.arrival, 5555);  // the same sent to the node
    EXPECT_EQ(w.sys.sent.size(), r.answered ? 2u : 1u);
  }
  hostile_node w;
  for (const char* to : {"255.255.255.255", "10.0.0.255", "224.0.0.9"})
    EXPECT_TRUE(is_broadcast_destination(w.n, ip(to))) << to;
  for (const char* to : {"10.0.0.1", "127.0.0.1", "0.0.0.0"}) EXPECT_FALSE(is_broadcast_destination(w.n, ip(to))) << to;
}

TEST(hostile_input, ReplyBucketsAreCappedAndForgetFullOnes) {
  hostile_node w;
  w.n.limits.caps.reply_senders = 3;
  auto request = [&w](uint32_t i) { return w.proven_request(HELLO_REQUEST, test::text(host(i)).c_str()); };
  for (uint32_t i = 0; i < 6; ++i) w.input(test::text(host(i)).c_str(), request(i), arrival_kind::mesh, 5555);
  EXPECT_EQ(w.sys.sent.size(), 3u);
  EXPECT_EQ(w.n.replies.senders.size(), 3u);
  EXPECT_NE(w.log().find("cap reached: reply senders (3)"), std::string::npos) << w.log();
  // Once their buckets have refilled they make room for new senders.
  w.sys.now_ms() += 2000;
  read_clock(*w.n.sys, &w.n.now, &w.n.now_ms);
  w.input(test::text(host(5)).c_str(), request(5), arrival_kind::mesh, 5555);
  EXPECT_EQ(w.sys.sent.size(), 4u);
}

// Forged sources get only their cookie, twice the request at most; a host
// that echoes its cookie gets the whole table, above a second's budget.
TEST(hostile_input, RepliesTowardUnprovenAddressesStayWithinThreeTimesTheRequest) {
  hostile_node w;
  // 10 000 routes: about 120 kB per reply, above the 64 kB budget.
  for (uint32_t i = 0; i < 10000; ++i) {
    auto r = w.n.routing_table.make_entry();
    r->address = htonl(0x0a010000u + i);
    r->next_hop = ip("10.0.0.2");
    r->hop_count = 2;
    w.n.routing_table.insert(std::move(r));
  }
  for (int i = 0; i < 5; ++i) w.symmetric_neighbor(test::text(host(50 + i)).c_str());
  size_t request_bytes = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    for (uint8_t type : {ROUTE_REQUEST, HELLO_REQUEST}) {
      const std::vector<uint8_t> request = test::datagram_of({{type, 0, 0, 4}});
      w.input(test::text(host(i)).c_str(), request, arrival_kind::mesh, 5555);
      request_bytes += request.size();
    }
  }
  size_t reply_bytes = 0;
  for (const sim_datagram& d : w.sys.sent) reply_bytes += d.bytes.size();
  EXPECT_EQ(w.cookies_sent(), w.sys.sent.size()) << "nothing but cookies";
  EXPECT_EQ(reply_bytes, 2 * request_bytes);
  // A -c host is validated the same way.
  w.n.control_hosts.push_back(ip("10.9.9.9"));
  w.sys.sent.clear();
  w.input("10.9.9.9", test::datagram_of({{ROUTE_REQUEST, 0, 0, 4}}), arrival_kind::other, 5555);
  EXPECT_EQ(w.cookies_sent(), 1u);
  // A cookie for another address, or a stale one, proves nothing.
  w.sys.sent.clear();
  w.input("10.0.0.7", w.proven_request(ROUTE_REQUEST, "10.0.0.8"), arrival_kind::mesh, 5555);
  const std::vector<uint8_t> now = w.proven_request(ROUTE_REQUEST, "10.0.0.7");
  w.sys.now_ms() += 2 * REPLY_COOKIE_EPOCH_MS;
  read_clock(*w.n.sys, &w.n.now, &w.n.now_ms);
  w.input("10.0.0.7", now, arrival_kind::mesh, 5555);
  EXPECT_EQ(w.cookies_sent(), w.sys.sent.size());
  // Proven: the whole table, twice in a row.
  for (int round = 0; round < 2; ++round) {
    w.sys.sent.clear();
    w.input("10.0.0.7", w.proven_request(ROUTE_REQUEST, "10.0.0.7"), arrival_kind::mesh, 5555);
    size_t routes = 0;
    for (const sim_datagram& d : w.sys.sent)
      for (const auto& m : sim::messages_of(d))
        if (m.type == ROUTE_RESPONSE) routes += (m.bytes.size() - 4) / ROUTE_ENTRY_SIZE;
    EXPECT_EQ(routes, 10000u) << "round " << round;
  }
  // The cookie of the minute before still holds.
  const std::vector<uint8_t> last_minute = w.proven_request(ROUTE_REQUEST, "10.0.0.7");
  w.sys.now_ms() += REPLY_COOKIE_EPOCH_MS;
  read_clock(*w.n.sys, &w.n.now, &w.n.now_ms);
  w.sys.sent.clear();
  w.input("10.0.0.7", last_minute, arrival_kind::mesh, 5555);
  EXPECT_EQ(w.cookies_sent(), 0u);
  EXPECT_GT(w.sys.sent.size(), 200u);
}

// State changes from this host need root: arrived on loopback from a port
// below 1024. An unprivileged local user can neither trace nor rewrite the
// neighborhood (which would drop every route through the removed address).
TEST(hostile_input, ThisHostMeansRootOnLoopback) {
  struct sender_case {
    const char* from;
    arrival_kind arrival;
    uint16_t port;
    bool accepted;
  } cases[] = {
      {"10.0.0.1", arrival_kind::loopback, 698, true},  {"127.0.0.1", arrival_kind::loopback, 1000, true},
      {"127.0.0.1", arrival_kind::loopback, 1023, true}, {"127.0.0.1", arrival_kind::loopback, 1024, false},
      {"127.0.0.1", arrival_kind::loopback, 40000, false},
      {"10.0.0.1", arrival_kind::mesh, 698, false},  // our address forged on the link
      {"127.0.0.1", arrival_kind::mesh, 698, false},     {"10.0.0.7", arrival_kind::mesh, 698, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + ":" + std::to_string(c.port));
    hostile_node w;
    w.n.static_mode = 1;
    std::vector<uint8_t> on = test::datagram_of({{TRACE_ON_MSG, 0, 0, 6, 'k', 't'}});
    w.input(c.from, on, c.arrival, c.port);
    EXPECT_EQ(w.n.trace.open, c.accepted);
    EXPECT_EQ(fs::exists(w.n.dir + "/kt"), c.accepted);
    // UPDATE NEIGHBORHOOD "remove" of the node's one neighbor.
    w.input(c.from, test::datagram_of({{UPDATE_NEIGHBORHOOD_MSG, 0, 0, 16, 0, 0, 0, 0, NEIGHBORHOOD_REMOVE, 0, 0, 8,
                                        10, 0, 0, 2}}),
            c.arrival, c.port);
    EXPECT_EQ(olsr_lookup_neighbor_table(w.n, ip(hostile_node::NEIGHBOR)) == nullptr, c.accepted);
    EXPECT_EQ(w.n.drops.control_refused > 0, !c.accepted);
  }
}

// A traced flood: the trace file keeps to the log's size cap, with one
// older generation beside it.
TEST(hostile_input, TraceFileKeepsToTheLogsSizeCap) {
  hostile_node w;
  w.n.log.cap = 8192;  // the trace file takes the log's cap when it opens
  w.input("127.0.0.1", test::datagram_of({{TRACE_ON_MSG, 0, 0, 6, 'k', 't'}}), arrival_kind::loopback);
  ASSERT_TRUE(w.n.trace.open);
  uint64_t largest = 0;
  for (uint32_t i = 0; i < 400; ++i) {
    w.hello(test::text(host(i % 50)).c_str(), {{SYM_NEIGHBOR, host(100 + i)}});
    if (i % 10 == 9) {
      trace_check_size(w.n);  // after each receive pass
      largest = std::max<uint64_t>(largest, fs::file_size(w.n.dir + "/kt"));
    }
  }
  ASSERT_TRUE(fs::exists(w.n.dir + "/kt.1")) << "the flood wrote more than the cap";
  EXPECT_LE(fs::file_size(w.n.dir + "/kt.1"), 8192u + 16384u) << "the cap and one pass's lines";
  EXPECT_LE(largest, 8192u + 16384u);
  // The trace goes on in the new file.
  w.hello(hostile_node::NEIGHBOR, {});
  w.n.trace.out.flush();
  EXPECT_GT(fs::file_size(w.n.dir + "/kt"), 0u);
}

TEST(hostile_input, TraceOnRefusesControlCharactersAndTheDaemonsFiles) {
  struct name_case {
    std::string name;
    bool accepted;
  } cases[] = {
      {"kelp.trace", true}, {"a\nb", false},         {std::string("\x1b[2J"), false},
      {"tab\there", false}, {"del\x7f", false},      {"kelpd_log.txt", false},
      {"routes", false},    {"topology.net", false}, {"gateways.txt", false},
      {"routes.old", true},
  };
  hostile_node w;
  w.n.gateway_file_name = "gateways.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_file_name_ok(w.n, c.name.data(), c.name.size()), c.accepted);
  }
}

}  // namespace
}  // namespace kelp
