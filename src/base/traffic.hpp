// Airtime as rates: the traffic counters sampled at every tick, and what
// the node sent and received per second over the last half minute.
#pragma once

#include <cstdint>

#include "base/limits.hpp"

namespace kelp {

// Ethernet, IP and UDP headers, which interface counters add to each
// datagram's payload.
constexpr uint64_t WIRE_HEADER_BYTES = 42;

struct traffic_history {
  static constexpr int SAMPLES = 16;  // fifteen ticks: 30 s
  uint64_t at_ms[SAMPLES] = {};
  traffic_counters at[SAMPLES];
  int next = 0;   // where the next sample goes
  int count = 0;  // samples taken, up to SAMPLES
};

struct traffic_rates {
  uint64_t window_ms = 0;  // from the oldest sample kept to now; 0: no rate yet
  double sent_datagrams = 0, sent_bytes = 0, sent_wire_bytes = 0;
  double received_datagrams = 0, received_bytes = 0;
  double messages_per_datagram = 0;  // of those sent in the window
};

void sample_traffic(traffic_history& h, const traffic_counters& c, uint64_t now_ms);
// Rates from the oldest sample kept to the counters as they are now.
traffic_rates traffic_rates_of(const traffic_history& h, const traffic_counters& now, uint64_t now_ms);

}  // namespace kelp
