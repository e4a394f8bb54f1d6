// Neighbor sensing and MPR selection between simulated nodes.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/sim_world.hpp"
#include "wire/format.hpp"

namespace kelp::test {
namespace {

TEST(sim_neighborhood, TwoNodesInRangeBecomeSymmetricWithinTwoHelloRounds) {
  sim_world w(2);
  w.link(0, 1);
  ASSERT_TRUE(w.start());
  // Both have started; two ticks of each are enough whatever their phases.
  w.run_for(2 * 2000 + 10);
  EXPECT_EQ(w.status_of(0, 1), SYM_NEIGHBOR);
  EXPECT_EQ(w.status_of(1, 0), SYM_NEIGHBOR);
  EXPECT_EQ(w.route_errors(true), "");
}

TEST(sim_neighborhood, OneWayLinkStaysAsymmetricOnTheHearingSide) {
  sim_world w(2);
  w.one_way(0, 1);  // 1 hears 0, 0 never hears 1
  ASSERT_TRUE(w.start());
  w.run_for(20000);
  EXPECT_EQ(w.status_of(1, 0), ASYM_NEIGHBOR);
  EXPECT_EQ(w.status_of(0, 1), 0);
  EXPECT_TRUE(w.table_routes(1).empty());
  EXPECT_TRUE(w.kernel_routes(1).empty());
}

TEST(sim_neighborhood, LinkTurnedOneWayIsDemotedOnBothSides) {
  sim_world w(2);
  w.link(0, 1);
  ASSERT_TRUE(w.start());
  w.run_for(6000);
  ASSERT_EQ(w.status_of(1, 0), SYM_NEIGHBOR);
  w.one_way(0, 1);  // 1 still hears 0; 0 hears 1 no more
  w.run_for(20000);
  // 0 lost 1 and says so; 1 then falls back to hearing 0 one way only.
  EXPECT_EQ(w.status_of(0, 1), 0);
  EXPECT_EQ(w.status_of(1, 0), ASYM_NEIGHBOR);
  EXPECT_EQ(w.route_errors(), "");
  EXPECT_TRUE(w.kernel_routes(0).empty());
  EXPECT_TRUE(w.kernel_routes(1).empty());
}

TEST(sim_neighborhood, MiddleOfAChainIsTheMprOfBothEnds) {
  sim_world w(3);
  w.apply(chain(3));
  ASSERT_TRUE(w.start());
  w.run_for(10000);
  EXPECT_EQ(w.status_of(0, 1), MPR_NEIGHBOR);
  EXPECT_EQ(w.status_of(2, 1), MPR_NEIGHBOR);
  EXPECT_EQ(w.status_of(1, 0), SYM_NEIGHBOR);  // the ends reach nobody else
  EXPECT_EQ(w.status_of(1, 2), SYM_NEIGHBOR);
  EXPECT_EQ(w.status_of(0, 2), 0);
  EXPECT_TRUE(w.is_mpr_selector(1, 0));
  EXPECT_TRUE(w.is_mpr_selector(1, 2));
  EXPECT_FALSE(w.is_mpr_selector(0, 1));
  EXPECT_FALSE(w.is_mpr_selector(2, 1));
  // The ends keep choosing it, so the selection never lapses.
  w.run_for(20000);
  EXPECT_TRUE(w.is_mpr_selector(1, 0));
  EXPECT_TRUE(w.is_mpr_selector(1, 2));
}

// The link type under which the last HELLO in `sent` from index `from` on
// lists an address, 0 when none lists it.
uint8_t listed_as(const std::vector<sim_datagram>& sent, size_t from, uint32_t address) {
  uint8_t type = 0;
  for (size_t k = from; k < sent.size(); ++k)
    for (const wire_message& m : messages_of(sent[k]))
      if (m.type == HELLO_MSG) {
        type = 0;
        for (auto [t, a] : hello_links(m))
          if (a == address) type = t;
      }
  return type;
}

TEST(sim_neighborhood, SilentNeighborIsAdvertisedLostThenDeleted) {
  sim_world w(2);
  w.link(0, 1);
  ASSERT_TRUE(w.start());
  w.run_for(6000);
  ASSERT_EQ(w.status_of(0, 1), SYM_NEIGHBOR);
  w.silence(1);

  // Tick by tick: the tick that finds the entry expired marks it lost and
  // its HELLO says so; the next tick deletes it.
  node& a = w.n(0);
  bool seen_lost = false;
  for (int tick = 0; tick < 8; ++tick) {
    size_t before = w.sys(0).sent.size();
    w.run_until(a.next_tick);
    uint8_t status = w.status_of(0, 1);
    uint8_t listed = listed_as(w.sys(0).sent, before, w.address(1));
    if (!seen_lost && status == LOST_NEIGHBOR) {
      seen_lost = true;
      EXPECT_EQ(listed, LOST_NEIGHBOR) << "tick " << tick;
      continue;
    }
    if (seen_lost) {
      EXPECT_EQ(status, 0) << "deleted at the tick after";
      EXPECT_EQ(listed, 0);
      break;
    }
    EXPECT_EQ(status, SYM_NEIGHBOR) << "tick " << tick;
    EXPECT_EQ(listed, SYM_NEIGHBOR) << "tick " << tick;
  }
  EXPECT_TRUE(seen_lost);
  EXPECT_EQ(w.status_of(0, 1), 0);
  EXPECT_TRUE(w.kernel_routes(0).empty());
}

TEST(sim_neighborhood, QuietNodeSendsOnlyItsStartUpHello) {
  sim_world w(3);
  w.apply(chain(3));
  w.at(1).options = {"-q"};
  ASSERT_TRUE(w.start());
  w.run_for(30000);
  const auto& sent = w.sys(1).sent;
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(count_messages(sent, HELLO_MSG), 1u);
  EXPECT_EQ(count_messages(sent, TC_MSG), 0u);
  // It still listens: the others' HELLOs keep their entries in its table.
  EXPECT_NE(w.status_of(1, 0), 0);
  EXPECT_NE(w.status_of(1, 2), 0);
  // The others keep sending.
  EXPECT_GE(count_messages(w.sys(0).sent, HELLO_MSG), 14u);
}

}  // namespace
}  // namespace kelp::test
