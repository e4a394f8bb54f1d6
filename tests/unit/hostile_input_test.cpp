// Input that cannot hurt the node: addresses that never become state, the
// arrival interface and on-link source checks, gateway prefixes, the caps
// of the tables fed from the network, the reply limits, and who counts as
// this host for the control messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>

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
#include "daemon/socket.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "routing/topology_table.hpp"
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
    auto* e = new neighbor_entry;
    e->address = ip(NEIGHBOR);
    e->status = SYM_NEIGHBOR;
    e->expiry = time_add(n.now, n.neighbor_hold_time);
    olsr_insert_neighbor_table(n, e);
    auto* s = new mpr_selector_entry;
    s->address = e->address;
    s->expiry = e->expiry;
    olsr_insert_mpr_selector_table(n, s);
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
      {"neighbors", &table_caps::neighbors,
       [](hostile_node& w, uint32_t i) { w.hello(test::text(host(i)).c_str(), {}); },
       [](const node& n) { return n.neighbor_table.size(); }},
      {"two-hop neighbors", &table_caps::two_hop_neighbors,
       [](hostile_node& w, uint32_t i) {
         w.hello(hostile_node::NEIGHBOR, {{SYM_NEIGHBOR, host(i)}});
       },
       [](const node& n) { return n.two_hop_neighbor_table.size(); }},
      {"two-hop links", &table_caps::two_hop_links,
       [](hostile_node& w, uint32_t i) {
         w.hello(hostile_node::NEIGHBOR, {{SYM_NEIGHBOR, host(i)}});
       },
       [](const node& n) { return n.two_hop_link_count; }},
      {"topology last hops", &table_caps::last_hops,
       [](hostile_node& w, uint32_t i) {
         w.tc({host(i), 1, 1, 16, {}, {}});
       },
       [](const node& n) { return n.top_last_table.size(); }},
      {"destinations per last hop", &table_caps::destinations_per_last_hop,
       [](hostile_node& w, uint32_t i) {
         w.tc({ip("10.0.0.9"), static_cast<uint16_t>(i + 1), 1, 16, {host(i)}, {}});
       },
       [](const node& n) { return n.dest_topo_table.size(); }},
      {"topology destinations", &table_caps::destinations,
       [](hostile_node& w, uint32_t i) {
         w.tc({host(100 + i), 1, 1, 16, {host(i)}, {}});
       },
       [](const node& n) { return n.dest_topo_table.size(); }},
      {"topology links", &table_caps::topology_links,
       [](hostile_node& w, uint32_t i) {
         w.tc({host(100 + i), 1, 1, 16, {host(i)}, {}});
       },
       [](const node& n) { return n.topology_link_count; }},
      {"duplicates", &table_caps::duplicates,
       [](hostile_node& w, uint32_t i) {
         w.tc({ip("10.0.0.9"), static_cast<uint16_t>(i + 1), 1, 16, {}, {}});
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
    const size_t before = c.size(w.n);
    w.n.limits.caps.*c.cap = before + 3;
    for (uint32_t i = 0; i < 6; ++i) c.feed(w, i);
    EXPECT_EQ(c.size(w.n), before + 3);
    const std::string line = std::string("cap reached: ") + c.name;
    std::string log = w.log();
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once";
    EXPECT_GE(w.n.drops.at_cap, 3u);
  }
}

// HELLO and ROUTE REQUEST replies: limited for the link, always answered
// for this host and -c hosts, never for off-link sources.
TEST(hostile_input, RequestRepliesAreLimitedForForgedSources) {
  const std::vector<uint8_t> route_request = test::datagram_of({{ROUTE_REQUEST, 0, 0, 4}});
  const std::vector<uint8_t> hello_request = test::datagram_of({{HELLO_REQUEST, 0, 0, 4}});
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
    for (const auto* request : {&route_request, &hello_request}) {
      hostile_node w;
      if (c.control_host) w.n.control_hosts.push_back(ip(c.from));
      auto r = std::make_unique<route_entry>();  // an empty table gets no answer
      r->address = ip("10.0.0.5");
      w.n.routing_table.insert(std::move(r));
      for (int i = 0; i < 20; ++i) {
        w.sys.now_ms() += 10;
        read_clock(*w.n.sys, &w.n.now, &w.n.now_ms);
        w.input(c.from, *request, c.arrival, 5555);
      }
      EXPECT_EQ(w.sys.sent.size(), c.answered);
      // After the burst, one reply per second.
      if (c.answered == 4) {
        w.sys.now_ms() += 2000;
        read_clock(*w.n.sys, &w.n.now, &w.n.now_ms);
        for (int i = 0; i < 5; ++i) w.input(c.from, *request, c.arrival, 5555);
        EXPECT_EQ(w.sys.sent.size(), 6u);
      }
    }
  }
}

TEST(hostile_input, ReplyBucketsAreCappedAndForgetFullOnes) {
  hostile_node w;
  w.n.limits.caps.reply_senders = 3;
  const std::vector<uint8_t> request = test::datagram_of({{HELLO_REQUEST, 0, 0, 4}});
  for (uint32_t i = 0; i < 6; ++i) w.input(test::text(host(i)).c_str(), request, arrival_kind::mesh, 5555);
  EXPECT_EQ(w.sys.sent.size(), 3u);
  EXPECT_EQ(w.n.replies.senders.size(), 3u);
  EXPECT_NE(w.log().find("cap reached: reply senders (3)"), std::string::npos) << w.log();
  // Once their buckets have refilled they make room for new senders.
  w.sys.now_ms() += 2000;
  read_clock(*w.n.sys, &w.n.now, &w.n.now_ms);
  w.input(test::text(host(5)).c_str(), request, arrival_kind::mesh, 5555);
  EXPECT_EQ(w.sys.sent.size(), 4u);
}

TEST(hostile_input, ManyForgedSourcesShareOneByteBudget) {
  hostile_node w;
  // 1000 routes: about 12 kB per reply.
  for (uint32_t i = 0; i < 1000; ++i) {
    auto r = std::make_unique<route_entry>();
    r->address = htonl(0x0a010000u + i);
    r->next_hop = ip("10.0.0.2");
    r->hop_count = 2;
    w.n.routing_table.insert(std::move(r));
  }
  const std::vector<uint8_t> request = test::datagram_of({{ROUTE_REQUEST, 0, 0, 4}});
  size_t request_bytes = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    w.input(test::text(host(i)).c_str(), request, arrival_kind::mesh, 5555);
    request_bytes += request.size();
  }
  size_t reply_bytes = 0;
  for (const sim_datagram& d : w.sys.sent) reply_bytes += d.bytes.size();
  EXPECT_LE(reply_bytes, 64u * 1024 + 600) << "one second's budget and one datagram";
  EXPECT_GT(w.n.drops.reply_limited, 190u);
}

TEST(hostile_input, ThisHostMeansArrivedOnLoopback) {
  struct sender_case {
    const char* from;
    arrival_kind arrival;
    bool accepted;
  } cases[] = {
      {"10.0.0.1", arrival_kind::loopback, true}, {"127.0.0.1", arrival_kind::loopback, true},
      {"10.0.0.1", arrival_kind::mesh, false},  // our address forged on the link
      {"127.0.0.1", arrival_kind::mesh, false},   {"10.0.0.7", arrival_kind::mesh, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from));
    hostile_node w;
    std::vector<uint8_t> on = test::datagram_of({{TRACE_ON_MSG, 0, 0, 6, 'k', 't'}});
    w.input(c.from, on, c.arrival);
    EXPECT_EQ(w.n.trace.open, c.accepted);
    EXPECT_EQ(fs::exists(w.n.dir + "/kt"), c.accepted);
    EXPECT_EQ(w.n.drops.control_refused, c.accepted ? 0u : 1u);
  }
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
