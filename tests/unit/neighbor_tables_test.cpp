// The neighbor, two-hop neighbor and MPR selector tables: ageing, the links
// between neighbors and two-hop entries, and the table prints.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/node.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"
#include "trace/trace.hpp"
#include "wire/packet.hpp"

namespace kelp {
namespace {

using test::ip;

// Drives the neighbor, two-hop and MPR selector tables of one node and checks the entries, links,
// flags and printed text that result. Tests build a small graph with add_neighbor, add_two_hop and
// link, move the clock by writing n.now, run a timeout or delete, then read the graph back through
// links_of and pointers_of. The clock starts at 100 s, and expected expiries are counted from
// there. A link is recorded on both sides, in the neighbor's links and the two-hop entry's
// pointers, so removals are checked from both ends. The last test needs no node and compares the
// link index with a std::unordered_map.
class neighbor_tables : public test::table_test {
 protected:
  neighbor_tables() : table_test("kelp_nbt_") {}

  // The entry is handed to the table, and tests use the returned pointer until a delete or timeout
  // removes the entry. The default expiry of 200 lies 100 s past the starting clock, so an entry
  // ages out only where a test passes an earlier time.
  neighbor_entry* add_neighbor(const char* a, uint8_t status, timeval expiry = {200, 0}) {
    auto* e = new neighbor_entry;
    e->address = ip(a);
    e->status = status;
    e->expiry = expiry;
    return olsr_insert_neighbor_table(n, e);
  }
  // Inserts the entry with no neighbor pointing to it yet; later link calls fill in pointers and
  // pointer_count.
  two_hop_neighbor_entry* add_two_hop(const char* a) {
    auto* t = new two_hop_neighbor_entry;
    t->address = ip(a);
    return olsr_insert_two_hop_neighbor_table(n, t);
  }
  // Links at the current time, so the link expires at now + 6 s.
  void link(neighbor_entry* e, two_hop_neighbor_entry* t) { olsr_link_two_hop(n, e, t); }

  // Gives addresses in list order, which is newest link first until a timeout pass rebuilds the
  // list in reverse. It reads through l.entry, so the two-hop entries must still exist.
  static std::vector<std::string> links_of(const neighbor_entry* e) {
    std::vector<std::string> v;
    for (const auto& l : e->links) v.push_back(address_text(l.entry->address).s);
    return v;
  }
  // Also in list order, the latest linked neighbor first. Two neighbors with the same address look
  // alike in this text.
  static std::vector<std::string> pointers_of(const two_hop_neighbor_entry* t) {
    std::vector<std::string> v;
    for (const auto* p : t->pointers) v.push_back(address_text(p->address).s);
    return v;
  }
  // A raised flag stays up between passes, so a test lowers both first to see what the next pass
  // does by itself.
  void clear_flags() { n.neighborhood_changed = n.topology_changed = false; }
};

using strings = std::vector<std::string>;

// Losing a symmetric neighbor takes two passes: the first changes its status and leaves the old
// expiry in place, so the next one finds it still expired, now as LOST_NEIGHBOR, and deletes it.
TEST_F(neighbor_tables, SymmetricNeighborIsLostThenDeletedOverTwoPasses) {
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR, {106, 0});
  neighbor_entry* b = add_neighbor("10.0.0.3", SYM_NEIGHBOR, {120, 0});
  two_hop_neighbor_entry* only_a = add_two_hop("10.0.0.8");
  two_hop_neighbor_entry* shared = add_two_hop("10.0.0.9");
  link(a, only_a);
  link(a, shared);
  // The clock jumps ahead just to date b's link and goes back to 107 for the first pass. Links
  // made at 100 end at 106, this one at 116, so it outlasts both passes.
  n.now = {110, 0};
  link(b, shared);  // lives until 116

  // First pass: a is expired and so are its links (106), yet a keeps them.
  n.now = {107, 0};
  olsr_timeout_neighbor_table(n);
  EXPECT_EQ(a->status, LOST_NEIGHBOR);
  EXPECT_EQ(a->expiry, (timeval{106, 0}));
  EXPECT_FALSE(n.neighborhood_changed);
  EXPECT_FALSE(n.topology_changed);
  // The unchanged order shows that the pass left these links alone: a walk over them would have
  // dropped both, since 106 is before 107.
  EXPECT_EQ(links_of(a), (strings{"10.0.0.9", "10.0.0.8"}));
  EXPECT_EQ(shared->pointer_count, 2);

  // Second pass: deleted, flags raised, the orphan goes, the shared one stays.
  n.now = {109, 0};
  // The expiry of a is still 106, while b holds until 120 and its link until 116.
  olsr_timeout_neighbor_table(n);
  EXPECT_EQ(olsr_lookup_neighbor_table(n, ip("10.0.0.2")), nullptr);
  EXPECT_TRUE(n.neighborhood_changed);
  EXPECT_TRUE(n.topology_changed);
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.8")), nullptr);
  ASSERT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.9")), shared);
  EXPECT_EQ(shared->pointer_count, 1);
  EXPECT_EQ(pointers_of(shared), (strings{"10.0.0.3"}));
  EXPECT_EQ(links_of(b), (strings{"10.0.0.9"}));
  EXPECT_EQ(n.two_hop_neighbor_table.size(), 1u);
}

// Each row runs one pass at 100 s over a single entry. Expired ASYM and LOST entries are deleted
// with the flags raised; expired SYM and MPR entries turn LOST with no flag yet. An expiry of
// 99.999999 is one microsecond too old.
TEST_F(neighbor_tables, ExpiryOfEachStatus) {
  struct {
    uint8_t status;
    timeval expiry;
    bool kept;
    uint8_t after;
    bool flags;
  } cases[] = {
      {ASYM_NEIGHBOR, {99, 999999}, false, 0, true},
      {LOST_NEIGHBOR, {99, 999999}, false, 0, true},
      {SYM_NEIGHBOR, {99, 999999}, true, LOST_NEIGHBOR, false},
      {MPR_NEIGHBOR, {99, 999999}, true, LOST_NEIGHBOR, false},
      // An expiry equal to now, to the microsecond, survives the pass.
      {ASYM_NEIGHBOR, {100, 0}, true, ASYM_NEIGHBOR, false},
      {SYM_NEIGHBOR, {100, 0}, true, SYM_NEIGHBOR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "status " << int(c.status) << " expiry " << c.expiry.tv_sec);
    clear_flags();
    add_neighbor("10.0.0.5", c.status, c.expiry);
    olsr_timeout_neighbor_table(n);
    neighbor_entry* e = olsr_lookup_neighbor_table(n, ip("10.0.0.5"));
    ASSERT_EQ(e != nullptr, c.kept);
    if (e) {
      EXPECT_EQ(e->status, c.after);
    }
    EXPECT_EQ(n.neighborhood_changed, c.flags);
    EXPECT_EQ(n.topology_changed, c.flags);
    // A kept entry must go before the next row reuses its address. Left behind, the LOST entry of
    // the third row would be deleted during the fourth row's pass and raise flags that row expects
    // to be down.
    if (e) olsr_delete_neighbor_table(n, e);
  }
}

// The neighbor itself is live until 200, so the changes here come from its links alone. The
// expired link sits in the middle of the list, with live ones on both sides.
TEST_F(neighbor_tables, OneExpiredLinkAmongThreeLiveOnes) {
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  link(a, add_two_hop("10.0.0.11"));
  n.now = {90, 0};
  link(a, add_two_hop("10.0.0.12"));  // expires at 96
  n.now = {100, 0};
  link(a, add_two_hop("10.0.0.13"));
  link(a, add_two_hop("10.0.0.14"));
  ASSERT_EQ(links_of(a), (strings{"10.0.0.14", "10.0.0.13", "10.0.0.12", "10.0.0.11"}));

  olsr_timeout_neighbor_table(n);
  // Walking 14, 13, 12, 11 and putting each survivor at the front of the new list gives 11, 13,
  // 14, with 12 dropped.
  EXPECT_EQ(links_of(a), (strings{"10.0.0.11", "10.0.0.13", "10.0.0.14"}));
  EXPECT_TRUE(n.neighborhood_changed);
  EXPECT_TRUE(n.topology_changed);
  // The expired link was the one pointer to this entry, so the entry goes with it.
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.12")), nullptr);

  // Nothing expired: the survivors are re-linked again, no flag.
  clear_flags();
  // Relinking reverses the list again even when no link expires, so the order after a pass depends
  // on how many passes have run.
  olsr_timeout_neighbor_table(n);
  EXPECT_EQ(links_of(a), (strings{"10.0.0.14", "10.0.0.13", "10.0.0.11"}));
  EXPECT_FALSE(n.neighborhood_changed);
}

// Two-hop entry x is reached by a alone and y by both, so deleting a removes x and takes y from
// two pointers to one. Deleting b then removes y as well.
TEST_F(neighbor_tables, DeletingNeighborReleasesLinksAndOrphans) {
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor_entry* b = add_neighbor("10.0.0.3", SYM_NEIGHBOR);
  two_hop_neighbor_entry* x = add_two_hop("10.0.0.8");
  two_hop_neighbor_entry* y = add_two_hop("10.0.0.9");
  link(b, y);
  link(a, x);
  link(a, y);
  ASSERT_EQ(pointers_of(y), (strings{"10.0.0.2", "10.0.0.3"}));

  olsr_delete_neighbor_table(n, a);
  EXPECT_FALSE(n.neighborhood_changed);  // callers raise the flags
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.8")), nullptr);
  EXPECT_EQ(y->pointer_count, 1);
  EXPECT_EQ(pointers_of(y), (strings{"10.0.0.3"}));

  olsr_delete_neighbor_table(n, b);
  EXPECT_TRUE(n.neighbor_table.empty());
  EXPECT_TRUE(n.two_hop_neighbor_table.empty());
}

TEST_F(neighbor_tables, DuplicateNeighborEntriesKeepTheirOwnPointers) {
  // Two entries of one address (a fixed neighbor listed twice) each linked
  // to the same two-hop entry: releasing one must not strip the other.
  neighbor_entry* older = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor_entry* newer = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  two_hop_neighbor_entry* x = add_two_hop("10.0.0.8");
  link(older, x);
  link(newer, x);
  olsr_delete_neighbor_table(n, newer);
  ASSERT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.8")), x);
  EXPECT_EQ(x->pointer_count, 1);
  // Compares the pointers themselves, because the two neighbors share an address and pointers_of
  // would print the same text for either.
  EXPECT_EQ(x->pointers, std::forward_list<neighbor_entry*>{older});
  olsr_delete_neighbor_table(n, older);
  EXPECT_TRUE(n.two_hop_neighbor_table.empty());
}

// The links to x sit in a different place in each list: at the head for a, which linked y first,
// as the sole link for b, and at the tail for c, which linked y last. Deleting x must unhook all
// three and leave the links to y whole.
TEST_F(neighbor_tables, DeletingTwoHopEntryReachedByThreeNeighbors) {
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor_entry* b = add_neighbor("10.0.0.3", ASYM_NEIGHBOR);
  neighbor_entry* c = add_neighbor("10.0.0.4", SYM_NEIGHBOR);
  two_hop_neighbor_entry* x = add_two_hop("10.0.0.8");
  two_hop_neighbor_entry* y = add_two_hop("10.0.0.9");
  link(a, y);
  for (neighbor_entry* e : {a, b, c}) link(e, x);
  link(c, y);
  ASSERT_EQ(x->pointer_count, 3);

  olsr_delete_two_hop_neighbor_table(n, x);
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.8")), nullptr);
  EXPECT_EQ(olsr_lookup_two_hop_link(a, ip("10.0.0.8")), nullptr);
  EXPECT_EQ(links_of(a), (strings{"10.0.0.9"}));
  EXPECT_TRUE(b->links.empty());
  EXPECT_EQ(links_of(c), (strings{"10.0.0.9"}));
  EXPECT_EQ(y->pointer_count, 2);
  // Looks the link up by address as well as by walking the list, since both must still lead to y
  // after the neighboring cell is gone.
  EXPECT_EQ(olsr_lookup_two_hop_link(c, ip("10.0.0.9"))->entry, y);
}

// Removal here goes by address, so both copies of b are dropped in one call. The survivors a and c
// come out as c, a because each is put at the front of the rebuilt list.
TEST_F(neighbor_tables, RemoveNeighborPointersKeepsOthersReversed) {
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor_entry* b = add_neighbor("10.0.0.3", SYM_NEIGHBOR);
  neighbor_entry* c = add_neighbor("10.0.0.4", SYM_NEIGHBOR);
  auto* t = new two_hop_neighbor_entry;
  t->address = ip("10.0.0.8");
  t->pointers = {a, b, c, b};
  t->pointer_count = 4;
  olsr_remove_neighbor_pointers(t, ip("10.0.0.3"));
  EXPECT_EQ(pointers_of(t), (strings{"10.0.0.4", "10.0.0.2"}));
  EXPECT_EQ(t->pointer_count, 4);  // the caller's to adjust
  // This entry never entered the table, so the test owns it and frees it.
  delete t;
}

// Addresses 32 apart, such as .1 and .33, fall in the same bucket, so a lookup has to compare the
// whole address. Within a bucket the newest entry comes first, which is why first(1) gives .33 and
// next gives .1.
TEST_F(neighbor_tables, SharedBucketLookupAndWalkOrder) {
  neighbor_entry* first = add_neighbor("10.0.0.1", SYM_NEIGHBOR);
  neighbor_entry* later = add_neighbor("10.0.0.33", ASYM_NEIGHBOR);
  EXPECT_EQ(first->hash & HASHMASK, later->hash & HASHMASK);
  EXPECT_EQ(olsr_lookup_neighbor_table(n, ip("10.0.0.1")), first);
  EXPECT_EQ(olsr_lookup_neighbor_table(n, ip("10.0.0.33")), later);
  EXPECT_EQ(olsr_lookup_neighbor_table(n, ip("10.0.0.65")), nullptr);
  EXPECT_EQ(n.neighbor_table.first(1), later);
  EXPECT_EQ(n.neighbor_table.next(later), first);

  // These two differ in the third byte alone, so a lookup matching just the last byte would
  // confuse them.
  two_hop_neighbor_entry* t1 = add_two_hop("10.0.1.7");
  two_hop_neighbor_entry* t2 = add_two_hop("10.0.2.7");
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.1.7")), t1);
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.2.7")), t2);
}

TEST_F(neighbor_tables, NeighborTablePrint) {
  olsr_print_neighbor_table(n);
  EXPECT_EQ(n.out.take(), "");

  neighbor_entry* a = add_neighbor("10.0.0.2", MPR_NEIGHBOR);
  add_neighbor("10.0.0.34", ASYM_NEIGHBOR);
  link(a, add_two_hop("10.0.0.8"));
  link(a, add_two_hop("10.0.0.9"));
  olsr_print_neighbor_table(n);
  EXPECT_EQ(n.out.take(),
            "ADDRESS        STATUS\n"
            "------------------------- \n"
            "10.0.0.34                 1                 \n"
            "TWO HOP NEIGHBORS ADDRESS\n"
            "------------------------- \n"
            "------------------------- \n"
            "ADDRESS        STATUS\n"
            "------------------------- \n"
            "10.0.0.2                 3                 \n"
            "TWO HOP NEIGHBORS ADDRESS\n"
            "------------------------- \n"
            "10.0.0.9 \n"
            "10.0.0.8 \n"
            "------------------------- \n");
}

// The heading is printed even for an empty table. Then .40 comes before .8, being the newer entry
// of the same bucket, and the neighbors under POINTED BY run from the latest linked to the oldest.
TEST_F(neighbor_tables, TwoHopTablePrint) {
  olsr_print_two_hop_neighbor_table(n);
  EXPECT_EQ(n.out.take(), "THE TWO HOP NEIGHBORS\n");

  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  neighbor_entry* b = add_neighbor("10.0.0.3", SYM_NEIGHBOR);
  two_hop_neighbor_entry* x = add_two_hop("10.0.0.8");
  link(a, x);
  link(b, x);
  link(b, add_two_hop("10.0.0.40"));
  // The expected text holds the heading once although it has been printed twice, because take
  // empties the captured output.
  olsr_print_two_hop_neighbor_table(n);
  EXPECT_EQ(n.out.take(),
            "THE TWO HOP NEIGHBORS\n"
            "ADDRESS TWO HOP NEIGHBORS\n"
            "10.0.0.40 \n"
            "---------------------\n"
            "POINTED BY\n"
            "10.0.0.3 \n"
            "---------------------\n"
            "ADDRESS TWO HOP NEIGHBORS\n"
            "10.0.0.8 \n"
            "---------------------\n"
            "POINTED BY\n"
            "10.0.0.3 \n"
            "10.0.0.2 \n"
            "---------------------\n");
}

// Microseconds are printed without leading zeros, so 5000 at 100.005 s appears as 5000 and not
// 005000. An ASYM entry is used because it is deleted in the first pass.
TEST_F(neighbor_tables, AgeingDebugLines) {
  n.debug_level = 1;
  add_neighbor("10.0.0.2", ASYM_NEIGHBOR, {99, 250000});
  n.now = {100, 5000};
  olsr_timeout_neighbor_table(n);
  EXPECT_EQ(n.out.take(), "timeout: 99   250000\n now: 100   5000\n deleting neighbor entry\n");
}

TEST_F(neighbor_tables, TraceEventsForAddAndDelete) {
  trace_to_stderr(n);
  n.trace.trace_enabled = 1;
  neighbor_entry* a = add_neighbor("10.0.0.2", SYM_NEIGHBOR);
  olsr_delete_neighbor_table(n, a);
  const std::string t = n.err.take();
  size_t add = t.find("ADD NEIGHBOR");
  size_t del = t.find("DELETE NEIGHBOR");
  ASSERT_NE(add, std::string::npos) << t;
  ASSERT_NE(del, std::string::npos) << t;
  EXPECT_LT(add, del);
  // The search starts at the ADD event, so an address printed before it would not count.
  EXPECT_NE(t.find("10.0.0.2", add), std::string::npos);

  // Output still goes to stderr here; clearing trace_enabled alone must be enough to silence the
  // add.
  n.trace.trace_enabled = 0;
  add_neighbor("10.0.0.3", SYM_NEIGHBOR);
  EXPECT_EQ(n.err.take(), "");
}

// MPR selector table.

hello_message selector_hello(const char* from, uint16_t mprseq) {
  hello_message h;
  h.hello_source = ip(from);
  h.hello_mprseq = mprseq;
  return h;
}

// A new selector raises mssn and tc_changed, while a HELLO from a known one only moves its expiry
// to now + 6 s and stores the sequence number. An equal number counts as fresh: 7 again at
// 102.000500 gives 108.000500.
TEST_F(neighbor_tables, SelectorCreatedThenRefreshed) {
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.2", 7));
  mpr_selector_entry* e = olsr_lookup_mpr_selector_table(n, ip("10.0.0.2"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->last_mpr_seq, 7);
  EXPECT_EQ(e->expiry, (timeval{106, 0}));
  EXPECT_EQ(n.mssn, 1);
  EXPECT_EQ(n.tc_changed, 1);

  n.tc_changed = 0;
  n.now = {102, 500};
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.2", 7));
  EXPECT_EQ(e->expiry, (timeval{108, 500}));
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.2", 9));
  EXPECT_EQ(e->last_mpr_seq, 9);
  EXPECT_EQ(n.mssn, 1);
  EXPECT_EQ(n.tc_changed, 0);

  // Older than the last accepted: nothing changes, not even the expiry.
  n.now = {104, 0};
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.2", 8));
  EXPECT_EQ(e->last_mpr_seq, 9);
  EXPECT_EQ(e->expiry, (timeval{108, 500}));
  EXPECT_EQ(n.mpr_selector_table.size(), 1u);
}

// The selector's mpr_seq wraps and is still taken; a late HELLO a few steps
// behind is not; one far behind (a restarted neighbor, or the real one after
// a forged far-ahead number) is.
TEST_F(neighbor_tables, SelectorSequenceComparesWithWrapAround) {
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.2", 65535));
  mpr_selector_entry* e = olsr_lookup_mpr_selector_table(n, ip("10.0.0.2"));
  struct row {
    uint16_t mprseq;
    uint16_t kept;
  };
  int second = 101;
  // Each number is compared with the last one kept, modulo 65536. After 65535, 0 and 1 are one
  // step ahead each; 65530 is 7 behind 1 and refused; 40000 is 25537 behind 1, far enough to be
  // taken; 7 is then 25543 ahead of 40000.
  for (const row& r : {row{0, 0}, row{1, 1}, row{65530, 1}, row{40000, 40000}, row{7, 7}}) {
    // The clock moves a second for each row, so an expiry of now + 6 can only come from this row's
    // HELLO and not from an earlier one.
    n.now = {second++, 0};
    olsr_update_mpr_selector_table(n, selector_hello("10.0.0.2", r.mprseq));
    EXPECT_EQ(e->last_mpr_seq, r.kept) << r.mprseq;
    EXPECT_EQ(e->expiry.tv_sec == n.now.tv_sec + 6, r.kept == r.mprseq) << "refreshed only when taken";
  }
  EXPECT_EQ(n.mssn, 1);
}

// Three new selectors take mssn from 65535 through 0 and 1 to 2. The refresh at 104 keeps .5 until
// 110, so at 107 the other two expire, and each removal adds one, giving 4. Those two share a
// bucket, so one walk removes neighbors in the same chain.
TEST_F(neighbor_tables, SelectorsExpiringTogetherAndMssnWrap) {
  n.mssn = 65535;
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.2", 1));
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.34", 1));
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.5", 1));
  EXPECT_EQ(n.mssn, 2);
  n.now = {104, 0};
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.5", 1));
  n.now = {107, 0};
  olsr_timeout_mpr_selector_table(n);
  EXPECT_EQ(n.mssn, 4);
  EXPECT_EQ(n.mpr_selector_table.size(), 1u);
  EXPECT_NE(olsr_lookup_mpr_selector_table(n, ip("10.0.0.5")), nullptr);

  // A direct insert and the freeing of the whole table both leave mssn at 4; creating a selector
  // through an update and expiring one are what move it.
  olsr_insert_mpr_selector_table(n, new mpr_selector_entry{});
  olsr_free_mpr_selector_table(n);
  EXPECT_TRUE(n.mpr_selector_table.empty());
  EXPECT_EQ(n.mssn, 4);
}

// Rows follow the buckets, not the order of arrival: .1 was added last but has the lowest bucket,
// and .34 precedes .2 as the newer entry of theirs.
TEST_F(neighbor_tables, SelectorTablePrint) {
  olsr_print_mpr_selector_table(n);
  EXPECT_EQ(n.out.take(), "MPR SELECTOR TABLE\n");
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.2", 1));
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.34", 1));
  olsr_update_mpr_selector_table(n, selector_hello("10.0.0.1", 1));
  olsr_print_mpr_selector_table(n);
  EXPECT_EQ(n.out.take(),
            "MPR SELECTOR TABLE\n"
            "10.0.0.1            \n"
            "10.0.0.34            \n"
            "10.0.0.2            \n");
}

// The index of a neighbor's link cells answers as the map it replaced:
// the newest cell of an address is found, a cell that is not the indexed
// one does not unindex its address, and address 0 is an address like any.
TEST(two_hop_link_index, AnswersAsAMapOfAddressToNewestCell) {
  // The fixed seed makes each run take the same steps, so a step number printed on failure can be
  // reached again.
  std::mt19937 rng(3);
  std::vector<two_hop_link> cells(64);
  for (int round = 0; round < 4; ++round) {
    two_hop_link_index index;
    std::unordered_map<uint32_t, two_hop_link*> map;
    for (int step = 0; step < 5000; ++step) {
      const uint32_t address = rng() % 200;
      // With 64 cells for 200 addresses, one cell often stands under several addresses at once, so
      // erasing it for one address must leave the others alone.
      two_hop_link* cell = &cells[rng() % cells.size()];
      if (rng() % 3) {
        index.set(address, cell);
        map[address] = cell;
      } else {
        // As often the indexed cell as another one.
        if (rng() % 2 && map.count(address)) cell = map[address];
        index.erase(address, cell);
        if (auto it = map.find(address); it != map.end() && it->second == cell) map.erase(it);
      }
      ASSERT_EQ(index.size(), map.size()) << step;
      // Addresses 200 to 209 are never set, so some probes must miss however full the index is.
      const uint32_t probe = rng() % 210;
      auto it = map.find(probe);
      ASSERT_EQ(index.find(probe), it == map.end() ? nullptr : it->second) << step;
    }
    for (auto& [address, cell] : map) EXPECT_EQ(index.find(address), cell);
  }
}

}  // namespace
}  // namespace kelp
