// Route calculation and kernel routes: tie-breaks of the breadth-first
// expansion, the default route, the calls made to the layer for each kind
// of change, attached networks and the stop sequence.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "daemon/node.hpp"
#include "daemon/shutdown.hpp"
#include "platform/sim_yarl.hpp"
#include "routing/kernel_routes.hpp"
#include "routing/kernel_view.hpp"
#include "support/test_node.hpp"

namespace kelp {

namespace {

using test::ip;
// Mask of a host route. All bits are set, so its value is the same in host and network byte order.
const uint32_t HOST = 0xffffffffu;

struct routing_fixture : test::routing_test {
  // An address already in the table gets its status changed in place. Calling this twice therefore
  // makes no second entry; a test that wants one has to insert it directly.
  neighbor_entry* neighbor(const char* a, uint8_t status = SYM_NEIGHBOR) {
    if (neighbor_entry* e = n.neighbor_table.lookup(ip(a))) {
      e->status = status;
      return e;
    }
    auto e = std::make_unique<neighbor_entry>();
    e->address = ip(a);
    e->status = status;
    return n.neighbor_table.insert(std::move(e));
  }
  // X advertises the addresses, listed oldest first (the last is newest).
  void advertises(const char* x, std::initializer_list<const char*> addresses) {
    tc_message m;
    m.tc_originator = ip(x);
    for (const char* a : addresses) m.tc_mprsaddr.push_front({ip(a)});
    // push_front has turned the list around; reversing it restores the order of the argument, on
    // which the "last is newest" rule rests.
    m.tc_mprsaddr.reverse();
    top_last* t = olsr_lookup_last_topology_table(n, m.tc_originator);
    if (!t) t = olsr_insert_last_topology_table(n, m);
    olsr_update_last_topology_table(n, t, m);
  }
  // X must have advertised something before, since the result of the lookup is passed on as it is.
  void forget(const char* x) {
    olsr_delete_last_topology_table(n, olsr_lookup_last_topology_table(n, ip(x)));
  }

  // Forgets the earlier calls first, so a test sees those of this calculation alone. The routes in
  // the simulated kernel stay, as they would between two calculations.
  void calculate() {
    sys.route_calls.clear();
    olsr_calculate_routing_table(n);
  }
  // "next hop/hops" of the route, or "none".
  std::string route(const char* dst) {
    // Asks the table directly and not through olsr_lookup_routing_table(), which prints the hash
    // and would disturb the tests that compare n.out.
    const route_entry* r = n.routing_table.lookup(ip(dst));
    if (!r) return "none";
    return std::string(addr_str(r->next_hop)) + "/" + std::to_string(r->hop_count);
  }
  static route_call add(const char* dst, uint32_t mask, const char* gw, int metric) {
    return {true, ip(dst), mask, ip(gw), metric, "sim0"};
  }
  static route_call del(const char* dst, uint32_t mask, const char* gw) {
    return {false, ip(dst), mask, ip(gw), 0, "sim0"};
  }
};

using routing_table_test = routing_fixture;

TEST_F(routing_table_test, ties_go_to_the_neighbor_expanded_first) {
  // P (bucket 2) comes before Q (bucket 3) in the neighbor walk, so Q's route
  // is at the front of the first level and expanded first.
  neighbor("10.0.0.2");
  neighbor("10.0.0.3");
  advertises("10.0.0.2", {"10.0.0.9", "10.0.0.1"});
  advertises("10.0.0.3", {"10.0.0.9"});
  advertises("10.0.0.9", {"10.0.0.10"});
  calculate();
  EXPECT_EQ(route("10.0.0.9"), "10.0.0.3/2");
  EXPECT_EQ(route("10.0.0.10"), "10.0.0.3/3");
  EXPECT_EQ(route("10.0.0.1"), "10.0.0.2/2");  // itself, kept in the table
}

TEST_F(routing_table_test, newest_destination_of_a_last_hop_is_expanded_first) {
  neighbor("10.0.0.2");
  advertises("10.0.0.2", {"10.0.0.5", "10.0.0.6"});  // 10.0.0.6 newest
  advertises("10.0.0.5", {"10.0.0.20"});
  advertises("10.0.0.6", {"10.0.0.20"});
  advertises("10.0.0.20", {"10.0.0.21"});
  calculate();
  EXPECT_EQ(route("10.0.0.21"), "10.0.0.2/4");
  EXPECT_EQ(n.routing_table.size(), 5u);
}

TEST_F(routing_table_test, only_symmetric_neighbors_and_reached_last_hops_count) {
  neighbor("10.0.0.2");
  neighbor("10.0.0.3", MPR_NEIGHBOR);
  neighbor("10.0.0.4", ASYM_NEIGHBOR);
  neighbor("10.0.0.5", LOST_NEIGHBOR);
  advertises("10.0.0.2", {"10.0.0.3", "10.0.0.4"});  // a neighbor keeps hop 1
  advertises("10.0.0.7", {"10.0.0.8"});              // last hop without a route
  calculate();
  EXPECT_EQ(route("10.0.0.2"), "10.0.0.2/1");
  EXPECT_EQ(route("10.0.0.3"), "10.0.0.3/1");
  EXPECT_EQ(route("10.0.0.4"), "10.0.0.2/2");  // asymmetric: only through the topology
  EXPECT_EQ(route("10.0.0.5"), "none");
  EXPECT_EQ(route("10.0.0.7"), "none");
  EXPECT_EQ(route("10.0.0.8"), "none");
}

TEST_F(routing_table_test, default_route_follows_the_default_router_at_any_distance) {
  neighbor("10.0.0.2");
  advertises("10.0.0.2", {"10.0.0.5"});
  advertises("10.0.0.5", {"10.0.0.6"});
  struct row {
    const char* router;
    const char* expected;
  };
  for (const row& r : {row{"10.0.0.6", "10.0.0.2/3"}, row{"10.0.0.2", "10.0.0.2/1"}, row{"10.0.0.99", "none"},
                       row{"0.0.0.0", "none"}}) {
    // Changed from round to round over the same topology, so a default route left over from the
    // round before would show up in the last two rows.
    n.default_router = ip(r.router);
    calculate();
    EXPECT_EQ(route("0.0.0.0"), r.expected) << r.router;
  }
}

TEST_F(routing_table_test, advertised_zero_address_never_becomes_a_host_route) {
  neighbor("10.0.0.2");
  advertises("10.0.0.2", {"0.0.0.0", "10.0.0.5"});
  n.default_router = ip("10.0.0.5");
  calculate();
  int defaults = 0;
  // Counts entries by walking the table, since a lookup would show just the first of two.
  n.routing_table.for_each([&](const route_entry& r) { defaults += r.destination() == 0; });
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(route("0.0.0.0"), "10.0.0.2/2");
}

// A node that prints expands its levels link by link; a quiet one scans a
// level first. Random meshes with many ties, the node's own address, the
// zero address, unreachable last hops and neighbors of every status: both
// make the same routes in the same order and the same kernel calls.
TEST(routing_table_quiet, a_quiet_node_makes_the_routes_and_calls_of_one_that_prints) {
  struct side : test::routing_test {
    void TestBody() override {}
  };
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return rng() % n; };
    side printed, quiet;
    quiet.n.out = stream::null_sink();
    const uint32_t base = ntohl(ip("10.0.1.0"));
    for (node* n : {&printed.n, &quiet.n}) n->default_router = htonl(base + 7);
    for (int k = 0; k < 6; ++k) {
      const uint8_t status = std::array<uint8_t, 4>{SYM_NEIGHBOR, MPR_NEIGHBOR, ASYM_NEIGHBOR, SYM_NEIGHBOR}[pick(4)];
      for (node* n : {&printed.n, &quiet.n}) {
        auto e = std::make_unique<neighbor_entry>();
        e->address = htonl(base + 1 + k);
        e->status = status;
        n->neighbor_table.insert(std::move(e));
      }
    }
    for (int x = 1; x <= 60; ++x) {
      if (pick(6) == 0) continue;  // no TC heard
      tc_message m;
      m.tc_originator = htonl(base + x);
      for (int d = 0, links = 1 + static_cast<int>(pick(6)); d < links; ++d) {
        const uint32_t r = pick(40);
        m.tc_mprsaddr.push_front({r == 0 ? ip("10.0.0.1") : r == 1 ? 0 : htonl(base + 1 + pick(70))});
      }
      for (node* n : {&printed.n, &quiet.n}) {
        top_last* t = olsr_insert_last_topology_table(*n, m);
        olsr_update_last_topology_table(*n, t, m);
      }
    }
    auto routes = [](const node& n) {
      std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> v;
      n.routing_table.for_each_in_order(
          [&](const route_entry& r) { v.emplace_back(r.destination(), r.next_hop, r.hop_count); });
      return v;
    };
    olsr_calculate_routing_table(printed.n);
    olsr_calculate_routing_table(quiet.n);
    EXPECT_GT(printed.n.routing_table.size(), 6u);
    EXPECT_EQ(routes(quiet.n), routes(printed.n));
    EXPECT_EQ(quiet.n.route_depth, printed.n.route_depth);
    EXPECT_EQ(quiet.sys.route_calls, printed.sys.route_calls);
  }
}

TEST_F(routing_table_test, lookup_prints_the_hash_bytes_in_memory_order) {
  olsr_lookup_routing_table(n, ip("10.0.0.1"));
  olsr_lookup_routing_table(n, ip("192.168.5.7"));
  EXPECT_EQ(n.out.text(), "hash:1.0.0.10hash:7.5.168.64");  // top bit cleared
}

TEST_F(routing_table_test, print_is_byte_exact) {
  neighbor("10.0.0.2");
  calculate();
  // Throws away what the calculation itself printed, so that the comparison covers the table
  // alone.
  n.out.take();
  olsr_print_routing_table(n, n.routing_table);
  EXPECT_EQ(n.out.take(),
            "ROUTING TABLE\nDESTINATION       NEXT HOP\n10.0.0.2            10.0.0.2           \n ");
}

TEST_F(routing_table_test, mirror_keeps_bucket_order_and_empties_the_table) {
  olsr_insert_routing_table(n, ip("10.0.0.33"), ip("10.0.0.2"), 2);
  olsr_insert_routing_table(n, ip("10.0.0.1"), ip("10.0.0.2"), 2);
  olsr_mirror_routing_table(n);
  EXPECT_TRUE(n.routing_table.empty());
  ASSERT_EQ(n.old_routing_table.size(), 2u);
  EXPECT_EQ(n.old_routing_table.first(1)->address, ip("10.0.0.1"));
  EXPECT_EQ(n.old_routing_table.lookup(ip("10.0.0.33"))->hop_count, 2);
  olsr_free_routing_table(n.old_routing_table);
  EXPECT_TRUE(n.old_routing_table.empty());
}

// Freed entries are kept as spares and used again. A kernel_mark surviving from the last use would
// make a new route look as if it had been dealt with, so it must be false again.
TEST_F(routing_table_test, freed_entries_come_back_reset_for_the_next_calculation) {
  route_entry* first = olsr_insert_routing_table(n, ip("10.0.0.9"), ip("10.0.0.2"), 3);
  first->kernel_mark = true;
  olsr_mirror_routing_table(n);
  olsr_free_routing_table(n.old_routing_table);
  EXPECT_TRUE(n.old_routing_table.empty());
  EXPECT_EQ(n.old_routing_table.lookup(ip("10.0.0.9")), nullptr);
  olsr_mirror_routing_table(n);  // the spare moves to the table that is filled next
  route_entry* again = olsr_insert_routing_table(n, ip("10.0.0.5"), ip("10.0.0.3"), 1);
  EXPECT_FALSE(again->kernel_mark);
  EXPECT_EQ(route("10.0.0.5"), "10.0.0.3/1");
  EXPECT_EQ(n.routing_table.size(), 1u);
}

// Whatever path a lookup takes (the next entry in insertion order, the
// index), it returns the entry the bucket walk finds first, and the walk is
// that of the 32-bucket tables: newest first within a bucket.
TEST_F(routing_table_test, lookups_agree_with_the_walk_with_and_without_repeats) {
  // The reference for every lookup below: a plain scan of the buckets in walk order, slow but
  // without an index or shortcuts.
  auto walk_first = [](const routing_table_t& t, uint32_t a) -> const route_entry* {
    for (int b = 0; b < HASHSIZE; ++b)
      for (const route_entry* e = t.first(b); e; e = t.next(e))
        if (e->address == a) return e;
    return nullptr;
  };
  struct scenario {
    // What expect_unique() is told. It may be true just when the added addresses hold no repeats,
    // as in the first two scenarios.
    bool unique;
    std::vector<const char*> added;  // next hops count up in this order
    std::vector<const char*> looked_up;
  };
  const std::vector<scenario> scenarios = {
      {true,
       {"10.0.0.5", "10.0.0.37", "10.0.0.6", "10.0.0.69"},
       {"10.0.0.5", "10.0.0.37", "10.0.0.6", "10.0.0.69", "10.0.0.5", "10.0.0.99", "10.0.0.6"}},
      {true, {"10.0.0.5", "10.0.0.37"}, {"10.0.0.37", "10.0.0.5", "10.0.0.37", "10.0.0.1"}},
      {false,
       {"10.0.0.5", "10.0.0.37", "10.0.0.5", "10.0.0.6"},
       {"10.0.0.5", "10.0.0.37", "10.0.0.5", "10.0.0.6"}},
  };
  for (const scenario& sc : scenarios) {
    routing_table_t t;
    // The first round fills a new table, the second one that recycle_all() has emptied, where
    // index entries or spares left behind would give wrong answers.
    for (int round = 0; round < 2; ++round) {  // a second time in the recycled table
      SCOPED_TRACE(testing::Message() << "unique " << sc.unique << " round " << round);
      t.expect_unique(sc.unique);
      uint32_t hop = 1;
      for (const char* a : sc.added) t.add(ip(a), hop++, 1);
      EXPECT_EQ(t.size(), sc.added.size());
      for (const char* a : sc.looked_up) EXPECT_EQ(t.lookup(ip(a)), walk_first(t, ip(a))) << a;
      std::vector<uint32_t> walked;
      t.for_each([&](const route_entry& e) { walked.push_back(e.next_hop); });
      std::vector<uint32_t> expected;  // buckets ascending, newest first
      for (int b = 0; b < HASHSIZE; ++b)
        for (size_t i = sc.added.size(); i-- > 0;)
          if (int(address_hash(ip(sc.added[i])) & HASHMASK) == b) expected.push_back(uint32_t(i + 1));
      EXPECT_EQ(walked, expected);
      size_t addresses = 0;
      // Visits each distinct address once, with the entry a lookup would return. The third
      // scenario has four entries but three addresses.
      t.for_each_address([&](uint32_t a, route_entry* first, uint32_t) {
        ++addresses;
        EXPECT_EQ(first, walk_first(t, a));
      });
      EXPECT_EQ(addresses, t.addresses());
      t.recycle_all();
      EXPECT_TRUE(t.empty());
      EXPECT_EQ(t.lookup(ip(sc.added[0])), nullptr);
    }
  }
}

// Lookups between batches of adds keep extending the index, which is
// rebuilt as it fills and as positions outgrow their bits; absent
// addresses (among them ones whose hash shares a slot's tag bits) are not
// found, and a repeated address gives its newest entry.
// Two tables side by side across their blocks: each entry from the first
// position asked, with the other's entry at its position until the other
// ends.
TEST(route_table_beside, entries_come_with_the_other_tables_entry_at_their_position) {
  struct row {
    uint32_t size, other_size, first;
  };
  for (const row& r : {row{150, 100, 10}, row{100, 150, 0}, row{130, 64, 63}, row{5, 0, 0}, row{64, 64, 64}}) {
    SCOPED_TRACE(testing::Message() << r.size << " beside " << r.other_size << " from " << r.first);
    routing_table_t t, other;
    for (uint32_t p = 0; p < r.size; ++p) t.add(htonl(0x0a000001u + p), p, 1);
    for (uint32_t p = 0; p < r.other_size; ++p) other.add(htonl(0x0b000001u + p), p, 2);
    uint32_t next = r.first;
    t.for_each_in_order_beside(r.first, other, [&](route_entry& e, route_entry* beside) {
      EXPECT_EQ(e.next_hop, next);
      if (next < r.other_size) {
        ASSERT_NE(beside, nullptr);
        EXPECT_EQ(beside->next_hop, next);
        EXPECT_EQ(beside->hop_count, 2);
      } else {
        EXPECT_EQ(beside, nullptr);
      }
      ++next;
    });
    EXPECT_EQ(next, std::max(r.size, r.first));
  }
}

// Lookups between batches of adds keep extending the index, which is
// rebuilt as it fills and as positions outgrow their bits; absent
// addresses (among them ones whose hash shares a slot's tag bits) are not
// found, and a repeated address gives its newest entry.
TEST_F(routing_table_test, the_index_follows_the_table_as_it_grows) {
  // The sizes run from one entry to thousands, to pass through several rebuilds of the index. The
  // last case repeats an address in about 90 of 100 adds, so it has many entries for few
  // addresses.
  struct growth {
    size_t size;
    uint32_t repeats;  // in a hundred adds
  };
  for (auto [size, repeats] :
       {growth{1, 10}, growth{70, 10}, growth{300, 10}, growth{5000, 10}, growth{3000, 90}}) {
    SCOPED_TRACE(size);
    routing_table_t t;
    // The newest entry added for each address, kept beside the table as the expected answer. It
    // compares pointers, so entries must not move in memory while the table grows.
    std::unordered_map<uint32_t, const route_entry*> newest;
    std::vector<uint32_t> added;
    // A fixed seed and a generator in wrapping unsigned arithmetic make each run add the same
    // addresses in the same order.
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (size_t i = 0; i < size; ++i) {
      const uint32_t a =
          (i && next() % 100 < repeats) ? added[next() % added.size()] : htonl(0x0a000000u + 2 * i + 1);
      added.push_back(a);
      newest[a] = t.add(a, static_cast<uint32_t>(i), 1);
      // Looks everything up about once in 17 adds, at uneven distances, and once more after the
      // last add. The index thus has to catch up with batches of different lengths.
      if (next() % 17 == 0 || i + 1 == size) {
        for (const auto& [address, e] : newest) ASSERT_EQ(t.lookup(address), e);
        for (uint32_t k = 0; k < 50; ++k)
          EXPECT_EQ(t.lookup(htonl(0x0b000000u + next() % (1u << 20))), nullptr);
      }
    }
    EXPECT_EQ(t.addresses(), newest.size());
    routing_table_t other;
    // Moving hands over the entries themselves: the other table must find the same pointers, and
    // the source must be empty.
    t.move_all_to(other);
    EXPECT_TRUE(t.empty());
    for (const auto& [address, e] : newest) ASSERT_EQ(other.lookup(address), e);
  }
}

// Entries name their next hop through the table: past the few a table
// names compactly, hops are kept aside. Every entry reads its own next hop
// back, in the table it was added to, after a change of next hop either
// way, after a move to the other table and adds there, and once the
// recycled table is refilled.
TEST_F(routing_table_test, every_entry_keeps_its_next_hop_however_many_a_table_has) {
  for (uint32_t hops : {3u, 255u, 256u, 700u}) {
    SCOPED_TRACE(hops);
    routing_table_t t, other;
    std::vector<std::pair<route_entry*, uint32_t>> want;
    auto check = [&](const char* where) {
      for (const auto& [e, hop] : want) ASSERT_EQ(e->next_hop.value(), hop) << where;
    };
    for (int round = 0; round < 2; ++round) {
      want.clear();
      for (uint32_t i = 0; i < 3000; ++i) {
        // Runs of one hop, as a calculation adds them, and hops named again later.
        const uint32_t hop = htonl(0x0a640000u + (i / 3 * 7 + round) % hops);
        want.emplace_back(t.add(htonl(0x0a000000u + i), hop, 2), hop);
      }
      check("added");
      for (size_t k = 0; k < want.size(); k += 5) {
        want[k].second = htonl(0x0a650000u + static_cast<uint32_t>(k) % (hops + 1));
        want[k].first->next_hop = want[k].second;
      }
      check("changed");
      t.move_all_to(other);
      for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t hop = htonl(0x0a660000u + i % (hops + 2));
        want.emplace_back(other.add(htonl(0x0a010000u + i), hop, 3), hop);
      }
      check("moved and added to");
      EXPECT_EQ(other.lookup(htonl(0x0a000000u + 10))->next_hop, want[10].second);
      other.move_all_to(t);
      t.recycle_all();  // its blocks are filled again in the next round
    }
    t.recycle_all();
    EXPECT_EQ(t.add(htonl(0x0a000001u), ip("10.0.0.2"), 1)->next_hop, ip("10.0.0.2"));
  }
}

TEST_F(routing_table_test, neighbors_of_one_address_get_the_route_the_walk_finds_first) {
  neighbor("10.0.0.2");
  // Inserted by hand, because neighbor() would find the existing entry and merely set its status.
  auto twin = std::make_unique<neighbor_entry>();
  twin->address = ip("10.0.0.2");
  twin->status = SYM_NEIGHBOR;
  n.neighbor_table.insert(std::move(twin));
  neighbor("10.0.0.3");
  advertises("10.0.0.3", {"10.0.0.9"});
  calculate();
  EXPECT_EQ(n.routing_table.size(), 4u);
  EXPECT_EQ(n.routing_table.addresses(), 3u);
  EXPECT_EQ(route("10.0.0.2"), "10.0.0.2/1");
  EXPECT_EQ(route("10.0.0.9"), "10.0.0.3/2");
  // The entry found is the head of bucket 2, the same one that the walk meets first.
  EXPECT_EQ(n.routing_table.lookup(ip("10.0.0.2")), n.routing_table.first(2));
}

// Numbers beyond 16 bits widen the link block in the middle of an update:
// the lists made before and after, and the routes through them, are those
// of a table that never changed its words.
TEST_F(routing_table_test, routes_through_lists_made_before_and_after_the_links_widen) {
  n.limits.caps.destinations_per_last_hop = 65535;
  n.limits.caps.destinations = 200000;
  n.limits.caps.topology_links = 400000;
  neighbor("10.0.0.2");
  advertises("10.0.0.2", {"10.0.0.9"});
  auto many = [&](const char* x, uint32_t first, uint32_t count, const char* also) {
    tc_message m;
    m.tc_originator = ip(x);
    if (also) m.tc_mprsaddr.push_front({ip(also)});
    for (uint32_t i = 0; i < count; ++i) m.tc_mprsaddr.push_front({htonl(first + i)});
    m.tc_mprsaddr.reverse();  // oldest first: `also`, then first onwards
    top_last* t = olsr_lookup_last_topology_table(n, m.tc_originator);
    if (!t) t = olsr_insert_last_topology_table(n, m);
    olsr_update_last_topology_table(n, t, m);
  };
  const uint32_t base = ntohl(ip("12.0.0.1"));
  many("10.0.0.9", base, 40000, "10.0.0.10");  // 10.0.0.10 oldest
  ASSERT_FALSE(n.topology_ids.wide_links());
  calculate();
  EXPECT_EQ(route("12.0.156.64"), "10.0.0.2/3");  // the 40000th
  // 10.0.0.10's list, then 10.0.0.9's grown (it moves), crossing 65536.
  many("10.0.0.10", base + 40000, 30000, "12.0.0.1");
  ASSERT_TRUE(n.topology_ids.wide_links());
  many("10.0.0.9", base + 70000, 20000, nullptr);
  const top_last* t9 = olsr_lookup_last_topology_table(n, ip("10.0.0.9"));
  const top_last* t10 = olsr_lookup_last_topology_table(n, ip("10.0.0.10"));
  ASSERT_EQ(t9->link_count, 60001);
  ASSERT_EQ(t10->link_count, 30001);
  const link_range l9 = n.topology_ids.links(*t9);
  EXPECT_EQ(n.topology_ids.address(*std::next(l9.begin(), l9.size() - 1)), ip("10.0.0.10"));  // oldest
  EXPECT_EQ(n.topology_ids.address(*n.topology_ids.links(*t9).begin()), htonl(base + 89999));
  EXPECT_EQ(n.topology_ids.address(*n.topology_ids.links(*t10).begin()), htonl(base + 69999));
  ASSERT_TRUE(n.topology_ids.compact_links(true));
  calculate();
  EXPECT_EQ(route("12.0.0.1"), "10.0.0.2/3");
  EXPECT_EQ(route("10.0.0.10"), "10.0.0.2/3");
  EXPECT_EQ(route("12.1.17.112"), "10.0.0.2/4");  // base + 69999, through 10.0.0.10 only
  EXPECT_EQ(route("12.1.95.144"), "10.0.0.2/3");  // base + 89999
  EXPECT_EQ(n.routing_table.size(), 2u + 90000u + 1u);
}

using kernel_routes_test = routing_fixture;

// Walks one node through the kinds of change and checks the exact calls after each. The steps
// build on each other: every calculation is compared with the table the previous one left, so they
// cannot be reordered.
TEST_F(kernel_routes_test, host_route_calls_follow_the_changes) {
  neighbor("10.0.0.2");
  calculate();
  EXPECT_EQ(sys.route_calls, std::vector<route_call>{add("10.0.0.2", HOST, "10.0.0.1", 1)});
  const std::string out = n.out.take();
  const std::string l52(52, '<'), l53(53, '<');
  EXPECT_NE(
      out.find(l52 + "\n" + l52 +
               "\nroute: gw:10.0.0.1  , net:10.0.0.2,  mask:255.255.255.255,   metric:1, device:sim0 \n" +
               l53 + "\n" + l52 + "\n"),
      std::string::npos);

  // An unchanged table must cost nothing, since the calculation may run again without any change
  // in the topology.
  calculate();  // same table: no host call
  EXPECT_TRUE(sys.route_calls.empty());

  // 10.0.0.9 three hops away through 10.0.0.2; then 10.0.0.3 offers two hops.
  advertises("10.0.0.2", {"10.0.0.5"});
  advertises("10.0.0.5", {"10.0.0.9"});
  calculate();
  EXPECT_EQ(sys.route_calls, (std::vector<route_call>{add("10.0.0.9", HOST, "10.0.0.2", 3),
                                                      add("10.0.0.5", HOST, "10.0.0.2", 2)}));
  // Fewer hops through the same neighbor: the metric follows.
  advertises("10.0.0.2", {"10.0.0.9"});
  calculate();
  EXPECT_EQ(sys.route_calls, std::vector<route_call>{add("10.0.0.9", HOST, "10.0.0.2", 2)});
  // Another next hop is one add call, which replaces the route in place.
  neighbor("10.0.0.3");
  advertises("10.0.0.3", {"10.0.0.9"});
  calculate();
  EXPECT_EQ(sys.route_calls, (std::vector<route_call>{add("10.0.0.9", HOST, "10.0.0.3", 2),
                                                      add("10.0.0.3", HOST, "10.0.0.1", 1)}));
  forget("10.0.0.3");
  neighbor("10.0.0.3", LOST_NEIGHBOR);
  calculate();
  // Deletions first; each list in the reverse of the bucket walk.
  EXPECT_EQ(sys.route_calls, (std::vector<route_call>{del("10.0.0.3", HOST, "0.0.0.0"),
                                                      add("10.0.0.9", HOST, "10.0.0.2", 2)}));
  n.default_router = ip("10.0.0.2");
  calculate();
  // The default route has mask 0. Its destination differs from its next hop, so the gateway is the
  // neighbor's address, not the node's own as in a neighbor's host route.
  EXPECT_EQ(sys.route_calls, std::vector<route_call>{add("0.0.0.0", 0, "10.0.0.2", 1)});
  EXPECT_EQ(sys.routes.size(), 4u);

  // Nobody left: everything goes.
  neighbor("10.0.0.2", LOST_NEIGHBOR);
  calculate();
  EXPECT_EQ(sys.route_calls.size(), 4u);
  EXPECT_TRUE(n.routing_table.empty());
  EXPECT_TRUE(sys.routes.empty());
}

// A neighbor may advertise this node's own address. The calculation keeps that route, but passing
// it to the layer would send the node's own traffic out through a neighbor. Adding, dropping and
// shutdown must each leave it out.
TEST_F(kernel_routes_test, own_address_is_never_sent_to_the_layer) {
  neighbor("10.0.0.2");
  advertises("10.0.0.2", {"10.0.0.1"});
  calculate();
  EXPECT_EQ(route("10.0.0.1"), "10.0.0.2/2");
  EXPECT_EQ(sys.route_calls, std::vector<route_call>{add("10.0.0.2", HOST, "10.0.0.1", 1)});
  forget("10.0.0.2");
  calculate();
  EXPECT_TRUE(sys.route_calls.empty());
  EXPECT_EQ(olsr_shutdown(n, SIGTERM), SIGTERM);
  EXPECT_EQ(sys.route_calls, std::vector<route_call>{del("10.0.0.2", HOST, "0.0.0.0")});
}

// A failed call does not change the routing table: the route stays wanted and is owed to the
// kernel. A new calculation within the back-off does not retry it; the sync one second later does.
TEST_F(kernel_routes_test, failed_addition_is_reported_and_retried_after_its_back_off) {
  neighbor("10.0.0.2");
  sys.fail("add_route", 1);
  calculate();
  EXPECT_NE(n.out.take().find("\nyarl error: 1 - simulated failure of add_route\n"), std::string::npos);
  EXPECT_EQ(route("10.0.0.2"), "10.0.0.2/1");
  calculate();  // the same table within the back-off: no call
  EXPECT_TRUE(sys.route_calls.empty());
  n.now_ms += 1000;
  olsr_sync_kernel_routes(n);  // what the tick does
  EXPECT_EQ(sys.route_calls, std::vector<route_call>{add("10.0.0.2", HOST, "10.0.0.1", 1)});
  EXPECT_TRUE(olsr_kernel_in_sync(n));
}

// A network behind a gateway gets a route once the gateway itself has one, using the same next
// hop. The metric is the gateway's hop count plus one, here 2 + 1 = 3, while the printed line
// shows the 2.
TEST_F(kernel_routes_test, attached_networks_follow_the_route_to_their_gateway) {
  const uint32_t net = ip("192.168.5.0"), mask = ip("255.255.255.0");
  n.attached_gw_list.push_front({ip("10.0.0.5"), net, mask, {148, 0}});
  neighbor("10.0.0.2");
  calculate();
  EXPECT_EQ(sys.route_calls, std::vector<route_call>{add("10.0.0.2", HOST, "10.0.0.1", 1)});
  EXPECT_NE(
      n.out.take().find("\n######################################\n######### ADD ROUTE IN KERNEL ##########\n"
                        "######################################\n"
                        "sto per cercare  il gateway: 10.0.0.5 nella routing table\nhash:5.0.0.10"
                        "non ho trovato il gateway!!\n"),
      std::string::npos);

  advertises("10.0.0.2", {"10.0.0.5"});
  calculate();
  EXPECT_EQ(sys.route_calls.back(), add("192.168.5.0", mask, "10.0.0.2", 3));
  EXPECT_NE(n.out.take().find("ho trovato il gateway!!\nroute: gw:10.0.0.5  , net:192.168.5.0,  "
                              "mask:255.255.255.0\n\n-------YARLaddRoute------------\n"
                              "route: gw:10.0.0.2  , net:192.168.5.0,  mask:255.255.255.0,   metric:2, "
                              "device:sim0 \nyarl call is ok!!!!\n"),
            std::string::npos);
  EXPECT_EQ(sys.routes.at({net, mask}).metric, 3);
  // Unchanged: the search is printed again, no call is made.
  calculate();
  EXPECT_TRUE(sys.route_calls.empty());
  const std::string out = n.out.take();
  EXPECT_NE(out.find("ho trovato il gateway!!\n"), std::string::npos);
  EXPECT_EQ(out.find("YARLaddRoute"), std::string::npos);

  // The gateway goes out of reach: its route is withdrawn once.
  forget("10.0.0.2");
  calculate();
  EXPECT_EQ(sys.route_calls, (std::vector<route_call>{del("10.0.0.5", HOST, "10.0.0.2"),
                                                      del("192.168.5.0", mask, "10.0.0.5")}));
  EXPECT_TRUE(sys.routes.count({net, mask}) == 0);
  // The withdrawal must not be repeated while the gateway stays unreachable and its entry stays in
  // attached_gw_list.
  calculate();
  EXPECT_TRUE(sys.route_calls.empty());
}

TEST_F(kernel_routes_test, one_route_per_network_through_the_nearest_gateway) {
  // 192.168.5.0/24 behind 10.0.0.5 (two hops) and behind neighbor 10.0.0.3.
  const uint32_t net = ip("192.168.5.0"), mask = ip("255.255.255.0");
  n.attached_gw_list.push_front({ip("10.0.0.3"), net, mask, {148, 0}});
  n.attached_gw_list.push_front({ip("10.0.0.5"), net, mask, {148, 0}});
  neighbor("10.0.0.2");
  neighbor("10.0.0.3");
  advertises("10.0.0.2", {"10.0.0.5"});
  calculate();
  std::vector<route_call> net_calls;
  for (const route_call& c : sys.route_calls)
    if (c.mask == mask) net_calls.push_back(c);
  EXPECT_EQ(net_calls, std::vector<route_call>{add("192.168.5.0", mask, "10.0.0.3", 2)});

  // The nearer gateway goes: the other takes over in one call.
  neighbor("10.0.0.3", LOST_NEIGHBOR);
  calculate();
  // No delete for the network: an add with the same network and mask replaces the route, so there
  // is no moment without one.
  EXPECT_EQ(sys.route_calls, (std::vector<route_call>{del("10.0.0.3", HOST, "0.0.0.0"),
                                                      add("192.168.5.0", mask, "10.0.0.2", 3)}));
  // It comes back: the route returns to it.
  neighbor("10.0.0.3");
  calculate();
  // Network calls come after those for host routes, so the last call recorded is the one for the
  // network.
  EXPECT_EQ(sys.route_calls.back(), add("192.168.5.0", mask, "10.0.0.3", 2));
  EXPECT_EQ(sys.routes.at({net, mask}).gw, ip("10.0.0.3"));
}

// Follows one route through two failed adds and one failed delete. The wait grows from one second
// to two, and the route counts as out of sync until the kernel really holds, or no longer holds,
// what is wanted.
TEST_F(kernel_routes_test, failed_calls_are_retried_with_back_off_until_the_kernel_matches) {
  test::scratch_dir d("kelp-kernel-routes");
  ASSERT_TRUE(sys.open_file(&n.log.log_handle, (d.path() + "/log").c_str(), 1, 1));
  neighbor("10.0.0.2");
  // Two failures: the first is used up by calculate(), the second by the retry after one second.
  sys.fail("add_route", 2);
  calculate();
  EXPECT_FALSE(olsr_kernel_in_sync(n));
  // Retried after 1 s, then after 2 s more.
  const uint64_t t0 = n.now_ms;
  std::string calls;
  for (uint64_t at : {500, 1000, 2000, 2500, 3000, 5000}) {
    sys.route_calls.clear();
    n.now_ms = t0 + at;
    olsr_sync_kernel_routes(n);
    calls += std::to_string(sys.route_calls.size());
  }
  // One digit for each time in the loop: a call at 1000, which fails, and one at 3000, which
  // succeeds. After that nothing is owed, so 5000 makes none.
  EXPECT_EQ(calls, "010010");
  EXPECT_TRUE(olsr_kernel_in_sync(n));
  EXPECT_EQ(sys.routes.size(), 1u);

  // A failed delete is owed too.
  sys.fail("del_route", 1);
  neighbor("10.0.0.2", LOST_NEIGHBOR);
  calculate();
  // The route is still in the kernel although the table has dropped it. The daemon has to remember
  // it until a delete succeeds, or nobody would remove it.
  EXPECT_EQ(sys.routes.size(), 1u);
  n.now_ms += 1000;
  olsr_sync_kernel_routes(n);
  EXPECT_TRUE(sys.routes.empty());
  EXPECT_TRUE(olsr_kernel_in_sync(n));
  EXPECT_EQ(olsr_lookup_kernel_route(n, ip("10.0.0.2"), HOST), nullptr) << "nothing left to remember";

  // One log line per route and kind of failure, one when it is repaired.
  ::close(n.log.log_handle);
  n.log.log_handle = -1;
  const std::string log = d.read("log");
  auto count = [&](const std::string& what) {
    // Searches on from at + 1, so every occurrence is counted once.
    size_t k = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++k;
    return k;
  };
  EXPECT_EQ(count("route 10.0.0.2/255.255.255.255: add failed (1 simulated failure of add_route), retrying"),
            1u)
      << log;
  EXPECT_EQ(count("route 10.0.0.2/255.255.255.255: delete failed"), 1u) << log;
  // One line for the add that worked in the end and one for the delete.
  EXPECT_EQ(count("in the kernel as wanted after"), 2u) << log;
}

// The daemon cannot tell by itself that the kernel lost its routes: its own records say they are
// installed. Marking clears that belief, and the next sync adds them without a new calculation.
TEST_F(kernel_routes_test, reinstall_adds_every_wanted_route_again) {
  neighbor("10.0.0.2");
  advertises("10.0.0.2", {"10.0.0.5"});
  calculate();
  sys.routes.clear();  // the kernel lost them
  sys.route_calls.clear();
  olsr_mark_all_for_reinstall(n);
  olsr_sync_kernel_routes(n);
  EXPECT_EQ(sys.route_calls.size(), 2u);
  EXPECT_EQ(sys.routes.size(), 2u);
  sys.routes.erase({ip("10.0.0.5"), HOST});
  EXPECT_TRUE(olsr_mark_for_reinstall(n, ip("10.0.0.5"), HOST));
  // False tells the caller that no such route is known here, so a notice about a foreign route
  // leads to no add.
  EXPECT_FALSE(olsr_mark_for_reinstall(n, ip("10.0.0.9"), HOST));
  olsr_sync_kernel_routes(n);
  EXPECT_EQ(sys.routes.at({ip("10.0.0.5"), HOST}).gw, ip("10.0.0.2"));
  ASSERT_NE(olsr_lookup_kernel_route(n, ip("10.0.0.5"), HOST), nullptr);
  EXPECT_TRUE(olsr_lookup_kernel_route(n, ip("10.0.0.5"), HOST)->installed);
}

TEST_F(kernel_routes_test, shutdown_removes_host_and_network_routes) {
  const uint32_t net = ip("192.168.5.0"), mask = ip("255.255.255.0");
  n.attached_gw_list.push_front({ip("10.0.0.5"), net, mask, {148, 0}});
  n.attached_gw_list.push_front({ip("10.0.0.9"), ip("192.168.9.0"), mask, {148, 0}});  // never reachable
  neighbor("10.0.0.2");
  advertises("10.0.0.2", {"10.0.0.5"});
  n.default_router = ip("10.0.0.5");
  calculate();
  ASSERT_EQ(sys.routes.size(), 4u);
  sys.route_calls.clear();
  n.out.take();

  EXPECT_EQ(olsr_shutdown(n, SIGTERM), 15);
  EXPECT_TRUE(sys.routes.empty());
  EXPECT_TRUE(sys.cleaned_up);
  EXPECT_EQ(sys.route_calls.size(), 4u);
  // The network goes last, and its delete names the gateway it is attached to instead of the next
  // hop.
  EXPECT_EQ(sys.route_calls.back(), (route_call{false, net, mask, ip("10.0.0.5"), 0, "sim0"}));
  EXPECT_EQ(n.out.text(), "\n ******************** Kelpd: Bye Bye !!!  ********************\n");
}

// With no interface the calls still go out, with an empty device name instead of a failure.
TEST_F(kernel_routes_test, device_is_empty_without_an_interface_and_stale_routes_are_flushed) {
  n.interface_list.clear();
  neighbor("10.0.0.2");
  calculate();
  ASSERT_EQ(sys.route_calls.size(), 1u);
  EXPECT_EQ(sys.route_calls[0].dev, "");

  // Put straight into the simulated kernel, so the daemon has no record of it, like a route left
  // by an earlier run. The flush has to find it in the kernel's table, not in the daemon's.
  sys.routes[{ip("10.9.9.9"), HOST}] = {0, 1, ""};
  olsr_flush_stale_routes(n);
  EXPECT_TRUE(sys.routes.empty());
}

// Calculation after calculation, over destinations in many buckets: the
// deletions come in the reverse of the old table's walk, then the additions
// and changes in the reverse of the new table's, and nothing else is called.
TEST_F(kernel_routes_test, calls_follow_the_reverse_walks_of_both_tables) {
  // A copy of the fields that matter. The entries are recycled between calculations, so pointers
  // into the old table could not be kept for the comparison.
  struct seen_route {
    uint32_t dst, next_hop;
    uint16_t hops;
  };
  auto walk = [](const routing_table_t& t) {
    std::vector<seen_route> w;
    t.for_each([&](const route_entry& r) { w.push_back({r.destination(), r.next_hop, r.hop_count}); });
    return w;
  };
  auto find = [](const std::vector<seen_route>& w, uint32_t dst) -> const seen_route* {
    for (const seen_route& r : w)
      if (r.dst == dst) return &r;
    return nullptr;
  };
  // Works out the calls from the two walks alone, independently of the code under test. Routes
  // with the same next hop and hop count are skipped, and so is the node's own address. A
  // neighbor's route is deleted with gateway 0 and added with the node's own address.
  auto expected_calls = [&](const std::vector<seen_route>& before, const std::vector<seen_route>& after) {
    std::vector<route_call> dels, adds;
    for (const seen_route& o : before)
      if (o.dst != n.main_address && !find(after, o.dst))
        dels.push_back({false, o.dst, HOST, o.next_hop == o.dst ? 0 : o.next_hop, 0, "sim0"});
    for (const seen_route& r : after) {
      const seen_route* o = find(before, r.dst);
      if (r.dst == n.main_address || (o && o->next_hop == r.next_hop && o->hops == r.hops)) continue;
      adds.push_back({true, r.dst, HOST, r.next_hop == r.dst ? n.main_address : r.next_hop, r.hops, "sim0"});
    }
    // Reverse iterators give the order in which the calls are made; the deletions come before the
    // additions so that the kernel is rid of dead routes first.
    std::vector<route_call> calls(dels.rbegin(), dels.rend());
    calls.insert(calls.end(), adds.rbegin(), adds.rend());
    return calls;
  };
  // The addresses 10.0.1.from to 10.0.1.to, both included. Sixty in a row fill each of the 32
  // buckets at least once, so an error in the walk order is bound to show.
  auto far = [](int from, int to) {
    std::vector<std::string> a;
    for (int k = from; k <= to; ++k) a.push_back("10.0.1." + std::to_string(k));
    return a;
  };
  // Like the fixture's advertises(), but for generated strings and without reversing the list, so
  // the last address given is first in the message.
  auto advertise = [&](const char* x, const std::vector<std::string>& addresses) {
    tc_message m;
    m.tc_originator = ip(x);
    for (const std::string& a : addresses) m.tc_mprsaddr.push_front({ip(a.c_str())});
    top_last* t = olsr_lookup_last_topology_table(n, m.tc_originator);
    if (!t) t = olsr_insert_last_topology_table(n, m);
    olsr_update_last_topology_table(n, t, m);
  };
  const std::vector<std::function<void()>> steps = {
      [&] {
        neighbor("10.0.0.2");
        neighbor("10.0.0.3");
        advertise("10.0.0.2", far(1, 60));
        advertise("10.0.0.3", far(50, 70));
      },
      // Next hops and hop counts change, nothing is lost.
      [&] {
        advertise("10.0.0.3", far(1, 30));
        advertise("10.0.1.5", far(61, 80));
      },
      // Some go, some change, some come.
      [&] {
        advertise("10.0.0.2", far(20, 45));
        advertise("10.0.0.3", far(90, 99));
      },
      // A neighbor goes with all it led to.
      [&] { neighbor("10.0.0.2", LOST_NEIGHBOR); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // Has to be taken before the step and the calculation, which replaces the table.
    const std::vector<seen_route> before = walk(n.routing_table);
    steps[i]();
    calculate();
    const std::vector<seen_route> after = walk(n.routing_table);
    std::vector<route_call> host_calls;
    for (const route_call& c : sys.route_calls)
      if (c.mask == HOST) host_calls.push_back(c);
    EXPECT_EQ(host_calls, expected_calls(before, after));
    EXPECT_TRUE(olsr_kernel_in_sync(n));
  }
}

// With two routes to one destination in a table (only hand-built tables
// have them) the kernel holds the one a lookup finds, and a destination
// whose looked-up route did not change makes no call.
TEST_F(kernel_routes_test, repeated_destinations_install_the_route_a_lookup_finds) {
  struct route_spec {
    const char* dst;
    const char* next_hop;
  };
  struct update_case {
    std::vector<route_spec> old_routes, new_routes;  // in insertion order
    size_t calls;
  };
  const std::vector<update_case> cases = {
      {{{"10.0.0.7", "10.0.0.2"}, {"10.0.0.7", "10.0.0.3"}}, {{"10.0.0.7", "10.0.0.2"}}, 1},
      {{{"10.0.0.7", "10.0.0.2"}}, {{"10.0.0.7", "10.0.0.3"}, {"10.0.0.7", "10.0.0.2"}}, 0},
      {{{"10.0.0.7", "10.0.0.2"}, {"10.0.0.7", "10.0.0.2"}}, {{"10.0.0.7", "10.0.0.2"}}, 0},
      {{{"10.0.0.7", "10.0.0.2"}, {"10.0.0.39", "10.0.0.2"}, {"10.0.0.2", "10.0.0.2"}},
       {{"10.0.0.2", "10.0.0.2"},
        {"10.0.0.39", "10.0.0.3"},
        {"10.0.0.7", "10.0.0.3"},
        {"10.0.0.7", "10.0.0.2"}},
       1},
  };
  auto fill = [](routing_table_t& t, const std::vector<route_spec>& routes) {
    for (const route_spec& r : routes) {
      auto e = t.make_entry();
      e->address = ip(r.dst);
      e->next_hop = ip(r.next_hop);
      // The same for all, so that a difference in the next hop alone can cause a call.
      e->hop_count = 2;
      t.insert(std::move(e));
    }
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Empties the simulated kernel of the previous case's routes, so that the count at the end
    // covers this case alone.
    olsr_delete_kernel_routes(n);
    routing_table_t none, old_table, new_table;
    fill(old_table, cases[i].old_routes);
    fill(new_table, cases[i].new_routes);
    // Brings the kernel to the old table first; those calls are then cleared, and what is counted
    // is the step from old to new.
    olsr_update_kernel_routes(n, none, old_table);
    sys.route_calls.clear();
    olsr_update_kernel_routes(n, old_table, new_table);
    EXPECT_EQ(sys.route_calls.size(), cases[i].calls);
    size_t destinations = 0;
    new_table.for_each_address([&](uint32_t dst, route_entry* r, uint32_t) {
      ++destinations;
      const uint32_t gw = r->next_hop == dst ? n.main_address : r->next_hop;
      EXPECT_EQ(sys.routes.at({dst, HOST}).gw, gw) << test::text(dst);
    });
    // Together with the loop this shows an exact match: every wanted destination is there and
    // nothing else is left.
    EXPECT_EQ(sys.routes.size(), destinations);
  }
}

}  // namespace
// The view follows the notifications of one prefix: a change of next hop at
// one metric (the new route beside the old, then the old deleted), a
// replace by someone else, and a delete.
struct kernel_view_test : test::routing_test {};

// A route in the view is told apart by gateway and metric as well as by its prefix. A plain add
// puts a route beside the others, a replace takes the place of the one with the same metric, and a
// delete removes the one whose gateway and metric both match.
TEST_F(kernel_view_test, RoutesOfOneMetricSideBySideAndReplaced) {
  auto event = [](bool removed, const char* gw, int metric, bool replaced = false) {
    kernel_event e;
    e.kind = kernel_event::ROUTE_CHANGED;
    e.removed = removed;
    e.replaced = replaced;
    e.dst = test::ip("10.66.9.0");
    e.mask = test::ip("255.255.255.0");
    e.gw = test::ip(gw);
    e.metric = metric;
    return e;
  };
  // Writes the view as "gateway/metric " for each route, in the order the view walks them, so that
  // one string comparison covers content and order.
  auto held = [&] {
    std::string out;
    n.view.routes.for_each(
        [&](const owned_route& r) { out += test::text(r.gw) + "/" + std::to_string(r.metric) + " "; });
    return out;
  };
  struct step {
    kernel_event e;
    std::string held;
  } steps[] = {
      {event(false, "10.66.0.2", 5), "10.66.0.2/5 "},
      {event(false, "10.66.0.3", 5), "10.66.0.2/5 10.66.0.3/5 "},
      {event(true, "10.66.0.2", 5), "10.66.0.3/5 "},
      {event(false, "10.66.0.4", 5, true), "10.66.0.4/5 "},
      {event(false, "10.66.0.4", 7), "10.66.0.4/5 10.66.0.4/7 "},
      {event(true, "10.66.0.4", 5), "10.66.0.4/7 "},
      {event(true, "10.66.0.4", 7), ""},
  };
  for (const step& s : steps) {
    kernel_view_note(n, s.e);
    EXPECT_EQ(held(), s.held);
  }
}

}  // namespace kelp
