// Duplicate table and topology table: bucket sharing, ageing at the exact
// expiry, the many-to-many links between last hops and destinations, and the
// fixed print format.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

using test::ip;

struct table_node : test::routing_test {
  static tc_message tc(const char* originator, uint16_t seq, uint16_t mssn = 0,
                       std::initializer_list<const char*> advertised = {}) {
    tc_message m;
    m.tc_originator = ip(originator);
    m.tc_seq = seq;
    m.tc_mssn = mssn;
    // push_front stores the addresses in reverse of the argument. The update then puts each new
    // destination at the front of the last hop's list, so the two reversals cancel: learning {a,
    // b} afresh reads back as a, b.
    for (const char* a : advertised) m.tc_mprsaddr.push_front({ip(a)});
    return m;
  }

  // Creates or updates the last hop as TC processing does with an equal mssn.
  top_last* learn(const char* originator, std::initializer_list<const char*> advertised) {
    // Uses mssn 0 throughout, so a repeated call for one originator only refreshes it and adds
    // links; nothing is replaced or removed.
    tc_message m = tc(originator, 0, 0, advertised);
    top_last* t = olsr_lookup_last_topology_table(n, m.tc_originator);
    if (!t) t = olsr_insert_last_topology_table(n, m);
    olsr_update_last_topology_table(n, t, m);
    return t;
  }

  std::vector<std::string> destinations(const top_last* t) {
    std::vector<std::string> out;
    for (uint32_t id : n.topology_ids.links(*t)) out.emplace_back(addr_str(n.topology_ids.address(id)));
    return out;
  }

  // Links are listed once each, every destination is listed by as many last
  // hops as its count says and by one at least, records are found by their
  // address and number, and every number is held or free.
  void expect_invariants() {
    const topology_id_table& ids = n.topology_ids;
    size_t links = 0;
    size_t held = 0;
    std::map<uint32_t, uint32_t> listed;
    n.top_last_table.for_each([&](top_last& t) {
      ++held;
      EXPECT_EQ(ids.last_hop(ids.id_of(t)), &t) << addr_str(t.address);
      EXPECT_EQ(n.top_last_table.lookup(t.address), &t);
      const link_range own = ids.links(t);
      for (uint32_t id : own) {
        const dest_topo* d = ids.dest(id);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(n.dest_topo_table.lookup(d->address), d);
        EXPECT_EQ(std::count(own.begin(), own.end(), id), 1);
        ++listed[id];
        ++links;
      }
    });
    n.dest_topo_table.for_each([&](dest_topo& d) {
      held += !d.is_last_hop();
      EXPECT_NE(d.listed(), 0u) << addr_str(d.address);
      EXPECT_EQ(d.listed(), listed[ids.id_of(d)]) << addr_str(d.address);
      EXPECT_EQ(ids.dest(ids.id_of(d)), &d);
      EXPECT_EQ(n.dest_topo_table.lookup(d.address), &d);
    });
    EXPECT_EQ(links, n.topology_link_count);
    EXPECT_EQ(held + ids.free_numbers(), ids.numbers());
  }
};

using duplicate_table_test = table_node;

TEST_F(duplicate_table_test, matches_originator_and_sequence_within_a_shared_bucket) {
  // 10.0.0.1 and 10.0.0.33 share bucket 1.
  ASSERT_EQ(address_hash(ip("10.0.0.1")) & HASHMASK, address_hash(ip("10.0.0.33")) & HASHMASK);
  // Each number is stored under one originator only, so a lookup that compared just the bucket or
  // just the number would report false duplicates. 65535 and 0 are the two ends of the 16-bit
  // range.
  olsr_insert_duplicate_table(n, tc("10.0.0.1", 7));
  olsr_insert_duplicate_table(n, tc("10.0.0.33", 8));
  olsr_insert_duplicate_table(n, tc("10.0.0.1", 65535));
  olsr_insert_duplicate_table(n, tc("10.0.0.33", 0));

  struct probe {
    const char* originator;
    uint16_t seq;
    bool duplicate;
  };
  for (const probe& p :
       {probe{"10.0.0.1", 7, true}, probe{"10.0.0.1", 65535, true}, probe{"10.0.0.33", 8, true},
        probe{"10.0.0.33", 0, true}, probe{"10.0.0.33", 7, false}, probe{"10.0.0.1", 8, false},
        probe{"10.0.0.1", 0, false}, probe{"10.0.0.65", 7, false}}) {
    duplicate_entry* e = olsr_check_duplicate_table(n, tc(p.originator, p.seq));
    EXPECT_EQ(e != nullptr, p.duplicate) << p.originator << " " << p.seq;
    if (e) {
      EXPECT_EQ(e->address, ip(p.originator));
      EXPECT_EQ(e->seq_nu, p.seq);
    }
  }
  EXPECT_EQ(n.out.text(), "");  // silent without -d
}

TEST_F(duplicate_table_test, debug_message_shows_both_numbers) {
  n.debug_level = 1;
  olsr_insert_duplicate_table(n, tc("10.0.0.2", 42));
  ASSERT_NE(olsr_check_duplicate_table(n, tc("10.0.0.2", 42)), nullptr);
  // The whole output since the start of the test is compared, so the insertion must stay silent at
  // this debug level too.
  EXPECT_EQ(
      n.out.take(),
      "THIS TC MESSAGE IS IN THE DUPLICATE TABLE YET seq_nu of this message is 42  and in the TC Table is "
      "42\n");
}

TEST_F(duplicate_table_test, entry_survives_its_exact_expiry_and_goes_after) {
  // The hold time is 12 s, so this entry expires at 112.25 and the one inserted at 105 s expires
  // at 117.
  n.now = {100, 250000};
  olsr_insert_duplicate_table(n, tc("10.0.0.2", 1));
  n.now = {105, 0};
  olsr_insert_duplicate_table(n, tc("10.0.0.2", 2));

  n.now = {112, 250000};  // first entry's expiry to the microsecond
  olsr_timeout_duplicate_table(n);
  EXPECT_NE(olsr_check_duplicate_table(n, tc("10.0.0.2", 1)), nullptr);

  // One microsecond past the first expiry: an entry goes only when the clock is strictly later
  // than its expiry.
  n.now = {112, 250001};
  olsr_timeout_duplicate_table(n);
  EXPECT_EQ(olsr_check_duplicate_table(n, tc("10.0.0.2", 1)), nullptr);
  EXPECT_NE(olsr_check_duplicate_table(n, tc("10.0.0.2", 2)), nullptr);
  EXPECT_EQ(n.duplicate_table.size(), 1u);
}

// Ticks far closer together than the hold time open more generations than
// there are ids: the newest one then takes the numbers too, which are held
// a little longer, never shorter, and everything goes in the end with what
// the neighbors held.
TEST_F(duplicate_table_test, ticks_closer_than_the_ids_go_hold_numbers_longer_never_shorter) {
  n.now = {100, 0};
  tc_message m = tc("10.0.0.2", 0);
  m.tc_lasthop = ip("10.0.0.5");
  const int rounds = 3 * DUPLICATE_GENERATIONS;
  // Round i's number, from one of seven originators.
  auto round = [&](int i) {
    m.tc_seq = static_cast<uint16_t>(i);
    m.tc_originator = htonl(0x0a010000u + static_cast<uint32_t>(i % 7));
  };
  for (int i = 0; i < rounds; ++i) {
    round(i);
    ASSERT_NE(olsr_insert_duplicate_table(n, m), nullptr) << i;
    n.now = time_add(n.now, {0, 20000});
    olsr_timeout_duplicate_table(n);
  }
  EXPECT_EQ(n.duplicate_table.size(), size_t(rounds));
  EXPECT_EQ(n.duplicate_index.size(), size_t(rounds));
  for (int i = 0; i < rounds; ++i) {
    round(i);
    EXPECT_NE(olsr_check_duplicate_table(n, m), nullptr) << i;
  }
  n.now = time_add(n.now, {15, 0});
  olsr_timeout_duplicate_table(n);
  EXPECT_TRUE(n.duplicate_table.empty());
  EXPECT_EQ(n.duplicate_index.size(), 0u);
  EXPECT_EQ(n.shares.count(ip("10.0.0.5"), share_kind::duplicates), 0u);
}

// A flood of originators, each with numbers that do not fit one window:
// once they age out, the ticks that follow give their room back, and a
// clock set back holds what came after it until the earlier numbers go.
TEST_F(duplicate_table_test, room_comes_back_after_a_flood_and_a_clock_set_back_holds_numbers_longer) {
  n.now = {100, 0};
  tc_message m = tc("0.0.0.0", 0);
  for (uint32_t i = 0; i < 5000; ++i) {
    m.tc_originator = htonl(0x0b000000u + i);
    for (uint16_t seq : {10, 2000, 11, 12, 13}) {
      m.tc_seq = seq;
      ASSERT_NE(olsr_insert_duplicate_table(n, m), nullptr);
    }
  }
  EXPECT_EQ(n.duplicate_index.size(), 25000u);
  const size_t flooded = n.duplicate_index.bytes();
  EXPECT_GT(flooded, 5000u * 12);
  for (int tick = 1; tick <= 8; ++tick) {
    n.now = {100 + 2 * tick, 0};
    olsr_timeout_duplicate_table(n);
  }
  EXPECT_EQ(n.duplicate_table.size(), 0u);
  EXPECT_LT(n.duplicate_index.bytes(), flooded / 50);

  n.now = {1000, 0};
  ASSERT_NE(olsr_insert_duplicate_table(n, tc("10.0.0.2", 1)), nullptr);
  n.now = {10, 0};  // set back
  ASSERT_NE(olsr_insert_duplicate_table(n, tc("10.0.0.2", 2)), nullptr);
  n.now = {30, 0};
  olsr_timeout_duplicate_table(n);
  EXPECT_NE(olsr_check_duplicate_table(n, tc("10.0.0.2", 1)), nullptr);
  EXPECT_NE(olsr_check_duplicate_table(n, tc("10.0.0.2", 2)), nullptr);
  n.now = {1012, 1};
  olsr_timeout_duplicate_table(n);
  EXPECT_TRUE(n.duplicate_table.empty());
  EXPECT_EQ(olsr_check_duplicate_table(n, tc("10.0.0.2", 2)), nullptr);
}

// Each originator's numbers as a window below its newest one, with the
// numbers outside it held on their own: every number accepted is found, and
// none other, wherever it lies.
TEST_F(duplicate_table_test, finds_exactly_the_numbers_held_wherever_they_lie_from_the_window) {
  // The lists are in order of arrival. In "a step of exactly the window" the newest number goes
  // from 6 to 38, a step of 32, and 4, 5 and 6 must still be found afterwards. In "older than the
  // window" 60 arrives 40 behind the newest, 100, and is kept all the same.
  struct held_case {
    const char* name;
    std::vector<uint16_t> accepted;
    std::vector<uint16_t> not_held;
  } cases[] = {
      {"in order", {1, 2, 3}, {0, 4}},
      {"out of order inside the window", {10, 7, 9}, {8, 11, 6}},
      {"older than the window", {100, 60, 101}, {61, 59, 99}},
      {"the window moves past held numbers", {1, 2, 40, 41}, {3, 39, 42}},
      {"wrap-around", {65534, 65535, 0, 1}, {2, 65533}},
      {"a sender that started again", {500, 501, 1, 2}, {3, 502, 0}},
      {"a forged number far ahead", {10, 30000, 11, 30001}, {12, 29999}},
      {"a step of exactly the window", {5, 6, 4, 38}, {7, 37, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the table, so that no number of the previous case can answer for this one.
    olsr_free_duplicate_table(n);
    for (uint16_t s : c.accepted) {
      // Checked just before its insertion, so a number wrongly reported as held because of its
      // neighbors is caught at the step where it happens.
      ASSERT_EQ(olsr_check_duplicate_table(n, tc("10.0.0.2", s)), nullptr) << s;
      ASSERT_NE(olsr_insert_duplicate_table(n, tc("10.0.0.2", s)), nullptr) << s;
    }
    for (uint16_t s : c.accepted) {
      duplicate_entry* e = olsr_check_duplicate_table(n, tc("10.0.0.2", s));
      ASSERT_NE(e, nullptr) << s;
      EXPECT_EQ(e->seq_nu, s);
      // The same number under an originator that never sent one must not be found.
      EXPECT_EQ(olsr_check_duplicate_table(n, tc("10.0.0.3", s)), nullptr) << s;
    }
    for (uint16_t s : c.not_held) EXPECT_EQ(olsr_check_duplicate_table(n, tc("10.0.0.2", s)), nullptr) << s;
    // The table holds the entries and the index finds them; both must count one per accepted
    // number, so a number dropped or stored twice as the window moves would show.
    EXPECT_EQ(n.duplicate_table.size(), c.accepted.size());
    EXPECT_EQ(n.duplicate_index.size(), c.accepted.size());
  }
}

// Numbers leave in the order they came, each at its own expiry, wherever
// they lie from the window; what a neighbor held goes back to it.
TEST_F(duplicate_table_test, each_number_ages_out_at_its_own_expiry) {
  tc_message m = tc("10.0.0.2", 0);
  // Names the neighbor that is charged for the entries, which the share count below reads.
  m.tc_lasthop = ip("10.0.0.5");
  // Arrival order differs from numeric order and 5000 lies far from the rest, so ageing by number
  // or by distance from the newest would remove the wrong entry.
  const uint16_t order[] = {100, 90, 5000, 101, 60};
  for (int i = 0; i < 5; ++i) {
    // Entry i is inserted at 100 + i s and expires at 112 + i s.
    n.now = {100 + i, 0};
    m.tc_seq = order[i];
    ASSERT_NE(olsr_insert_duplicate_table(n, m), nullptr);
  }
  for (int i = 0; i < 5; ++i) {
    // One microsecond past the expiry of entry i. With i = 1 the clock is at 113.000001, so 100
    // and 90 are gone while 5000, 101 and 60 remain.
    n.now = {112 + i, 1};
    olsr_timeout_duplicate_table(n);
    for (int j = 0; j < 5; ++j)
      EXPECT_EQ(olsr_check_duplicate_table(n, tc("10.0.0.2", order[j])) != nullptr, j > i)
          << "at " << i << ": " << order[j];
    EXPECT_EQ(n.duplicate_index.size(), size_t(4 - i));
    EXPECT_EQ(n.shares.count(ip("10.0.0.5"), share_kind::duplicates), size_t(4 - i));
  }
  // The record of an originator must go with its last number, or the index would keep growing with
  // senders long silent.
  EXPECT_EQ(n.duplicate_index.originators(), 0u);
  // Gone, a number is taken again.
  EXPECT_NE(olsr_insert_duplicate_table(n, tc("10.0.0.2", 100)), nullptr);
}

// Against a plain set of (originator, number) pairs with their own hold
// and forwarded hop count, over senders that count up, skip, fall back,
// restart and wrap: the same answers after every step. Three originators
// (two in one old bucket) stress the windows; hundreds make the index grow,
// shrink and wrap around, and clock jumps of hours between ticks make
// entries of very different ages meet in the table.
TEST_F(duplicate_table_test, answers_as_a_plain_set_of_pairs_would) {
  struct held {
    timeval expiry;
    uint32_t last_hop;
    uint8_t forwarded;
  };
  struct world {
    uint32_t originators;
    uint32_t seeds;
    int steps;
    bool jumps;
    uint32_t last_hops;  // neighbors the copies come from, in turn
  };
  for (const world& wd : {world{3, 6, 3000, false, 2}, world{400, 2, 30000, true, 40}}) {
    std::vector<uint32_t> last_hops;
    for (uint32_t h = 0; h < wd.last_hops; ++h) last_hops.push_back(htonl(0x0a000002u + h));
    std::vector<uint32_t> originators = {ip("10.0.0.7"), ip("10.0.0.39"), ip("10.0.1.7")};
    originators.resize(wd.originators);
    for (uint32_t o = 3; o < wd.originators; ++o) originators[o] = htonl(0x0a010000u + o);
    for (uint32_t seed = 1; seed <= wd.seeds; ++seed) {
      SCOPED_TRACE(testing::Message() << wd.originators << " originators, seed " << seed);
      olsr_free_duplicate_table(n);
      n.now = {1000, 0};
      std::map<uint64_t, held> model;
      std::vector<uint16_t> counter(wd.originators);
      for (uint32_t o = 0; o < wd.originators; ++o) counter[o] = static_cast<uint16_t>(65500 + 310 * o);
      uint32_t r = seed;
      auto next = [&r](uint32_t bound) {
        r = r * 1103515245u + 12345u;
        return (r >> 8) % bound;
      };
      for (int step = 0; step < wd.steps; ++step) {
        const uint32_t o = next(wd.originators);
        const uint32_t kind = next(100);
        uint16_t seq = counter[o];
        if (kind < 55)
          seq = counter[o] = static_cast<uint16_t>(counter[o] + 1 + next(3));
        else if (kind < 80)
          seq = static_cast<uint16_t>(counter[o] - next(40));  // a late or repeated copy
        else if (kind < 83)
          seq = counter[o] = static_cast<uint16_t>(next(65536));  // restart or forgery
        tc_message m = tc("0.0.0.0", seq);
        m.tc_originator = originators[o];
        // Now and then from any neighbor, mostly from a few at a time.
        m.tc_lasthop = last_hops[next(8) ? (step / 500 + next(2)) % wd.last_hops : next(wd.last_hops)];
        const uint64_t key = (uint64_t{m.tc_originator} << 16) | seq;
        duplicate_entry* e = olsr_check_duplicate_table(n, m);
        auto it = model.find(key);
        ASSERT_EQ(e != nullptr, it != model.end()) << addr_str(originators[o]) << " " << seq;
        if (e) {
          EXPECT_EQ(e->address, m.tc_originator);
          EXPECT_EQ(e->seq_nu, seq);
          EXPECT_EQ(e->forwarded_hop_count, it->second.forwarded);
          e->forwarded_hop_count = it->second.forwarded = static_cast<uint8_t>(next(256));
        } else {
          e = olsr_insert_duplicate_table(n, m);
          ASSERT_NE(e, nullptr);
          e->forwarded_hop_count = static_cast<uint8_t>(seq);
          model[key] = {time_add(n.now, n.duplicate_hold_time), m.tc_lasthop, static_cast<uint8_t>(seq)};
        }
        if (wd.jumps && next(3000) == 0)
          n.now = time_add(n.now, {static_cast<int32_t>(3600 + next(4 * 3600)), 0});
        if (next(10) == 0) {
          n.now = time_add(n.now, {0, static_cast<int32_t>(next(1000000))});
          n.now = time_add(n.now, {static_cast<int32_t>(next(3)), 0});
          olsr_timeout_duplicate_table(n);
          for (auto i = model.begin(); i != model.end();)
            i = time_expired(i->second.expiry, n.now) ? model.erase(i) : std::next(i);
        }
        ASSERT_EQ(n.duplicate_table.size(), model.size());
        ASSERT_EQ(n.duplicate_index.size(), model.size());
      }
      for (uint32_t h : last_hops) {
        size_t count = 0;
        for (const auto& [key, v] : model) count += v.last_hop == h;
        EXPECT_EQ(n.shares.count(h, share_kind::duplicates), count) << addr_str(h);
      }
    }
  }
}

using topology_table_test = table_node;

TEST_F(topology_table_test, update_only_adds_and_flags_only_new_destinations) {
  top_last* x = learn("10.0.0.5", {"10.0.0.11", "10.0.0.12"});
  ASSERT_EQ(destinations(x), (std::vector<std::string>{"10.0.0.11", "10.0.0.12"}));

  n.topology_changed = false;
  learn("10.0.0.5", {"10.0.0.11", "10.0.0.12", "10.0.0.13"});
  EXPECT_TRUE(n.topology_changed);
  EXPECT_EQ(destinations(x), (std::vector<std::string>{"10.0.0.13", "10.0.0.11", "10.0.0.12"}));

  n.topology_changed = false;
  n.out.take();
  // A shorter advertisement with an equal number removes nothing, and as it adds nothing it must
  // not raise the change flag, which was cleared just above.
  learn("10.0.0.5", {"10.0.0.11"});
  EXPECT_FALSE(n.topology_changed);
  EXPECT_EQ(destinations(x).size(), 3u);
  EXPECT_EQ(n.out.text().find("NON ho trovato dest_topo\n"), std::string::npos);

  // An address given twice in one message is linked once: the list grows from 3 to 4.
  learn("10.0.0.5", {"10.0.0.14", "10.0.0.14"});
  EXPECT_EQ(destinations(x).front(), "10.0.0.14");
  EXPECT_EQ(destinations(x).size(), 4u);
  expect_invariants();
}

TEST_F(topology_table_test, update_refreshes_expiry_and_keeps_mssn) {
  tc_message first = tc("10.0.0.5", 1, 9);
  top_last* t = olsr_insert_last_topology_table(n, first);
  EXPECT_EQ(t->mssn, 9);
  EXPECT_EQ(n.topology_ids.expiry(*t), (timeval{116, 0}));
  n.now = {110, 500000};
  olsr_update_last_topology_table(n, t, tc("10.0.0.5", 2, 12));  // no address: still refreshed
  EXPECT_EQ(t->mssn, 9);
  EXPECT_EQ(n.topology_ids.expiry(*t), (timeval{126, 500000}));
  EXPECT_EQ(t->link_count, 0);
}

TEST_F(topology_table_test, shared_destination_lives_while_one_last_hop_lists_it) {
  top_last* x1 = learn("10.0.0.5", {"10.0.0.20", "10.0.0.21"});
  top_last* x2 = learn("10.0.0.6", {"10.0.0.20"});
  dest_topo* y = olsr_lookup_dest_topology_table(n, ip("10.0.0.20"));
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(n.dest_topo_table.size(), 2u);  // stored once
  EXPECT_EQ(y->listed(), 2u);
  EXPECT_EQ(olsr_in_list_dest_topo(n, x2, ip("10.0.0.20")), y);
  EXPECT_EQ(olsr_in_list_dest_topo(n, x2, ip("10.0.0.21")), nullptr);

  olsr_delete_last_topology_table(n, x1);
  EXPECT_EQ(olsr_lookup_dest_topology_table(n, ip("10.0.0.20")), y);
  EXPECT_EQ(olsr_lookup_dest_topology_table(n, ip("10.0.0.21")), nullptr);
  EXPECT_EQ(y->listed(), 1u);
  EXPECT_EQ(olsr_in_list_dest_topo(n, x2, ip("10.0.0.20")), y);
  expect_invariants();

  olsr_delete_last_topology_table(n, x2);
  EXPECT_TRUE(n.dest_topo_table.empty());
  EXPECT_TRUE(n.top_last_table.empty());
}

TEST_F(topology_table_test, last_hop_and_destination_of_one_address_stay_paired) {
  learn("10.0.0.5", {"10.0.0.6"});              // destination first
  learn("10.0.0.6", {"10.0.0.5", "10.0.0.7"});  // then its last hop; 10.0.0.5 already a last hop
  learn("10.0.0.7", {"10.0.0.7"});              // advertises itself
  expect_invariants();
  olsr_delete_last_topology_table(n,
                                  olsr_lookup_last_topology_table(n, ip("10.0.0.5")));  // 10.0.0.6 orphaned
  expect_invariants();
  olsr_delete_last_topology_table(n, olsr_lookup_last_topology_table(n, ip("10.0.0.7")));
  expect_invariants();
  learn("10.0.0.5", {"10.0.0.6"});
  expect_invariants();
  EXPECT_EQ(n.topology_ids.dest(n.topology_ids.id_of(*olsr_lookup_last_topology_table(n, ip("10.0.0.6")))),
            olsr_lookup_dest_topology_table(n, ip("10.0.0.6")));
}

// Walks go bucket by bucket, newest first, however many times the order
// counter has run out and been numbered again.
TEST_F(topology_table_test, walk_stays_newest_first_across_millions_of_refreshes) {
  topology_id_table& ids = n.topology_ids;
  const char* addresses[] = {"10.0.0.5", "10.0.0.37", "10.0.0.6", "10.0.0.69"};  // .5 .37 .69: one bucket
  std::vector<uint32_t> numbers;
  for (const char* a : addresses) {
    uint32_t id = 0;
    ASSERT_NE(ids.acquire(ip(a), id), nullptr);
    ids.set_role(ids.at(id), topology_entry::last_hop_role);
    numbers.push_back(id);
  }
  // Up to what the counter holds, ending on .37, .6; then .69 and .5 past it.
  const uint32_t turns = (1u << topology_entry::order_bits) - 1;
  for (uint32_t i = 0; i < turns; ++i) ids.stamp_order(ids.at(numbers[i % 4]));
  for (uint32_t k : {3u, 0u}) ids.stamp_order(ids.at(numbers[k]));
  std::vector<uint32_t> walk;
  ids.walk_order(walk);
  std::vector<std::string> seen;
  for (uint32_t id : walk) seen.emplace_back(addr_str(ids.address(id)));
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.5", "10.0.0.69", "10.0.0.37", "10.0.0.6"}));
}

// The index finds exactly the addresses held, through growth and through
// deletions whose gap closes across the end of the index (few slots, many
// turns: every home is near some end now and then).
TEST_F(topology_table_test, index_finds_exactly_what_is_held_through_growth_and_deletions) {
  topology_id_table& ids = n.topology_ids;
  std::vector<uint32_t> pool;
  for (uint32_t k = 0; k < 300; ++k) pool.push_back(htonl(0x0a000000u + 7 * k + 1));
  std::map<uint32_t, uint32_t> held;  // address -> number
  uint32_t r = 1;
  auto next = [&r](uint32_t bound) {
    r = r * 1103515245u + 12345u;
    return (r >> 8) % bound;
  };
  for (int step = 0; step < 6000; ++step) {
    // Mostly a dozen held, now and then hundreds.
    const uint32_t span = step % 2000 < 1500 ? 16 : 300;
    const uint32_t a = pool[next(span)];
    if (auto it = held.find(a); it != held.end()) {
      topology_entry& e = ids.at(it->second);
      ids.clear_role(e, topology_entry::dest_role);
      ids.release_if_unused(e);
      held.erase(it);
    } else {
      uint32_t id = 0;
      topology_entry* e = ids.acquire(a, id);
      ASSERT_NE(e, nullptr);
      ids.set_role(*e, topology_entry::dest_role);
      held[a] = id;
    }
    for (uint32_t x : pool) {
      const auto it = held.find(x);
      ASSERT_EQ(ids.find_id(x), it == held.end() ? topology_id_table::none : it->second)
          << "step " << step << " " << addr_str(x);
    }
  }
}

// The counts a record holds in few bits refuse, as out of memory, rather
// than wrap: a listing count gone round would release a destination still
// listed, and a neighbor's number gone round would charge another's share.
TEST_F(topology_table_test, narrow_counts_refuse_rather_than_wrap) {
  const auto address = [](uint32_t k) { return htonl(0x0b000000u + k); };
  const uint32_t shared = ip("10.0.0.200");
  const uint64_t refused = n.drops.out_of_memory;
  const size_t most = topology_id_table::MOST_LISTED;
  for (uint32_t k = 0; k <= most; ++k) {
    tc_message m = tc("10.0.0.1", 0, 1, {"10.0.0.200"});
    m.tc_originator = address(k);
    m.tc_lasthop = address(1000000 + k % 8);
    top_last* t = olsr_insert_last_topology_table(n, m);
    ASSERT_NE(t, nullptr);
    olsr_update_last_topology_table(n, t, m);
    EXPECT_EQ(t->link_count, k < most ? 1 : 0);
  }
  EXPECT_EQ(olsr_lookup_dest_topology_table(n, shared)->listed(), most);
  EXPECT_EQ(n.drops.out_of_memory, refused + 1);
  // Every last hop but one gone: the destination stays, listed once.
  for (uint32_t k = 1; k <= most; ++k)
    olsr_delete_last_topology_table(n, olsr_lookup_last_topology_table(n, address(k)));
  ASSERT_NE(olsr_lookup_dest_topology_table(n, shared), nullptr);
  EXPECT_EQ(olsr_lookup_dest_topology_table(n, shared)->listed(), 1u);

  olsr_free_topology_table(n);
  topology_id_table& ids = n.topology_ids;
  std::vector<uint16_t> held;
  for (uint32_t k = 0; k < topology_id_table::NO_VIA; ++k) {
    held.push_back(ids.hold_via(address(k)));
    ASSERT_NE(held.back(), topology_id_table::NO_VIA);
  }
  EXPECT_EQ(ids.hold_via(address(100000)), topology_id_table::NO_VIA);
  tc_message m = tc("10.0.0.9", 0, 1, {"10.0.0.10"});
  m.tc_lasthop = address(100000);
  EXPECT_EQ(olsr_insert_last_topology_table(n, m), nullptr);
  EXPECT_EQ(n.drops.out_of_memory, refused + 2);
  ids.release_via(held[7]);
  const uint16_t again = ids.hold_via(address(100000));
  EXPECT_EQ(again, held[7]);
  EXPECT_EQ(ids.hold_via(address(5)), held[5]);  // held twice now
}

TEST_F(topology_table_test, ageing_keeps_exact_expiry_and_flags_deletions) {
  learn("10.0.0.5", {"10.0.0.20"});  // expires at 116.0
  n.now = {103, 0};
  learn("10.0.0.6", {"10.0.0.20", "10.0.0.22"});  // expires at 119.0

  n.now = {116, 0};
  n.topology_changed = false;
  olsr_timeout_topology_table(n);
  EXPECT_FALSE(n.topology_changed);
  EXPECT_EQ(n.top_last_table.size(), 2u);

  n.now = {116, 1};
  olsr_timeout_topology_table(n);
  EXPECT_TRUE(n.topology_changed);
  EXPECT_EQ(olsr_lookup_last_topology_table(n, ip("10.0.0.5")), nullptr);
  EXPECT_NE(olsr_lookup_dest_topology_table(n, ip("10.0.0.20")), nullptr);
  expect_invariants();

  // An earlier one is due: the one that expires exactly now stays.
  n.now = {102, 500000};
  learn("10.0.0.8", {"10.0.0.22"});  // expires at 118.5
  n.now = {119, 0};
  olsr_timeout_topology_table(n);
  EXPECT_EQ(olsr_lookup_last_topology_table(n, ip("10.0.0.8")), nullptr);
  EXPECT_NE(olsr_lookup_last_topology_table(n, ip("10.0.0.6")), nullptr);

  n.debug_level = 1;
  n.now = {120, 7};
  n.out.take();
  olsr_timeout_topology_table(n);
  EXPECT_TRUE(n.top_last_table.empty());
  EXPECT_TRUE(n.dest_topo_table.empty());
  EXPECT_EQ(n.out.text(), "TIMEOUT POUR CE TOP_LAST!!!!!!!!! le timeout est 119  0 et le now is 120 7 \n");
}

// Expiries are kept in 32 bits of microseconds after a base that moves:
// a clock that jumps by hours keeps fresh expiries exact, and what expired
// long before stays expired.
TEST_F(topology_table_test, expiries_stay_exact_when_the_clock_jumps_by_hours) {
  n.now = {1000, 0};
  learn("10.0.0.5", {"10.0.0.20"});
  n.now = {8200, 250};  // two hours on
  learn("10.0.0.6", {"10.0.0.21"});
  EXPECT_EQ(n.topology_ids.expiry(*olsr_lookup_last_topology_table(n, ip("10.0.0.6"))), (timeval{8216, 250}));
  olsr_timeout_topology_table(n);
  EXPECT_EQ(olsr_lookup_last_topology_table(n, ip("10.0.0.5")), nullptr);
  ASSERT_NE(olsr_lookup_last_topology_table(n, ip("10.0.0.6")), nullptr);

  // Back by more than two hours: the new expiry is exact, the one far ahead
  // is held no longer than 32 bits reach from it.
  n.now = {500, 0};
  learn("10.0.0.7", {"10.0.0.22"});
  EXPECT_EQ(n.topology_ids.expiry(*olsr_lookup_last_topology_table(n, ip("10.0.0.7"))), (timeval{516, 0}));
  n.now = {517, 0};
  olsr_timeout_topology_table(n);
  EXPECT_EQ(olsr_lookup_last_topology_table(n, ip("10.0.0.7")), nullptr);
  n.now = {4800, 0};
  olsr_timeout_topology_table(n);
  EXPECT_NE(olsr_lookup_last_topology_table(n, ip("10.0.0.6")), nullptr);
  n.now = {4811, 0};
  olsr_timeout_topology_table(n);
  EXPECT_TRUE(n.top_last_table.empty());
  expect_invariants();
}

// A TC with a newer number is applied in place; everything one can observe
// is what deleting the last hop and inserting it afresh gives: the lists and
// their order, the walk order of the table, the counts and the shares. The
// records of what stays are the same objects.
TEST_F(topology_table_test, newer_tc_replaces_in_place_as_a_fresh_insertion_would) {
  struct tc_spec {
    const char* originator;
    const char* sender;
    std::vector<const char*> advertised;
  };
  struct scenario {
    const char* name;
    std::vector<tc_spec> before;  // learned with an equal number
    tc_spec newer;
  };
  const std::vector<scenario> scenarios = {
      {"same set",
       {{"10.0.0.5", "10.0.0.2", {"10.0.0.20", "10.0.0.21"}}},
       {"10.0.0.5", "10.0.0.2", {"10.0.0.20", "10.0.0.21"}}},
      {"reordered and grown",
       {{"10.0.0.5", "10.0.0.2", {"10.0.0.20", "10.0.0.21"}}},
       {"10.0.0.5", "10.0.0.2", {"10.0.0.22", "10.0.0.21", "10.0.0.20"}}},
      {"shrunk, one shared with another last hop",
       {{"10.0.0.5", "10.0.0.2", {"10.0.0.20", "10.0.0.21", "10.0.0.22"}},
        {"10.0.0.6", "10.0.0.2", {"10.0.0.21"}}},
       {"10.0.0.5", "10.0.0.2", {"10.0.0.20"}}},
      {"emptied",
       {{"10.0.0.5", "10.0.0.2", {"10.0.0.20", "10.0.0.6"}}, {"10.0.0.6", "10.0.0.2", {"10.0.0.5"}}},
       {"10.0.0.5", "10.0.0.2", {}}},
      {"disjoint, through another neighbor",
       {{"10.0.0.5", "10.0.0.2", {"10.0.0.20"}}, {"10.0.0.37", "10.0.0.2", {"10.0.0.5"}}},
       {"10.0.0.5", "10.0.0.3", {"10.0.0.30", "10.0.0.5"}}},
  };
  for (const scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // The same input, deleted and inserted afresh.
    struct world : test::routing_test {
      void TestBody() override {}
    } fresh_world;
    node& fresh = fresh_world.n;
    olsr_free_topology_table(n);
    auto make = [&](const tc_spec& s, uint16_t mssn) {
      tc_message m = tc(s.originator, 1, mssn);
      for (const char* a : s.advertised) m.tc_mprsaddr.push_front({ip(a)});
      m.tc_lasthop = ip(s.sender);
      return m;
    };
    for (node* x : {&n, &fresh})
      for (const tc_spec& s : sc.before) {
        tc_message m = make(s, 1);
        top_last* t = olsr_lookup_last_topology_table(*x, m.tc_originator);
        if (!t) t = olsr_insert_last_topology_table(*x, m);
        olsr_update_last_topology_table(*x, t, m);
      }
    tc_message m = make(sc.newer, 2);
    top_last* before = olsr_lookup_last_topology_table(n, m.tc_originator);
    std::vector<std::pair<const char*, dest_topo*>> kept;  // advertised before and after
    for (const char* a : sc.newer.advertised)
      if (dest_topo* d = n.dest_topo_table.lookup(ip(a))) kept.emplace_back(a, d);

    n.out.take();
    top_last* t = olsr_replace_last_topology_table(n, before, m);
    const std::string replaced_lines = n.out.take();
    fresh.out.take();
    olsr_delete_last_topology_table(fresh, olsr_lookup_last_topology_table(fresh, m.tc_originator));
    top_last* f = olsr_insert_last_topology_table(fresh, m);
    olsr_update_last_topology_table(fresh, f, m);
    EXPECT_EQ(replaced_lines, fresh.out.take());

    EXPECT_EQ(t, before);
    EXPECT_EQ(t->mssn, 2);
    EXPECT_EQ(n.topology_ids.via(*t), ip(sc.newer.sender));
    olsr_print_topology_table(n);
    olsr_print_topology_table(fresh);
    EXPECT_EQ(n.out.take(), fresh.out.take());
    EXPECT_EQ(n.dest_topo_table.size(), fresh.dest_topo_table.size());
    EXPECT_EQ(n.topology_link_count, fresh.topology_link_count);
    for (const char* via : {"10.0.0.2", "10.0.0.3"})
      for (share_kind k : {share_kind::last_hops, share_kind::destinations, share_kind::topology_links})
        EXPECT_EQ(n.shares.count(ip(via), k), fresh.shares.count(ip(via), k)) << via << " " << int(k);
    for (const auto& [a, d] : kept) EXPECT_EQ(n.dest_topo_table.lookup(ip(a)), d) << "kept " << a;
    expect_invariants();
  }
}

TEST_F(topology_table_test, replacement_refused_by_the_senders_share_deletes_the_last_hop) {
  n.limits.caps.last_hops = 2;  // a neighbor's share is half of it: one
  tc_message a = tc("10.0.0.5", 1, 1, {"10.0.0.20"});
  a.tc_lasthop = ip("10.0.0.2");
  tc_message b = tc("10.0.0.6", 1, 1, {"10.0.0.21"});
  b.tc_lasthop = ip("10.0.0.3");
  olsr_update_last_topology_table(n, olsr_insert_last_topology_table(n, a), a);
  olsr_update_last_topology_table(n, olsr_insert_last_topology_table(n, b), b);
  tc_message newer = tc("10.0.0.5", 2, 2, {"10.0.0.20"});
  newer.tc_lasthop = ip("10.0.0.3");  // whose share is taken by 10.0.0.6
  // The refusal comes after the old state has been given up: null is returned, the last hop is
  // gone with its only destination, and the share of its former sender is back at 0. A caller must
  // not use the old pointer after a null result.
  EXPECT_EQ(olsr_replace_last_topology_table(n, olsr_lookup_last_topology_table(n, ip("10.0.0.5")), newer),
            nullptr);
  EXPECT_EQ(olsr_lookup_last_topology_table(n, ip("10.0.0.5")), nullptr);
  EXPECT_EQ(olsr_lookup_dest_topology_table(n, ip("10.0.0.20")), nullptr);
  EXPECT_EQ(n.shares.count(ip("10.0.0.2"), share_kind::last_hops), 0u);
  expect_invariants();
}

// Every replacement leaves its old list's run free: a flood of them
// between two ticks must not grow the link block beyond a few lists.
TEST_F(topology_table_test, replacements_between_ticks_keep_the_link_block_bounded) {
  constexpr uint32_t LIST = 1000;
  size_t most = 0;
  for (uint16_t mssn = 1; mssn <= 300; ++mssn) {
    tc_message m = tc("10.0.0.5", mssn, mssn);
    for (uint32_t i = 0; i < LIST; ++i)
      m.tc_mprsaddr.push_front({htonl(ntohl(ip("12.0.0.1")) + mssn % 2 + 2 * i)});
    if (top_last* t = olsr_lookup_last_topology_table(n, m.tc_originator))
      ASSERT_EQ(olsr_replace_last_topology_table(n, t, m), t);
    else
      olsr_update_last_topology_table(n, olsr_insert_last_topology_table(n, m), m);
    most = std::max(most, n.topology_ids.link_block_words());
  }
  EXPECT_EQ(n.topology_link_count, LIST);
  EXPECT_LE(most, 3 * LIST);
  expect_invariants();
}

// A replacement no longer than the list it replaces takes that list's run
// (the block keeps its size); one that is longer leaves the old run free,
// and a flood of those is still packed between ticks.
TEST_F(topology_table_test, replacement_lists_settle_back_or_are_packed_away) {
  const auto list = [&](uint16_t mssn, uint32_t length) {
    tc_message m = tc("10.0.0.5", mssn, mssn);
    for (uint32_t i = 0; i < length; ++i) m.tc_mprsaddr.push_front({htonl(ntohl(ip("12.0.0.1")) + mssn % 3 + 3 * i)});
    if (top_last* t = olsr_lookup_last_topology_table(n, m.tc_originator))
      ASSERT_EQ(olsr_replace_last_topology_table(n, t, m), t);
    else
      olsr_update_last_topology_table(n, olsr_insert_last_topology_table(n, m), m);
  };
  learn("10.0.0.6", {"10.0.0.7"});  // a list before it
  size_t most = 0;
  for (uint16_t mssn = 1; mssn <= 300; ++mssn) {
    list(mssn, 500 + mssn);
    most = std::max(most, n.topology_ids.link_block_words());
  }
  EXPECT_LE(most, 3u * 800);
  for (uint16_t mssn = 301; mssn <= 310; ++mssn) {
    list(mssn, 800 - mssn);
    EXPECT_EQ(n.topology_ids.link_block_words() - n.topology_ids.free_link_words(), 1 + 800u - mssn);
  }
  n.topology_ids.compact_links(true);
  const size_t packed = n.topology_ids.link_block_words();
  list(311, 400);
  list(312, 400);
  EXPECT_LE(n.topology_ids.link_block_words(), packed);
  EXPECT_EQ(destinations(olsr_lookup_last_topology_table(n, ip("10.0.0.6"))), std::vector<std::string>{"10.0.0.7"});
  EXPECT_EQ(olsr_lookup_last_topology_table(n, ip("10.0.0.5"))->link_count, 400);
  expect_invariants();
}

// Against a plain model (per originator its number, expiry, list newest
// first and when it was last inserted), over refreshes, replacements,
// deletions and ageing with the clock now and then going back: the same
// lists, prints in the same order, the same expired last hops in the same
// order, after every step.
TEST_F(topology_table_test, behaves_as_a_plain_model_would) {
  struct held {
    uint16_t mssn;
    timeval expiry;
    std::vector<uint32_t> links;  // newest first
    uint64_t inserted;
  };
  // Pairs share a bucket (x and x + 32); originators are destinations too.
  std::vector<uint32_t> pool;
  for (const char* a : {"10.0.0.1", "10.0.0.33", "10.0.0.2", "10.0.0.34", "10.0.0.66", "10.0.0.7", "10.0.0.8",
                        "10.0.0.9", "10.0.0.20", "10.0.0.21", "10.0.0.52", "10.0.0.23"})
    pool.push_back(ip(a));
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    olsr_free_topology_table(n);
    n.now = {1000, 0};
    n.debug_level = 0;
    std::map<uint32_t, held> model;
    uint64_t clock = 0;
    uint32_t r = seed;
    auto next = [&r](uint32_t bound) {
      r = r * 1103515245u + 12345u;
      return (r >> 8) % bound;
    };
    auto walk = [&] {  // the model's walk: buckets, newest inserted first
      std::vector<uint32_t> out;
      for (const auto& [a, h] : model) out.push_back(a);
      std::sort(out.begin(), out.end(), [&](uint32_t x, uint32_t y) {
        const uint32_t bx = address_hash(x) & HASHMASK, by = address_hash(y) & HASHMASK;
        return bx != by ? bx < by : model[x].inserted > model[y].inserted;
      });
      return out;
    };
    for (int step = 0; step < 1500; ++step) {
      const uint32_t o = pool[next(6)];
      const uint32_t kind = next(100);
      if (kind < 70) {
        tc_message m;
        m.tc_originator = o;
        m.tc_lasthop = ip("10.0.0.2");
        for (uint32_t k = next(6); k-- > 0;) m.tc_mprsaddr.push_front({pool[next(pool.size())]});
        auto it = model.find(o);
        top_last* t = olsr_lookup_last_topology_table(n, o);
        ASSERT_EQ(t != nullptr, it != model.end());
        const bool newer = it != model.end() && kind < 30;
        m.tc_mssn = it == model.end() ? 1 : static_cast<uint16_t>(it->second.mssn + newer);
        if (!t) {
          t = olsr_insert_last_topology_table(n, m);
          ASSERT_NE(t, nullptr);
          olsr_update_last_topology_table(n, t, m);
          it = model.emplace(o, held{m.tc_mssn, {}, {}, ++clock}).first;
        } else if (newer) {
          ASSERT_EQ(olsr_replace_last_topology_table(n, t, m), t);
          it->second = held{m.tc_mssn, {}, {}, ++clock};
        } else {
          olsr_update_last_topology_table(n, t, m);
        }
        it->second.expiry = time_add(n.now, n.topology_hold_time);
        std::vector<uint32_t>& links = it->second.links;
        for (const mprs_entry& a : m.tc_mprsaddr)
          if (std::find(links.begin(), links.end(), a.address) == links.end())
            links.insert(links.begin(), a.address);
      } else if (kind < 78) {
        if (top_last* t = olsr_lookup_last_topology_table(n, o)) {
          olsr_delete_last_topology_table(n, t);
          model.erase(o);
        }
      } else {
        // Mostly forward, now and then back a little.
        const int32_t ms = static_cast<int32_t>(next(9000)) - (next(8) == 0 ? 12000 : 0);
        timeval now = n.now;
        const int64_t us = int64_t(now.tv_sec) * 1000000 + now.tv_usec + int64_t(ms) * 1000;
        n.now = {static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
        std::string expected;
        for (uint32_t a : walk()) {
          const held& h = model[a];
          if (!time_expired(h.expiry, n.now)) continue;
          char line[160];
          snprintf(line, sizeof line,
                   "TIMEOUT POUR CE TOP_LAST!!!!!!!!! le timeout est %d  %d et le now is %d %d \n",
                   h.expiry.tv_sec, h.expiry.tv_usec, n.now.tv_sec, n.now.tv_usec);
          expected += line;
          model.erase(a);
        }
        n.debug_level = 1;
        n.out.take();
        olsr_timeout_topology_table(n);
        n.debug_level = 0;
        ASSERT_EQ(n.out.take(), expected);
      }
      std::string expected = "TOPOLOGY TABLE\n";
      size_t links = 0;
      std::map<uint32_t, int> dests;
      for (uint32_t a : walk()) {
        expected += "ADDRESS        \n" + std::string(addr_str(a)) + " \nLAST HOP OF\n";
        for (uint32_t d : model[a].links) {
          expected += std::string(addr_str(d)) + " \n";
          ++links;
          ++dests[d];
        }
      }
      n.out.take();
      olsr_print_topology_table(n);
      ASSERT_EQ(n.out.take(), expected) << "step " << step;
      ASSERT_EQ(n.topology_link_count, links);
      ASSERT_EQ(n.dest_topo_table.size(), dests.size());
      for (const auto& [d, count] : dests)
        ASSERT_EQ(olsr_lookup_dest_topology_table(n, d)->listed(), uint32_t(count));
      if (step % 50 == 0) expect_invariants();
      // Packing the link block moves every list and changes nothing seen.
      if (step % 97 == 0) {
        ASSERT_TRUE(n.topology_ids.compact_links(true));
        EXPECT_EQ(n.topology_ids.free_link_words(), 0u);
      }
    }
    expect_invariants();
  }
}

TEST_F(topology_table_test, print_is_byte_exact) {
  learn("10.0.0.2", {"10.0.0.1"});
  // Drops whatever learning printed, so the exact comparison covers the table print alone.
  n.out.take();
  olsr_print_topology_table(n);
  EXPECT_EQ(n.out.text(), "TOPOLOGY TABLE\nADDRESS        \n10.0.0.2 \nLAST HOP OF\n10.0.0.1 \n");
}

TEST_F(topology_table_test, debug_lines_of_an_update) {
  n.debug_level = 1;
  tc_message m = tc("10.0.0.2", 1, 0, {"10.0.0.7"});
  top_last* t = olsr_insert_last_topology_table(n, m);
  olsr_update_last_topology_table(n, t, m);
  const std::string out = n.out.take();
  // 116 is the 100 s of the clock plus the 16 s hold time; only the seconds are printed.
  EXPECT_NE(out.find("UPDATING THIS TOP_LAST!!!!!!!!! timeout is 116 and now is 100 \n"
                     "The list of MPRs is:\nThis mpr is 10.0.0.7\n"),
            std::string::npos);
  EXPECT_NE(out.find("NON ho trovato dest_topo\nCe DEST n'est pas dans la liste liee a ce LAST\n"),
            std::string::npos);

  // A message without addresses takes another branch, which reports the empty list.
  olsr_update_last_topology_table(n, t, tc("10.0.0.2", 2));
  EXPECT_NE(n.out.take().find("DEBUG:il messagio non ha mpr!!!\n"), std::string::npos);
}

}  // namespace
}  // namespace kelp
