// Time values, the address hash, the list primitives and the 32-bucket table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/table.hpp"
#include "base/time.hpp"
#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"
#include "fail_allocation.hpp"

namespace kelp {
namespace {

using test::ip;

TEST(time, AddCarriesOneSecond) {
  // The carry cases sit on both sides of the limit: 600000 + 500000 = 1100000 microseconds, which
  // becomes one more second and 100000, while 999999 + 0 stays as it is. The sum must keep
  // microseconds below 1000000.
  struct {
    timeval a, b, sum;
  } cases[] = {
      {{5, 999999}, {0, 1}, {6, 0}},
      {{1, 600000}, {2, 500000}, {4, 100000}},
      {{1, 1}, {2, 2}, {3, 3}},
      {{0, 999999}, {0, 0}, {0, 999999}},
  };
  for (const auto& c : cases) {
    timeval r = time_add(c.a, c.b);
    EXPECT_EQ(r, c.sum) << c.a.tv_sec << "." << c.a.tv_usec << " + " << c.b.tv_sec << "." << c.b.tv_usec;
  }
}

// An entry whose time equals the clock is still alive; it expires one microsecond later. {9,
// 999999} against {10, 500} shows that seconds decide before microseconds, since its microseconds
// alone are the larger.
TEST(time, ExpiredOnlyWhenStrictlyEarlier) {
  timeval now{10, 500};
  EXPECT_FALSE(time_expired(timeval{10, 500}, now));
  EXPECT_TRUE(time_expired(timeval{10, 499}, now));
  EXPECT_TRUE(time_expired(timeval{9, 999999}, now));
  EXPECT_FALSE(time_expired(timeval{10, 501}, now));
  EXPECT_FALSE(time_expired(timeval{11, 0}, now));
}

TEST(time, MillisecondsToTime) {
  // The remainder is scaled to microseconds: 1500 ms gives 1 s and 500 * 1000, and 999 ms gives no
  // whole second at all.
  struct {
    uint32_t ms;
    timeval t;
  } cases[] = {{6000, {6, 0}}, {500000, {500, 0}}, {1500, {1, 500000}}, {0, {0, 0}}, {999, {0, 999000}}};
  for (const auto& c : cases) EXPECT_EQ(ms_to_time(c.ms), c.t) << c.ms;
}

TEST(time, ReadClockSplitsTheReading) {
  sim_yarl sim;
  node n(sim);
  // The clock is set by writing through the returned reference; one call to read_clock then fills
  // both forms, so n.now and n.now_ms describe the same instant.
  sim.now_ms() = 1500;
  read_clock(*n.sys, &n.now, &n.now_ms);
  EXPECT_EQ(n.now_ms, 1500u);
  EXPECT_EQ(n.now, (timeval{1, 500000}));
}

// The hash works on the host-order value, so the last octet lands in the low bits. With 32 buckets
// the mask keeps five bits: 33 is 0x21, which leaves 1, the same bucket as 10.0.0.1.
TEST(address_hash, HostOrderTopBitClearedLowBitsPickTheBucket) {
  EXPECT_EQ(address_hash(ip("10.0.0.1")) & HASHMASK, 1u);
  EXPECT_EQ(address_hash(ip("10.0.0.33")) & HASHMASK, 1u);
  EXPECT_EQ(address_hash(ip("192.168.1.1")), 0xc0a80101u & 0x7fffffffu);
  EXPECT_EQ(address_hash(ip("192.168.1.1")) & HASHMASK, 1u);
}

TEST(lists, InsqueAfterHeadPutsFirstAndRemqueRestoresEmptyHead) {
  list_links head;
  // An empty list is a head linked to itself in both directions. This must be set before the first
  // insertion, because a new element goes between the head and whatever the head's fwd points to.
  head.fwd = head.back = &head;
  list_links a, b;
  insque(&a, &head);
  insque(&b, &head);
  EXPECT_EQ(head.fwd, &b);
  EXPECT_EQ(b.fwd, &a);
  EXPECT_EQ(a.fwd, &head);
  EXPECT_EQ(head.back, &a);
  EXPECT_EQ(a.back, &b);
  // Taking b out first changes a.back from b to the head. That is why both links left in a point
  // to the head at the end.
  remque(&b);
  remque(&a);
  EXPECT_EQ(head.fwd, &head);
  EXPECT_EQ(head.back, &head);
  // The element's own links are left as they were.
  EXPECT_EQ(a.fwd, &head);
  EXPECT_EQ(a.back, &head);
}

struct tagged : hashed_entry {
  int tag = 0;
};

// The table takes ownership of the entry. The returned pointer is what tests later hand to erase,
// and it may be used only until then.
tagged* put(hash_table<tagged>& t, const char* address, int tag) {
  auto e = std::make_unique<tagged>();
  e->address = ip(address);
  e->tag = tag;
  return t.insert(std::move(e));
}

std::vector<int> walk(hash_table<tagged>& t) {
  std::vector<int> tags;
  t.for_each([&](tagged& e) { tags.push_back(e.tag); });
  return tags;
}

TEST(hash_table, WalksBucketsInOrderNewestFirstWithinABucket) {
  hash_table<tagged> t;
  put(t, "10.0.0.2", 1);   // bucket 2
  put(t, "10.0.0.1", 2);   // bucket 1
  put(t, "10.0.0.33", 3);  // bucket 1, in front of 10.0.0.1
  put(t, "10.0.0.31", 4);  // bucket 31
  put(t, "10.0.0.32", 5);  // bucket 0
  EXPECT_EQ(walk(t), (std::vector<int>{5, 3, 2, 1, 4}));
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.lookup(ip("10.0.0.1"))->tag, 2);
  EXPECT_EQ(t.lookup(ip("10.0.0.33"))->tag, 3);
  // 65 & 31 is 1, so this address shares a bucket with two stored entries. The null result shows
  // that lookup compares the full address and not just the bucket.
  EXPECT_EQ(t.lookup(ip("10.0.0.65")), nullptr);
}

TEST(hash_table, LookupReturnsTheFirstMatchOfTheBucketWalk) {
  hash_table<tagged> t;
  tagged* older = put(t, "10.0.0.1", 1);
  put(t, "10.0.0.33", 2);
  tagged* newer = put(t, "10.0.0.1", 3);
  EXPECT_EQ(t.lookup(ip("10.0.0.1")), newer);
  // Erase works on the entry and not on its address, so the older duplicate survives and becomes
  // visible to lookup again.
  t.erase(newer);
  EXPECT_EQ(t.lookup(ip("10.0.0.1")), older);
  t.erase(older);
  EXPECT_EQ(t.lookup(ip("10.0.0.1")), nullptr);
  EXPECT_EQ(t.lookup(ip("10.0.0.33"))->tag, 2);
  EXPECT_EQ(t.size(), 1u);
}

TEST(hash_table, EntryMayEraseItselfDuringTheWalk) {
  hash_table<tagged> t;
  // Forty consecutive addresses fill 32 buckets, so tags 0 to 7 share buckets with 32 to 39. Tags
  // 1 and 33 are both odd and share one, so the walk has to go on correctly after erasing two
  // neighbors in a chain.
  for (int i = 0; i < 40; ++i) put(t, ("10.0.1." + std::to_string(i)).c_str(), i);
  t.for_each([&](tagged& e) {
    if (e.tag % 2) t.erase(&e);
  });
  EXPECT_EQ(t.size(), 20u);
  for (int tag : walk(t)) EXPECT_EQ(tag % 2, 0);
  EXPECT_EQ(t.lookup(ip("10.0.1.3")), nullptr);
  EXPECT_EQ(t.lookup(ip("10.0.1.4"))->tag, 4);
}

TEST(hash_table, MoveAllKeepsOrderAndLookupsAndEmptiesTheSource) {
  hash_table<tagged> from, to;
  put(from, "10.0.0.1", 1);
  put(from, "10.0.0.33", 2);
  put(from, "10.0.0.1", 3);
  put(from, "10.0.0.7", 4);
  std::vector<int> before = walk(from);
  from.move_all_to(to);
  EXPECT_TRUE(from.empty());
  EXPECT_TRUE(walk(from).empty());
  EXPECT_EQ(from.lookup(ip("10.0.0.7")), nullptr);
  // Each source head must point back to itself; a head still pointing at a moved entry would lead
  // a walk of the source into the other table.
  for (int b = 0; b < HASHSIZE; ++b) EXPECT_EQ(from.head(b).fwd, &from.head(b));
  EXPECT_EQ(walk(to), before);
  EXPECT_EQ(to.size(), 4u);
  EXPECT_EQ(to.lookup(ip("10.0.0.1"))->tag, 3);
  // The moved chains are linked to the new heads: both tables stay usable.
  put(from, "10.0.0.1", 5);
  put(to, "10.0.0.65", 6);
  EXPECT_EQ(walk(from), (std::vector<int>{5}));
  EXPECT_EQ(walk(to), (std::vector<int>{6, 3, 2, 1, 4}));
}

// The index grows at the 33rd address; when that allocation fails, the
// entries already there are found as before and the next insert grows it.
TEST(hash_table, IndexThatCannotGrowKeepsEveryEntry) {
  hash_table<tagged> t;
  auto address = [](int i) { return "10.0.2." + std::to_string(i); };
  for (int i = 0; i < 32; ++i) put(t, address(i).c_str(), i);
  // The entry is allocated before the failure is armed, so that the allocation that fails belongs
  // to the table.
  auto extra = std::make_unique<tagged>();
  extra->address = ip("10.0.2.99");
  test::fail_next_allocations(1);
  EXPECT_EQ(t.try_insert(std::move(extra)), nullptr);
  // Without this check the test could not tell a failed index growth from an insert refused for
  // another reason.
  ASSERT_EQ(test::failed_allocations(), 1u);
  EXPECT_EQ(t.size(), 32u);
  int found = 0;
  for (int i = 0; i < 32; ++i) {
    const tagged* e = t.lookup(ip(address(i).c_str()));
    found += e && e->tag == i;
  }
  EXPECT_EQ(found, 32);
  put(t, "10.0.2.99", 99);
  for (int i = 0; i < 32; ++i) EXPECT_NE(t.lookup(ip(address(i).c_str())), nullptr) << i;
  EXPECT_EQ(t.lookup(ip("10.0.2.99"))->tag, 99);
  EXPECT_EQ(t.size(), 33u);
}

}  // namespace
}  // namespace kelp
