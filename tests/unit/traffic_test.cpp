// Traffic rates from the counters sampled at each tick.
#include "base/traffic.hpp"

#include <gtest/gtest.h>

namespace kelp {
namespace {

// 5 datagrams a second of 50 bytes, 3 messages each; twice that received.
traffic_counters at(uint64_t ms) {
  traffic_counters c;
  c.sent_datagrams = ms / 200;
  c.sent_bytes = 50 * c.sent_datagrams;
  c.sent_messages = 3 * c.sent_datagrams;
  c.received_datagrams = 2 * c.sent_datagrams;
  c.received_bytes = 2 * c.sent_bytes;
  return c;
}

TEST(traffic, RatesOverTheSamplesKept) {
  struct rate_case {
    int ticks;           // samples taken, every 2 s from 0
    uint64_t window_ms;  // from the oldest kept to the last
  };
  for (const rate_case& c : {rate_case{2, 2000}, rate_case{16, 30000}, rate_case{40, 30000}}) {
    SCOPED_TRACE(c.ticks);
    traffic_history h;
    uint64_t now = 0;
    for (int k = 0; k < c.ticks; ++k) {
      now = 2000u * static_cast<uint64_t>(k);
      sample_traffic(h, at(now), now);
    }
    traffic_rates r = traffic_rates_of(h, at(now), now);
    EXPECT_EQ(r.window_ms, c.window_ms);
    EXPECT_DOUBLE_EQ(r.sent_datagrams, 5);
    EXPECT_DOUBLE_EQ(r.sent_bytes, 250);
    EXPECT_DOUBLE_EQ(r.sent_wire_bytes, 250 + 5 * 42);
    EXPECT_DOUBLE_EQ(r.messages_per_datagram, 3);
    EXPECT_DOUBLE_EQ(r.received_datagrams, 10);
    EXPECT_DOUBLE_EQ(r.received_bytes, 500);
  }
}

TEST(traffic, NoRateBeforeTimeHasPassedOrWithNothingSent) {
  traffic_history h;
  EXPECT_EQ(traffic_rates_of(h, at(0), 0).window_ms, 0u);
  sample_traffic(h, at(0), 5000);
  EXPECT_EQ(traffic_rates_of(h, at(0), 5000).window_ms, 0u);
  traffic_rates r = traffic_rates_of(h, at(0), 7000);  // time passed, nothing sent
  EXPECT_EQ(r.window_ms, 2000u);
  EXPECT_EQ(r.sent_datagrams, 0);
  EXPECT_EQ(r.messages_per_datagram, 0);
}

}  // namespace
}  // namespace kelp
