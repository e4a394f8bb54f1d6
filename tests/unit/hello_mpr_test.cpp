// HELLO processing (status transitions, the two-hop step, the change step)
// and MPR selection.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "daemon/changes.hpp"
#include "daemon/node.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/olsr.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"
#include "trace/trace.hpp"
#include "wire/packet.hpp"

namespace kelp {
namespace {

using test::ip;

constexpr uint8_t NONE = 0;  // "no entry" / "not listed"

// Fixture for tests that share the node n from table_test. Tests either fill the tables directly
// with add_neighbor and link, or feed messages through hello, which also runs the change step. The
// expected expiries show the clock starting at 100 and entries held for 6 seconds.
class hello_mpr : public test::table_test {
 protected:
  hello_mpr() : table_test("kelp_hmt_") {}

  neighbor_entry* add_neighbor(const char* a, uint8_t status) {
    auto* e = new neighbor_entry;
    e->address = ip(a);
    e->status = status;
    // Differs from the 106 that a HELLO leaves at the starting clock, so a test can tell a renewed
    // entry from an untouched one.
    e->expiry = {50, 0};
    return olsr_insert_neighbor_table(n, e);
  }
  two_hop_neighbor_entry* two_hop(const char* a) {
    // Reusing the entry lets several neighbors link to one two-hop node, which the shared coverage
    // and tie tests depend on.
    if (auto* t = olsr_lookup_two_hop_neighbor_table(n, ip(a))) return t;
    auto* t = new two_hop_neighbor_entry;
    t->address = ip(a);
    return olsr_insert_two_hop_neighbor_table(n, t);
  }
  void link(neighbor_entry* e, std::initializer_list<const char*> addrs) {
    for (const char* a : addrs) olsr_link_two_hop(n, e, two_hop(a));
  }
  neighbor_entry* neighbor(const char* a) { return olsr_lookup_neighbor_table(n, ip(a)); }
  uint8_t status_of(const char* a) {
    neighbor_entry* e = neighbor(a);
    return e ? e->status : NONE;
  }

  // Sends a HELLO from `from` whose decoded list holds `listed` in this order.
  int hello(const char* from, std::vector<std::pair<uint8_t, const char*>> listed, uint16_t mprseq = 1) {
    hello_message h;
    h.hello_source = ip(from);
    h.hello_mprseq = mprseq;
    // push_front reverses what it is given, so walking backwards restores the caller's order: for
    // {A, B} it pushes B, then A in front of it.
    for (auto it = listed.rbegin(); it != listed.rend(); ++it)
      h.hello_neighbors.push_front({it->first, ip(it->second)});
    int r = olsr_process_received_hello(n, &h);
    // Without this step the flags would stay raised and no MPR selection would run, so tests
    // reading mpr_seq_nu would see no change. The returned value is still that of the HELLO
    // processing.
    olsr_changes_after_input(n);
    return r;
  }
  // A HELLO that lists this node with link type l (nothing for 0).
  int hello_listing_me(const char* from, uint8_t l, uint16_t mprseq = 1) {
    // NONE cannot be sent as a link type through this helper: it becomes a HELLO with an empty
    // list, which still counts as hearing the sender.
    if (l == NONE) return hello(from, {}, mprseq);
    return hello(from, {{l, "10.0.0.1"}}, mprseq);
  }
  std::vector<std::string> links_of(const char* a) {
    std::vector<std::string> v;
    // The neighbor must exist, as the lookup result is dereferenced unchecked. Addresses come out
    // in list order, which puts the newest link first.
    for (const auto& l : neighbor(a)->links) v.push_back(address_text(l.entry->address).s);
    return v;
  }
};

using strings = std::vector<std::string>;

// The change step runs the MPR selection exactly when neighborhood_changed
// was raised, so mpr_seq_nu tells whether a HELLO raised the flags.
TEST_F(hello_mpr, StatusTransitions) {
  // Types such as 5, 7, 9 and 200 stand for unknown listings. They turn an existing asymmetric
  // entry symmetric, but leave a new sender asymmetric. A lost entry becomes asymmetric on being
  // listed with any type tried here, and stays lost when not listed. No row creates two-hop links,
  // so a selection that runs picks no MPR and cannot disturb the expected status.
  struct {
    uint8_t before;  // NONE: no entry yet
    uint8_t listed;  // NONE: the HELLO does not list this node
    uint8_t after;
    bool changed;
  } cases[] = {
      {NONE, NONE, ASYM_NEIGHBOR, false},
      {NONE, ASYM_NEIGHBOR, SYM_NEIGHBOR, true},
      {NONE, SYM_NEIGHBOR, SYM_NEIGHBOR, true},
      {NONE, MPR_NEIGHBOR, SYM_NEIGHBOR, true},
      {NONE, LOST_NEIGHBOR, ASYM_NEIGHBOR, false},
      {NONE, 9, ASYM_NEIGHBOR, false},
      {ASYM_NEIGHBOR, NONE, ASYM_NEIGHBOR, false},
      {ASYM_NEIGHBOR, ASYM_NEIGHBOR, SYM_NEIGHBOR, true},
      {ASYM_NEIGHBOR, SYM_NEIGHBOR, SYM_NEIGHBOR, true},
      {ASYM_NEIGHBOR, MPR_NEIGHBOR, SYM_NEIGHBOR, true},
      {ASYM_NEIGHBOR, LOST_NEIGHBOR, ASYM_NEIGHBOR, false},
      {ASYM_NEIGHBOR, 5, SYM_NEIGHBOR, true},
      {SYM_NEIGHBOR, NONE, SYM_NEIGHBOR, false},
      {SYM_NEIGHBOR, ASYM_NEIGHBOR, SYM_NEIGHBOR, false},
      {SYM_NEIGHBOR, MPR_NEIGHBOR, SYM_NEIGHBOR, false},
      {SYM_NEIGHBOR, LOST_NEIGHBOR, ASYM_NEIGHBOR, true},
      {SYM_NEIGHBOR, 5, SYM_NEIGHBOR, false},
      {MPR_NEIGHBOR, NONE, MPR_NEIGHBOR, false},
      {MPR_NEIGHBOR, SYM_NEIGHBOR, MPR_NEIGHBOR, false},
      {MPR_NEIGHBOR, LOST_NEIGHBOR, ASYM_NEIGHBOR, true},
      {MPR_NEIGHBOR, 200, MPR_NEIGHBOR, false},
      {LOST_NEIGHBOR, NONE, LOST_NEIGHBOR, false},
      {LOST_NEIGHBOR, ASYM_NEIGHBOR, ASYM_NEIGHBOR, false},
      {LOST_NEIGHBOR, SYM_NEIGHBOR, ASYM_NEIGHBOR, false},
      {LOST_NEIGHBOR, MPR_NEIGHBOR, ASYM_NEIGHBOR, false},
      {LOST_NEIGHBOR, LOST_NEIGHBOR, ASYM_NEIGHBOR, false},
      {LOST_NEIGHBOR, 7, ASYM_NEIGHBOR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "before " << int(c.before) << " listed " << int(c.listed));
    if (c.before != NONE) add_neighbor("10.0.0.2", c.before);
    // The counter carries over from row to row, so each row compares against its own starting
    // value.
    const uint16_t seq = n.mpr_seq_nu;
    EXPECT_EQ(hello_listing_me("10.0.0.2", c.listed), 0);
    EXPECT_EQ(status_of("10.0.0.2"), c.after);
    // 100 + 6: the HELLO renews the expiry in each row, even where the status does not move.
    EXPECT_EQ(neighbor("10.0.0.2")->expiry, (timeval{106, 0}));
    EXPECT_EQ(n.mpr_seq_nu != seq, c.changed);
    EXPECT_FALSE(n.neighborhood_changed);
    EXPECT_FALSE(n.topology_changed);
    // The next row may expect no entry for the same address, so both tables are emptied here.
    olsr_free_neighbor_table(n);
    olsr_free_two_hop_neighbor_table(n);
  }
}

// A lost neighbor passes through asymmetric first. That step runs no selection, so the counter
// stays 0; the second HELLO makes the link symmetric and brings it to 1.
TEST_F(hello_mpr, LostNeighborNeedsTwoHellos) {
  add_neighbor("10.0.0.2", LOST_NEIGHBOR);
  hello_listing_me("10.0.0.2", SYM_NEIGHBOR);
  EXPECT_EQ(status_of("10.0.0.2"), ASYM_NEIGHBOR);
  EXPECT_EQ(n.mpr_seq_nu, 0);
  hello_listing_me("10.0.0.2", SYM_NEIGHBOR);
  EXPECT_EQ(status_of("10.0.0.2"), SYM_NEIGHBOR);
  EXPECT_EQ(n.mpr_seq_nu, 1);
}

TEST_F(hello_mpr, FirstHelloListingMeAsMprMakesSelectorAndSymmetricNeighbor) {
  hello_listing_me("10.0.0.2", MPR_NEIGHBOR, 12);
  mpr_selector_entry* s = olsr_lookup_mpr_selector_table(n, ip("10.0.0.2"));
  ASSERT_NE(s, nullptr);
  // The selector keeps the sequence number carried by the HELLO, here the 12 passed as mprseq.
  EXPECT_EQ(s->last_mpr_seq, 12);
  EXPECT_EQ(n.mssn, 1);
  EXPECT_EQ(n.tc_changed, 1);
  EXPECT_EQ(status_of("10.0.0.2"), SYM_NEIGHBOR);

  // Listed with another type later: the selector stays until it expires.
  n.now = {103, 0};
  hello_listing_me("10.0.0.2", SYM_NEIGHBOR, 13);
  // Still 100 + 6 from the first HELLO. A renewal at 103 would have given 109.
  EXPECT_EQ(s->expiry, (timeval{106, 0}));
  EXPECT_EQ(n.mpr_selector_table.size(), 1u);
}

TEST_F(hello_mpr, HelloListIsConsumedAndMissingRecordRefused) {
  // Built by hand rather than through hello, whose message is local, so that the list can be
  // examined after processing.
  hello_message h;
  h.hello_source = ip("10.0.0.2");
  // Pushed first, so it ends up behind the entry for this node. The link checked below shows that
  // processing went on past that entry.
  h.hello_neighbors.push_front({MPR_NEIGHBOR, ip("10.0.0.9")});
  h.hello_neighbors.push_front({SYM_NEIGHBOR, ip("10.0.0.1")});
  EXPECT_EQ(olsr_process_received_hello(n, &h), 0);
  EXPECT_TRUE(h.hello_neighbors.empty());
  EXPECT_EQ(links_of("10.0.0.2"), (strings{"10.0.0.9"}));
  // A null message is reported through the return value 1, where a processed HELLO gives 0.
  EXPECT_EQ(olsr_process_received_hello(n, nullptr), 1);
}

TEST_F(hello_mpr, TwoHopStepRecordsOnlyNewSymmetricListings) {
  add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  add_neighbor("10.0.0.3", MPR_NEIGHBOR);
  add_neighbor("10.0.0.4", ASYM_NEIGHBOR);
  add_neighbor("10.0.0.5", LOST_NEIGHBOR);
  hello("10.0.0.2", {
                        {ASYM_NEIGHBOR, "10.0.0.20"},
                        {LOST_NEIGHBOR, "10.0.0.21"},
                        {SYM_NEIGHBOR, "10.0.0.1"},  // this node
                        {SYM_NEIGHBOR, "10.0.0.3"},  // a symmetric neighbor
                        {MPR_NEIGHBOR, "10.0.0.4"},  // only asymmetric: recorded
                        {SYM_NEIGHBOR, "10.0.0.5"},  // lost: recorded
                        {MPR_NEIGHBOR, "10.0.0.22"},
                        {7, "10.0.0.23"},
                    });
  EXPECT_EQ(links_of("10.0.0.2"), (strings{"10.0.0.22", "10.0.0.5", "10.0.0.4"}));
  EXPECT_EQ(n.two_hop_neighbor_table.size(), 3u);
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.22"))->pointer_count, 1);
  // Three new two-hop entries raise the same flag, so the selection still runs once for the whole
  // HELLO.
  EXPECT_EQ(n.mpr_seq_nu, 1);
}

TEST_F(hello_mpr, LinkToExistingEntryAndRenewalRaiseNoFlag) {
  add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  add_neighbor("10.0.0.3", SYM_NEIGHBOR);
  hello("10.0.0.3", {{SYM_NEIGHBOR, "10.0.0.9"}});
  ASSERT_EQ(n.mpr_seq_nu, 1);

  n.now = {102, 0};
  hello("10.0.0.2", {{SYM_NEIGHBOR, "10.0.0.9"}});
  two_hop_neighbor_entry* t = olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.9"));
  EXPECT_EQ(t->pointer_count, 2);
  // The second neighbor adds a link to a known entry, and that alone does not call for a new
  // selection.
  EXPECT_EQ(n.mpr_seq_nu, 1);

  // Advertised again, or as asymmetric: the link is renewed or left alone.
  n.now = {104, 0};
  hello("10.0.0.2", {{MPR_NEIGHBOR, "10.0.0.9"}});
  // An MPR listing renews the link just as a symmetric one does: 104 + 6.
  EXPECT_EQ(olsr_lookup_two_hop_link(neighbor("10.0.0.2"), ip("10.0.0.9"))->expiry, (timeval{110, 0}));
  n.now = {105, 0};
  hello("10.0.0.2", {{ASYM_NEIGHBOR, "10.0.0.9"}});
  // An asymmetric listing neither renews nor removes the link; a renewal at 105 would have given
  // 111.
  EXPECT_EQ(olsr_lookup_two_hop_link(neighbor("10.0.0.2"), ip("10.0.0.9"))->expiry, (timeval{110, 0}));
  EXPECT_EQ(t->pointer_count, 2);
  EXPECT_EQ(n.mpr_seq_nu, 1);
}

TEST_F(hello_mpr, TwoHopNeighborBecomingSymmetricLosesItsEntry) {
  add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  add_neighbor("10.0.0.3", SYM_NEIGHBOR);
  hello("10.0.0.2", {{SYM_NEIGHBOR, "10.0.0.9"}, {SYM_NEIGHBOR, "10.0.0.8"}});
  hello("10.0.0.3", {{SYM_NEIGHBOR, "10.0.0.9"}});
  // Two neighbors point to the entry, so its removal has to unlink it from both of them.
  ASSERT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.9"))->pointer_count, 2);
  const uint16_t seq = n.mpr_seq_nu;

  // 10.0.0.9 is heard directly, listing this node: symmetric at once.
  hello_listing_me("10.0.0.9", SYM_NEIGHBOR);
  EXPECT_EQ(status_of("10.0.0.9"), SYM_NEIGHBOR);
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.9")), nullptr);
  EXPECT_EQ(links_of("10.0.0.2"), (strings{"10.0.0.8"}));
  EXPECT_TRUE(neighbor("10.0.0.3")->links.empty());
  EXPECT_EQ(n.mpr_seq_nu, seq + 1);

  // The same for an existing asymmetric entry that turns symmetric.
  hello("10.0.0.4", {{SYM_NEIGHBOR, "10.0.0.6"}});
  hello("10.0.0.3", {{SYM_NEIGHBOR, "10.0.0.4"}});
  ASSERT_NE(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.4")), nullptr);
  hello_listing_me("10.0.0.4", ASYM_NEIGHBOR);
  EXPECT_TRUE(is_symmetric(status_of("10.0.0.4")));  // and MPR, the only way to 10.0.0.6
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.4")), nullptr);
  EXPECT_TRUE(neighbor("10.0.0.3")->links.empty());
  // Its own earlier link survives; the HELLO did not list 10.0.0.6 again.
  EXPECT_EQ(links_of("10.0.0.4"), (strings{"10.0.0.6"}));
}

TEST_F(hello_mpr, AsymmetricSenderGetsLinksButIsNoMpr) {
  hello("10.0.0.2", {{SYM_NEIGHBOR, "10.0.0.9"}});
  // Links are recorded for an asymmetric sender too, so they are already there if it turns
  // symmetric later.
  EXPECT_EQ(links_of("10.0.0.2"), (strings{"10.0.0.9"}));
  EXPECT_EQ(n.mpr_seq_nu, 1);  // a new two-hop entry raised the flags: the selection ran
  // and left the sender asymmetric; a chosen MPR would read MPR_NEIGHBOR.
  EXPECT_EQ(status_of("10.0.0.2"), ASYM_NEIGHBOR);
}

TEST_F(hello_mpr, DebugPrintsOfOneHello) {
  add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  hello("10.0.0.2", {{SYM_NEIGHBOR, "10.0.0.9"}});
  // Discards what the setup wrote, leaving the output of the second HELLO alone to be compared.
  n.out.take();
  n.debug_level = 1;
  hello("10.0.0.2", {{SYM_NEIGHBOR, "10.0.0.9"}, {SYM_NEIGHBOR, "10.0.0.8"}});
  // HELLO processing prints its lines and the tables; the change step that
  // the daemon runs after it prints next, the route calculation after that.
  const std::string out = n.out.take();
  const size_t change_step = out.find("CHANGES IN NEIGHBORHOOD\n");
  ASSERT_NE(change_step, std::string::npos) << out;
  EXPECT_TRUE(out.substr(change_step)
                  .starts_with("CHANGES IN NEIGHBORHOOD\n"
                               "CHANGES IN TOPOLOGY\n"
                               " nombre de liens total: 2\n"
                               " nombre de liens total: 2\n"))
      << out;
  EXPECT_EQ(out.substr(0, change_step),
            "10.0.0.9=============>Deja un voisin second niveau\n"
            "10.0.0.8=============>Un nouveau  voisin second niveau\n"
            "ADDRESS        STATUS\n"
            "------------------------- \n"
            "10.0.0.2                 3                 \n"
            "TWO HOP NEIGHBORS ADDRESS\n"
            "------------------------- \n"
            "10.0.0.8 \n"
            "10.0.0.9 \n"
            "------------------------- \n"
            "THE TWO HOP NEIGHBORS\n"
            "ADDRESS TWO HOP NEIGHBORS\n"
            "10.0.0.8 \n"
            "---------------------\n"
            "POINTED BY\n"
            "10.0.0.2 \n"
            "---------------------\n"
            "ADDRESS TWO HOP NEIGHBORS\n"
            "10.0.0.9 \n"
            "---------------------\n"
            "POINTED BY\n"
            "10.0.0.2 \n"
            "---------------------\n"
            "MPR SELECTOR TABLE\n");
}

TEST_F(hello_mpr, ChangeStepClearsFlags) {
  // Topology alone leads to no MPR selection, so the counter must stay at 0; raising both flags
  // afterwards moves it to 1.
  n.topology_changed = true;
  EXPECT_EQ(olsr_process_changes(n), 0);
  EXPECT_FALSE(n.topology_changed);
  EXPECT_EQ(n.mpr_seq_nu, 0);  // routes only
  n.neighborhood_changed = n.topology_changed = true;
  olsr_process_changes(n);
  EXPECT_FALSE(n.neighborhood_changed);
  EXPECT_FALSE(n.topology_changed);
  EXPECT_EQ(n.mpr_seq_nu, 1);
}

// MPR selection.

TEST_F(hello_mpr, SoleReacherIsChosenFirst) {
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor_entry* b = add_neighbor("10.0.0.3", MPR_NEIGHBOR);
  link(a, {"10.0.0.9", "10.0.0.8"});
  link(b, {"10.0.0.8"});
  n.debug_level = 1;
  olsr_calculate_mpr_set(n);
  EXPECT_EQ(a->status, MPR_NEIGHBOR);
  EXPECT_EQ(b->status, SYM_NEIGHBOR);
  EXPECT_EQ(a->coverage, 0);
  EXPECT_EQ(b->coverage, 0);
  // Three links in all: two from a and one from b. A two-hop node reached twice counts twice.
  EXPECT_EQ(n.out.take(), " nombre de liens total: 3\n nombre de liens total: 3\n");
  EXPECT_EQ(n.mpr_seq_nu, 1);
}

TEST_F(hello_mpr, TieGoesToTheLowerBucket) {
  neighbor_entry* three = add_neighbor("10.0.0.3", SYM_NEIGHBOR);
  neighbor_entry* two = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  link(three, {"10.0.0.8", "10.0.0.9"});
  link(two, {"10.0.0.8", "10.0.0.9"});
  olsr_calculate_mpr_set(n);
  EXPECT_EQ(two->status, MPR_NEIGHBOR);
  EXPECT_EQ(three->status, SYM_NEIGHBOR);
  EXPECT_EQ(three->coverage, 0);

  // Within one bucket the newer entry wins.
  neighbor_entry* older = add_neighbor("10.0.0.4", SYM_NEIGHBOR);
  neighbor_entry* newer = add_neighbor("10.0.0.36", SYM_NEIGHBOR);
  link(older, {"10.0.0.50", "10.0.0.51"});
  link(newer, {"10.0.0.50", "10.0.0.51"});
  olsr_calculate_mpr_set(n);
  EXPECT_EQ(newer->status, MPR_NEIGHBOR);
  EXPECT_EQ(older->status, SYM_NEIGHBOR);
}

TEST_F(hello_mpr, AsymmetricReacherYieldsNoSoleReacher) {
  neighbor_entry* s = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor_entry* a = add_neighbor("10.0.0.3", ASYM_NEIGHBOR);
  neighbor_entry* l = add_neighbor("10.0.0.4", LOST_NEIGHBOR);
  link(a, {"10.0.0.9"});
  link(s, {"10.0.0.9"});
  link(l, {"10.0.0.7"});
  std::forward_list<neighbor_entry*> candidates;
  olsr_find_sole_reachers(n, candidates);
  EXPECT_TRUE(candidates.empty());

  olsr_calculate_mpr_set(n);
  EXPECT_EQ(s->status, MPR_NEIGHBOR);
  EXPECT_EQ(a->status, ASYM_NEIGHBOR);
  EXPECT_EQ(l->status, LOST_NEIGHBOR);
  EXPECT_EQ(a->coverage, 0);
}

TEST_F(hello_mpr, NoSymmetricNeighborStillCountsTheSelection) {
  neighbor_entry* a = add_neighbor("10.0.0.3", ASYM_NEIGHBOR);
  link(a, {"10.0.0.9"});
  mpr_link_count total = 0;
  olsr_reset_mpr_counts(n, total);
  // Links of neighbors that are not symmetric are left out of the total, so the one link here adds
  // nothing.
  EXPECT_EQ(total, 0);
  olsr_calculate_mpr_set(n);
  EXPECT_EQ(a->status, ASYM_NEIGHBOR);
  EXPECT_EQ(n.mpr_seq_nu, 1);

  // With the run above this makes 65536 selections, which takes the 16-bit counter round to 0.
  for (int i = 0; i < 65535; ++i) olsr_calculate_mpr_set(n);
  EXPECT_EQ(n.mpr_seq_nu, 0);
}

TEST_F(hello_mpr, EveryTwoHopNeighborIsCoveredAndStaleMprsAreDropped) {
  // a: 20 21 22, b: 22 23, c: 23 24 25 26, d: 26 (also an old MPR), e: no links.
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor_entry* b = add_neighbor("10.0.0.3", SYM_NEIGHBOR);
  neighbor_entry* c = add_neighbor("10.0.0.4", SYM_NEIGHBOR);
  neighbor_entry* d = add_neighbor("10.0.0.5", MPR_NEIGHBOR);
  neighbor_entry* e = add_neighbor("10.0.0.6", MPR_NEIGHBOR);
  link(a, {"10.0.0.20", "10.0.0.21", "10.0.0.22"});
  link(b, {"10.0.0.22", "10.0.0.23"});
  link(c, {"10.0.0.23", "10.0.0.24", "10.0.0.25", "10.0.0.26"});
  link(d, {"10.0.0.26"});
  // a is the sole reacher of 20 and 21, and c of 24 and 25. Together they also cover 22, 23 and
  // 26, so b and d add nothing, and e has no links to offer. The old MPR status of d and e has to
  // go.
  olsr_calculate_mpr_set(n);
  EXPECT_EQ(a->status, MPR_NEIGHBOR);
  EXPECT_EQ(b->status, SYM_NEIGHBOR);
  EXPECT_EQ(c->status, MPR_NEIGHBOR);
  EXPECT_EQ(d->status, SYM_NEIGHBOR);
  EXPECT_EQ(e->status, SYM_NEIGHBOR);
  // The nodes reached by a and by c do not overlap, so each entry is covered by exactly one chosen
  // MPR.
  n.two_hop_neighbor_table.for_each([](const two_hop_neighbor_entry& t) { EXPECT_EQ(t.covered, 1); });
}

// a is the sole way to both two-hop nodes, so it comes up as a candidate once for each, and both
// choices are traced even though its status is the same after the second.
TEST_F(hello_mpr, RepeatedSoleReacherTracesEachChoice) {
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  link(a, {"10.0.0.8", "10.0.0.9"});
  trace_to_stderr(n);
  n.trace.trace_enabled = 1;
  olsr_calculate_mpr_set(n);
  const std::string t = n.err.take();
  const std::string action = "CHANGE NEIGHBOR STATUS : MPR ";
  size_t first = t.find(action);
  ASSERT_NE(first, std::string::npos) << t;
  // Searching from first + 1 skips the match already found, so this needs a second trace line.
  EXPECT_NE(t.find(action, first + 1), std::string::npos) << t;
  EXPECT_EQ(a->status, MPR_NEIGHBOR);
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

// Neighborhoods far denser than a radio link sees, but reachable with
// forged HELLO sources: the counts must not wrap.
class dense_neighborhood : public hello_mpr {
 protected:
  // Takes the address as a host-order number so that loops can count through addresses; htonl then
  // gives the network order that the tables hold.
  neighbor_entry* add(uint32_t host_order, uint8_t status = SYM_NEIGHBOR) {
    auto* e = new neighbor_entry;
    e->address = htonl(host_order);
    e->status = status;
    e->expiry = {50, 0};
    return olsr_insert_neighbor_table(n, e);
  }
  // Finds or creates the entry, as two_hop does, so that repeated calls with one address add
  // pointers to a single entry.
  two_hop_neighbor_entry* target(uint32_t host_order) {
    if (auto* t = olsr_lookup_two_hop_neighbor_table(n, htonl(host_order))) return t;
    auto* t = new two_hop_neighbor_entry;
    t->address = htonl(host_order);
    return olsr_insert_two_hop_neighbor_table(n, t);
  }
};

TEST_F(dense_neighborhood, MoreThan65535LinkPairsStillCoverEveryTwoHopNeighbor) {
  // One sole reacher of X, then 256 neighbors that all reach the same 256
  // two-hop nodes: 65537 pairs in all.
  olsr_link_two_hop(n, add(0x0a010001), target(0x0a090001));
  for (uint32_t i = 0; i < 256; ++i) {
    neighbor_entry* e = add(0x0a020000 + i);
    for (uint32_t j = 0; j < 256; ++j) olsr_link_two_hop(n, e, target(0x0a030000 + j));
  }
  // 1 + 256 * 256 = 65537 would read as 1 in 16 bits. The single link of the sole reacher would
  // then use up the whole count, and the selection could stop with the other 256 nodes uncovered.
  olsr_calculate_mpr_set(n);
  size_t uncovered = 0;
  // Judges coverage by the status of the neighbors pointing to each entry, independently of the
  // covered field that the selection maintains.
  n.two_hop_neighbor_table.for_each([&](const two_hop_neighbor_entry& t) {
    bool by_mpr = false;
    for (const neighbor_entry* p : t.pointers) by_mpr |= p->status == MPR_NEIGHBOR;
    uncovered += !by_mpr;
  });
  EXPECT_EQ(uncovered, 0u);
}

TEST_F(dense_neighborhood, ATwoHopEntryReachedByMoreThan32767NeighborsOutlivesOneOfThem) {
  // One more than 32768, so that the count is still past the signed 16-bit maximum of 32767 after
  // one neighbor is deleted.
  constexpr uint32_t reachers = 32769;
  std::vector<neighbor_entry*> all;
  for (uint32_t i = 0; i < reachers; ++i) {
    all.push_back(add(0x0b000000 + i, ASYM_NEIGHBOR));
    olsr_link_two_hop(n, all.back(), target(0x0a090009));
  }
  // Removing one neighbor drops one pointer, from 32769 to 32768. In a signed 16-bit count that
  // would read as -32768, and an entry still in use could be taken for unreferenced.
  olsr_delete_neighbor_table(n, all.front());
  two_hop_neighbor_entry* t = olsr_lookup_two_hop_neighbor_table(n, htonl(0x0a090009));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->pointer_count, static_cast<int32_t>(reachers - 1));
}

}  // namespace
}  // namespace kelp
