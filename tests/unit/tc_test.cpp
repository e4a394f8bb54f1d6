// TC processing: the order of the acceptance checks, what a rejected TC
// leaves behind, the mssn rules, the forwarding decision and the store of
// networks learned from gateway records.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/changes.hpp"
#include "daemon/node.hpp"
#include "neighborhood/olsr.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {

namespace {

using test::ip;

// Tests put neighbors and MPR selectors straight into the node's tables, feed it TCs through
// process(), and read the outcome from the tables, the captured text or the simulated kernel
// routes. A test moves time by assigning n.now.
struct tc_fixture : test::routing_test {
  // The status is taken as given; no HELLO is exchanged. The hold time counts from n.now, so a
  // test that moves the clock first gets a later expiry.
  void neighbor(const char* a, uint8_t status) {
    auto e = std::make_unique<neighbor_entry>();
    e->address = ip(a);
    e->status = status;
    e->expiry = time_add(n.now, n.neighbor_hold_time);
    n.neighbor_table.insert(std::move(e));
  }
  // A selector entry is separate from the neighbor entry: a sender needs the neighbor one for its
  // TC to be processed and this one for it to be retransmitted, so a test that expects forwarding
  // calls both.
  void selector(const char* a) {
    auto e = std::make_unique<mpr_selector_entry>();
    e->address = ip(a);
    e->expiry = time_add(n.now, n.neighbor_hold_time);
    n.mpr_selector_table.insert(std::move(e));
  }

  // lasthop is the sender that the acceptance checks look at, originator the node whose links are
  // described. The addresses go in with push_front, so {a, b} is stored as b, a.
  static tc_message tc(const char* lasthop, const char* originator, uint16_t seq, uint16_t mssn,
                       std::initializer_list<const char*> advertised, uint8_t hops = 16) {
    tc_message m;
    m.tc_lasthop = ip(lasthop);
    m.tc_originator = ip(originator);
    m.tc_seq = seq;
    m.tc_mssn = mssn;
    m.tc_hopcount = hops;
    for (const char* a : advertised) m.tc_mprsaddr.push_front({ip(a)});
    return m;
  }

  // Runs processing and reports whether the record is to be retransmitted.
  bool process(tc_message& m) {
    // The pointer is both input and result: it goes in pointing at the message and comes back null
    // when the TC must not be retransmitted.
    tc_message* forward = &m;
    olsr_process_received_tc(n, m, &forward);
    // Runs the follow-up of an input at once, so that routes, and gateway records waiting for a
    // calculation, are settled before a test looks at them.
    olsr_changes_after_input(n);
    if (forward) {
      EXPECT_EQ(forward, &m);
    } else {
      // Processing empties the lists of a TC it drops. A retransmitted one keeps them, which is
      // why some tests call free_tc_lists after a true result.
      EXPECT_TRUE(m.tc_mprsaddr.empty() && m.tc_gwinfo.empty()) << "lists of a dropped TC are released";
    }
    return forward != nullptr;
  }

  std::vector<std::string> advertised_by(const char* originator) {
    std::vector<std::string> out;
    if (const top_last* t = olsr_lookup_last_topology_table(n, ip(originator)))
      for (uint32_t id : n.topology_ids.links(*t)) out.emplace_back(addr_str(n.topology_ids.address(id)));
    return out;
  }
  // The probe carries only originator and sequence number, the two values that identify a TC in
  // the duplicate table; which neighbor delivered it does not matter.
  bool duplicate(const char* originator, uint16_t seq) {
    tc_message m;
    m.tc_originator = ip(originator);
    m.tc_seq = seq;
    return olsr_check_duplicate_table(n, m) != nullptr;
  }
};

TEST_F(tc_fixture, own_tc_is_dropped_before_the_duplicate_table) {
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  selector("10.0.0.2");
  tc_message m = tc("10.0.0.2", "10.0.0.1", 5, 1, {"10.0.0.2"});
  EXPECT_FALSE(process(m));
  EXPECT_TRUE(n.duplicate_table.empty());
  EXPECT_TRUE(n.top_last_table.empty());
  EXPECT_EQ(n.out.text(), "***************** SONO IN PROCESS RECEIVED TC\n");
}

TEST_F(tc_fixture, unsymmetric_sender_leaves_no_trace_and_the_copy_from_a_symmetric_one_counts) {
  neighbor("10.0.0.3", ASYM_NEIGHBOR);
  neighbor("10.0.0.4", LOST_NEIGHBOR);
  neighbor("10.0.0.5", MPR_NEIGHBOR);
  for (const char* sender : {"10.0.0.9", "10.0.0.3", "10.0.0.4"}) {
    tc_message m = tc(sender, "10.0.0.7", 5, 1, {"10.0.0.8"});
    EXPECT_FALSE(process(m)) << sender;
  }
  EXPECT_TRUE(n.duplicate_table.empty());
  EXPECT_TRUE(n.top_last_table.empty());

  tc_message m = tc("10.0.0.5", "10.0.0.7", 5, 1, {"10.0.0.8"});
  process(m);
  EXPECT_TRUE(duplicate("10.0.0.7", 5));
  EXPECT_EQ(advertised_by("10.0.0.7"), std::vector<std::string>{"10.0.0.8"});
  const std::string out = n.out.text();
  EXPECT_NE(out.find("**************** PROCESS RECEIVED TC 222\n"), std::string::npos);
  EXPECT_NE(out.find("PROCESS TC: UPDATE TOPOLOGI TAB CON MSG DI 10.0.0.7\n\nTOPOLOGY TABLE\n"),
            std::string::npos);
  EXPECT_NE(out.find("il msg tc non ha info gws!!\n"), std::string::npos);
}

TEST_F(tc_fixture, second_copy_is_neither_processed_nor_forwarded) {
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor("10.0.0.3", SYM_NEIGHBOR);
  selector("10.0.0.2");
  selector("10.0.0.3");
  tc_message first = tc("10.0.0.2", "10.0.0.7", 5, 1, {"10.0.0.8"});
  EXPECT_TRUE(process(first));
  tc_message copy = tc("10.0.0.3", "10.0.0.7", 5, 1, {"10.0.0.8", "10.0.0.9"});
  EXPECT_FALSE(process(copy));
  EXPECT_EQ(advertised_by("10.0.0.7"), std::vector<std::string>{"10.0.0.8"});
  EXPECT_EQ(n.duplicate_table.size(), 1u);
}

// Copies race through the mesh; the one that wins must not decide how far
// the flood goes. Rows: sender, hop count received, retransmitted.
TEST_F(tc_fixture, later_copy_from_a_selector_goes_out_when_it_came_a_shorter_way) {
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor("10.0.0.3", SYM_NEIGHBOR);
  selector("10.0.0.2");
  // A chain behind 10.0.0.2 makes the deepest route 4 hops: a copy passed on
  // with 5 or more reaches every node this one knows of.
  const char* chain[] = {"10.0.0.2", "10.0.0.20", "10.0.0.21", "10.0.0.22"};
  for (int k = 0; k < 3; ++k) {
    tc_message link = tc("10.0.0.2", chain[k], 1, 1, {chain[k + 1]});
    if (process(link)) free_tc_lists(link);
  }
  ASSERT_EQ(olsr_lookup_routing_table(n, ip("10.0.0.22"))->hop_count, 4);
  struct row {
    const char* sender;
    uint8_t hops;
    bool forwarded;
  };
  // What counts is the highest hop count already sent on, not the highest received: a 16 from the
  // non-selector leaves room for the selector's 16. After a 4 the 9 still goes out, after a 5 the
  // 16 does not, so with routes 4 hops deep the limit lies between them. A received 1 would leave
  // with 0 and stays here, but the 2 that follows may go.
  struct {
    const char* name;
    std::vector<row> copies;
  } cases[] = {
      {"first from a non-selector",
       {{"10.0.0.3", 16, false}, {"10.0.0.2", 16, true}, {"10.0.0.2", 16, false}}},
      {"a higher hop count later",
       {{"10.0.0.2", 3, true},
        {"10.0.0.2", 3, false},
        {"10.0.0.2", 2, false},
        {"10.0.0.2", 4, true},
        {"10.0.0.2", 4, false},
        {"10.0.0.3", 9, false},
        {"10.0.0.2", 9, true}}},
      {"passed on far enough already", {{"10.0.0.2", 5, true}, {"10.0.0.2", 16, false}}},
      {"last hop first", {{"10.0.0.2", 1, false}, {"10.0.0.2", 2, true}}},
  };
  // One sequence number per case gives each a fresh duplicate entry, which its copies then share.
  // The mssn stays 1, so the first copy of a later case is a refresh.
  uint16_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const row& r : c.copies) {
      // The later copies list more: only the first one is processed.
      tc_message m = tc(r.sender, "10.0.0.7", seq, 1, {"10.0.0.8", "10.0.0.9"});
      if (&r != &c.copies.front()) m.tc_mprsaddr.push_front({ip("10.0.0.10")});
      m.tc_hopcount = r.hops;
      bool forwarded = process(m);
      EXPECT_EQ(forwarded, r.forwarded) << r.sender << " hops " << int(r.hops);
      if (forwarded) {
        EXPECT_EQ(m.tc_hopcount, r.hops - 1);
        EXPECT_EQ(m.tc_lasthop, n.main_address);
        free_tc_lists(m);
      }
    }
    EXPECT_EQ(advertised_by("10.0.0.7").size(), 2u);
    ++seq;
  }
  EXPECT_EQ(n.duplicate_table.size(), 3u + 4u);
}

// The refused TC comes first with hop count 3, then with 16. For an accepted TC that rise would be
// a reason to send the second copy, so the refusal has to outlast the first one.
TEST_F(tc_fixture, copies_of_a_tc_refused_as_too_old_are_never_retransmitted) {
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  selector("10.0.0.2");
  tc_message current = tc("10.0.0.2", "10.0.0.7", 1, 10, {"10.0.0.8"});
  EXPECT_TRUE(process(current));
  free_tc_lists(current);
  tc_message old = tc("10.0.0.2", "10.0.0.7", 2, 9, {"10.0.0.8"}, 3);
  EXPECT_FALSE(process(old));
  tc_message copy = tc("10.0.0.2", "10.0.0.7", 2, 9, {"10.0.0.8"}, 16);
  EXPECT_FALSE(process(copy));
}

TEST_F(tc_fixture, mssn_decides_between_refresh_replacement_and_rejection) {
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  selector("10.0.0.2");
  tc_message m1 = tc("10.0.0.2", "10.0.0.7", 1, 10, {"10.0.0.8", "10.0.0.9"});
  process(m1);

  // Equal mssn: refresh, only adds.
  n.now = {104, 0};
  tc_message m2 = tc("10.0.0.2", "10.0.0.7", 2, 10, {"10.0.0.10"});
  EXPECT_TRUE(process(m2));
  EXPECT_EQ(advertised_by("10.0.0.7"), (std::vector<std::string>{"10.0.0.10", "10.0.0.8", "10.0.0.9"}));
  // The refresh counts from the new time: 104 plus a hold time of 16 seconds is 120.
  EXPECT_EQ(n.topology_ids.expiry(*olsr_lookup_last_topology_table(n, ip("10.0.0.7"))), (timeval{120, 0}));

  // Older mssn: recorded as duplicate, otherwise ignored, never forwarded.
  n.out.take();
  n.debug_level = 1;
  tc_message old = tc("10.0.0.2", "10.0.0.7", 3, 9, {"10.0.0.11"});
  EXPECT_FALSE(process(old));
  n.debug_level = 0;
  // Even a refused TC leaves a duplicate entry, by which its next copy is recognised.
  EXPECT_TRUE(duplicate("10.0.0.7", 3));
  EXPECT_EQ(advertised_by("10.0.0.7").size(), 3u);
  EXPECT_NE(n.out.text().find("THE T_LAST EXISTS\nTC_message TOO OLD\n"), std::string::npos);

  // Greater mssn: the destination set is replaced, orphans released.
  tc_message newer = tc("10.0.0.2", "10.0.0.7", 4, 11, {"10.0.0.12"});
  EXPECT_TRUE(process(newer));
  EXPECT_EQ(advertised_by("10.0.0.7"), std::vector<std::string>{"10.0.0.12"});
  EXPECT_EQ(olsr_lookup_last_topology_table(n, ip("10.0.0.7"))->mssn, 11);
  EXPECT_EQ(n.dest_topo_table.size(), 1u);
  EXPECT_NE(n.out.text().find("**************** PROCESS RECEIVED TC 111\n"), std::string::npos);
}

// The originator's counter wraps from 65535 to 0 and goes on being taken;
// a forgery far ahead of it holds only until the originator's next TC, and
// a late copy a few steps behind is still refused.
TEST_F(tc_fixture, mssn_compares_in_serial_arithmetic) {
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  struct row {
    uint16_t mssn;
    const char* advertised;
    bool taken;
  };
  uint16_t seq = 1;
  // Distances are taken modulo 65536. From 65535 to 0 is one step ahead; 65530 is 7 behind 1 and
  // 65535 is 3 behind 2, so both are refused. 32768 is 32767 ahead of 1 and taken. Then 2 is 32766
  // behind 32768 and still taken, so being behind refuses a TC only within a limited distance.
  for (const row& r : {row{65534, "10.0.0.8", true}, row{65535, "10.0.0.9", true}, row{0, "10.0.0.10", true},
                       row{1, "10.0.0.11", true}, row{65530, "10.0.0.99", false},
                       // A forger in the originator's name jumps half the space ahead ...
                       row{32768, "10.0.0.66", true},
                       // ... and the originator's own next TC takes its place back.
                       row{2, "10.0.0.12", true}, row{65535, "10.0.0.99", false}}) {
    tc_message m = tc("10.0.0.2", "10.0.0.7", seq++, r.mssn, {r.advertised});
    process(m);
    const std::vector<std::string> now = advertised_by("10.0.0.7");
    EXPECT_EQ(now == std::vector<std::string>{r.advertised}, r.taken) << "mssn " << r.mssn;
  }
  EXPECT_EQ(olsr_lookup_last_topology_table(n, ip("10.0.0.7"))->mssn, 2);
}

TEST_F(tc_fixture, forwarding_depends_on_the_sender_being_a_selector_and_the_hop_count) {
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor("10.0.0.3", SYM_NEIGHBOR);
  selector("10.0.0.2");
  struct row {
    const char* sender;
    uint8_t hops;
    bool forwarded;
  };
  uint16_t seq = 1;
  // A count of 2 leaves as 1, while 1 and 0 are not sent: 1 would become 0, and 0 would wrap to
  // 255 in the uint8_t. The last row has hops to spare but a sender that is no selector.
  for (const row& r : {row{"10.0.0.2", 16, true}, row{"10.0.0.2", 2, true}, row{"10.0.0.2", 1, false},
                       row{"10.0.0.2", 0, false}, row{"10.0.0.3", 16, false}}) {
    tc_message m = tc(r.sender, "10.0.0.7", seq, 1, {"10.0.0.8"}, r.hops);
    m.tc_gwinfo.push_front({ip("10.0.0.7"), ip("192.168.5.0"), ip("255.255.255.0")});
    bool forwarded = process(m);
    EXPECT_EQ(forwarded, r.forwarded) << r.sender << " hops " << int(r.hops);
    EXPECT_TRUE(duplicate("10.0.0.7", seq)) << "processed either way";
    if (forwarded) {
      EXPECT_EQ(m.tc_hopcount, r.hops - 1);
      EXPECT_EQ(m.tc_lasthop, n.main_address);
      // Originator, sequence number and mssn go on unchanged, since the next nodes recognise
      // copies and judge age by them.
      EXPECT_EQ(m.tc_originator, ip("10.0.0.7"));
      EXPECT_EQ(m.tc_seq, seq);
      EXPECT_EQ(m.tc_mssn, 1);
      EXPECT_EQ(std::distance(m.tc_mprsaddr.begin(), m.tc_mprsaddr.end()), 1);
      EXPECT_EQ(std::distance(m.tc_gwinfo.begin(), m.tc_gwinfo.end()), 1);
    }
    ++seq;
  }
}

TEST_F(tc_fixture, gateway_records_learn_refresh_and_skip_own_announcements) {
  // 10.0.0.2 reaches 10.0.0.7, 10.0.0.8 and this node itself; 10.0.0.9 is
  // known only as an originator, 10.0.0.20 not at all.
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  tc_message setup = tc("10.0.0.2", "10.0.0.2", 1, 1, {"10.0.0.7", "10.0.0.8", "10.0.0.1"});
  process(setup);
  olsr_calculate_routing_table(n);
  const uint32_t net = ip("192.168.5.0"), mask = ip("255.255.255.0");
  uint16_t seq = 10;
  // Nothing is advertised, so the links set up above stay and the effects come from the gateway
  // records alone. Each announcement takes a new sequence number, else it would be dropped as a
  // duplicate.
  auto announce = [&](const char* originator, std::initializer_list<const char*> gateways) {
    tc_message m = tc("10.0.0.2", originator, seq++, 1, {});
    for (const char* g : gateways) m.tc_gwinfo.push_front({ip(g), net, mask});
    m.tc_gwinfo.reverse();  // in the order given
    process(m);
  };

  // Our own address is never a gateway of ours, local gateways or not.
  announce("10.0.0.9", {"10.0.0.1"});
  EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.1"), net, mask), nullptr);
  EXPECT_TRUE(n.gateway_records_to_check.empty());
  EXPECT_EQ(n.drops.bad_gateway, 0u);

  n.local_gateways.push_front({n.main_address, ip("172.16.0.0"), ip("255.255.0.0")});
  n.out.take();
  announce("10.0.0.9", {"10.0.0.1", "10.0.0.7", "10.0.0.20", "10.0.0.8", "10.0.0.9"});
  EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.1"), net, mask), nullptr);
  EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.20"), net, mask), nullptr) << "unreachable, second hand";
  // One network, three gateways: the first-hand record at once, the
  // second-hand ones after the calculation that follows, in list order.
  ASSERT_EQ(n.attached_gw_list.size(), 3u);
  EXPECT_EQ(n.attached_gw_list.front().gateway, ip("10.0.0.8"));
  EXPECT_EQ(n.attached_gw_list.back().gateway, ip("10.0.0.9"));
  EXPECT_NE(n.out.text().find("*****IL MSG HA GW INFO CHE HO ATTACHED: gw:10.0.0.7  , net:192.168.5.0,  "
                              "mask:255.255.255.0\n"),
            std::string::npos);

  // Only the gateway node's own TC refreshes its network.
  n.now = {130, 0};
  announce("10.0.0.9", {"10.0.0.7", "10.0.0.9"});
  announce("10.0.0.8", {"10.0.0.7"});
  EXPECT_EQ(n.attached_gw_list.size(), 3u);
  EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.7"), net, mask)->expiry, (timeval{148, 0}));
  EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.9"), net, mask)->expiry, (timeval{178, 0}));
  announce("10.0.0.7", {"10.0.0.7"});
  EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.7"), net, mask)->expiry, (timeval{178, 0}));
  EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.8"), net, mask)->expiry, (timeval{148, 0}));
  EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.7"), net, ip("255.255.0.0")), nullptr);
}

TEST_F(tc_fixture, network_behind_a_gateway_that_the_same_tc_makes_reachable_is_routed_at_once) {
  // P1 lists gateway 10.0.0.7 as its MPR selector and passes on its network.
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  const uint32_t net = ip("192.168.5.0"), mask = ip("255.255.255.0");
  tc_message m = tc("10.0.0.2", "10.0.0.2", 1, 1, {"10.0.0.7"});
  m.tc_gwinfo.push_front({ip("10.0.0.7"), net, mask});
  process(m);
  ASSERT_NE(olsr_lookup_attached_gw(n, ip("10.0.0.7"), net, mask), nullptr);
  ASSERT_EQ(sys.routes.count({net, mask}), 1u);
  EXPECT_EQ(sys.routes.at({net, mask}).gw, ip("10.0.0.2"));
  EXPECT_EQ(sys.routes.at({net, mask}).metric, 3);
  EXPECT_TRUE(n.gateway_records_to_check.empty());

  // The repeat changes nothing and makes no call.
  sys.route_calls.clear();
  // The new sequence number gets the repeat past the duplicate check, so it is processed in full
  // and still causes no call.
  tc_message again = tc("10.0.0.2", "10.0.0.2", 2, 1, {"10.0.0.7"});
  again.tc_gwinfo.push_front({ip("10.0.0.7"), net, mask});
  process(again);
  EXPECT_TRUE(sys.route_calls.empty());
  EXPECT_EQ(n.attached_gw_list.size(), 1u);
}

TEST_F(tc_fixture, network_its_gateway_dropped_is_not_learned_back_from_re_announcements) {
  // Gateway 10.0.0.7 stays reachable through 10.0.0.2, which still passes on
  // the network after it expired here.
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  tc_message setup = tc("10.0.0.2", "10.0.0.2", 1, 1, {"10.0.0.7"});
  process(setup);
  const uint32_t net = ip("192.168.5.0"), mask = ip("255.255.255.0");
  n.attached_gw_list.push_front({ip("10.0.0.7"), net, mask, {148, 0}});
  uint16_t seq = 2;
  auto from = [&](const char* originator) {
    tc_message m = tc("10.0.0.2", originator, seq++, 1, {"10.0.0.7"});
    m.tc_gwinfo.push_front({ip("10.0.0.7"), net, mask});
    process(m);
  };
  n.now = {149, 0};
  olsr_timeout_attached_gw(n);
  ASSERT_TRUE(n.attached_gw_list.empty());
  struct step {
    timeval at;
    const char* originator;
    bool learned;
  };
  // Retired for twice the hold time, except for the gateway's own TC.
  for (const step& st : {step{{150, 0}, "10.0.0.2", false}, step{{244, 0}, "10.0.0.2", false},
                         step{{246, 0}, "10.0.0.2", true}, step{{295, 0}, "10.0.0.2", false},
                         step{{296, 0}, "10.0.0.7", true}}) {
    n.now = st.at;
    // Retired at 149 for 96 seconds, the network is refused until 245: the row at 244 fails, the
    // one at 246 succeeds. Learned then, it lives 48 seconds, to 294, so this timeout retires it
    // anew and the row at 295 is refused. The gateway's own TC brings it back at 296 all the same.
    if (st.at.tv_sec == 295) olsr_timeout_attached_gw(n);
    from(st.originator);
    EXPECT_EQ(olsr_lookup_attached_gw(n, ip("10.0.0.7"), net, mask) != nullptr, st.learned) << st.at.tv_sec;
  }
}

TEST_F(tc_fixture, network_of_an_unreachable_gateway_is_not_kept_alive_by_others) {
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  const uint32_t net = ip("192.168.5.0"), mask = ip("255.255.255.0");
  n.attached_gw_list.push_front({ip("10.0.0.7"), net, mask, {148, 0}});
  // 10.0.0.2 still re-announces the network of 10.0.0.7, which nobody reaches.
  tc_message m = tc("10.0.0.2", "10.0.0.2", 1, 1, {});
  m.tc_gwinfo.push_front({ip("10.0.0.7"), net, mask});
  // Still before the expiry of 148; a refresh now would move it to 188.
  n.now = {140, 0};
  process(m);
  EXPECT_EQ(n.attached_gw_list.front().expiry, (timeval{148, 0}));
  n.now = {149, 0};
  olsr_timeout_attached_gw(n);
  EXPECT_TRUE(n.attached_gw_list.empty());
  tc_message again = tc("10.0.0.2", "10.0.0.2", 2, 1, {});
  again.tc_gwinfo.push_front({ip("10.0.0.7"), net, mask});
  process(again);
  EXPECT_TRUE(n.attached_gw_list.empty()) << "not learned back either";
}

TEST_F(tc_fixture, expired_network_moves_to_the_next_gateway_or_loses_its_kernel_route) {
  // 10.0.0.7 and 10.0.0.8 serve one network: 10.0.0.8 a hop nearer.
  neighbor("10.0.0.2", SYM_NEIGHBOR);
  tc_message a = tc("10.0.0.2", "10.0.0.2", 1, 1, {"10.0.0.8", "10.0.0.5"});
  process(a);
  tc_message b = tc("10.0.0.2", "10.0.0.5", 2, 1, {"10.0.0.7"});
  process(b);
  const uint32_t net = ip("192.168.5.0"), mask = ip("255.255.255.0");
  n.attached_gw_list.push_front({ip("10.0.0.8"), net, mask, {148, 0}});
  n.attached_gw_list.push_front({ip("10.0.0.7"), net, mask, {150, 0}});
  olsr_process_changes(n);
  // Records put into the list by hand raise no flag, so the test raises it to have the calculation
  // install the route.
  n.topology_changed = true;
  olsr_process_changes(n);
  ASSERT_EQ(sys.routes.at({net, mask}).metric, 3);
  sys.route_calls.clear();

  // The timeout only flags the change; the calculation it brings moves the
  // route in one call, without a moment without one.
  n.now = {149, 0};
  olsr_timeout_attached_gw(n);
  EXPECT_EQ(n.attached_gw_list.size(), 1u);
  EXPECT_TRUE(sys.route_calls.empty());
  EXPECT_TRUE(n.topology_changed);
  olsr_process_changes(n);
  EXPECT_EQ(sys.route_calls, (std::vector<route_call>{{true, net, mask, ip("10.0.0.2"), 4, "sim0"}}));

  sys.route_calls.clear();
  n.now = {151, 0};
  olsr_timeout_attached_gw(n);
  olsr_process_changes(n);
  // At 151 the last record, due at 150, is gone. The deletion names the gateway node itself and
  // metric 0, not the next hop and metric the route was set with.
  EXPECT_EQ(sys.route_calls, (std::vector<route_call>{{false, net, mask, ip("10.0.0.7"), 0, "sim0"}}));
  EXPECT_EQ(sys.routes.count({net, mask}), 0u);
}

}  // namespace
}  // namespace kelp
