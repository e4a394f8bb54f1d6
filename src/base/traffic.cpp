/*
 * Keeps a ring of counter samples and turns the difference between the oldest one and the current
 * counters into per-second rates; without a sample earlier than now, the rates stay zero.
 */
#include "base/traffic.hpp"

namespace kelp {

void sample_traffic(traffic_history& h, const traffic_counters& c, uint64_t now_ms) {
  h.at_ms[h.next] = now_ms;
  h.at[h.next] = c;
  h.next = (h.next + 1) % traffic_history::SAMPLES;
  if (h.count < traffic_history::SAMPLES) ++h.count;
}

traffic_rates traffic_rates_of(const traffic_history& h, const traffic_counters& now, uint64_t now_ms) {
  traffic_rates r;
  if (!h.count) return r;
  // Until the ring is full the oldest sample is in slot 0; after that it is at next, the slot to
  // be overwritten.
  const int oldest = h.count < traffic_history::SAMPLES ? 0 : h.next;
  if (now_ms <= h.at_ms[oldest]) return r;
  const traffic_counters& then = h.at[oldest];
  r.window_ms = now_ms - h.at_ms[oldest];
  const double seconds = static_cast<double>(r.window_ms) / 1000.0;
  auto rate = [seconds](uint64_t a, uint64_t b) { return a >= b ? static_cast<double>(a - b) / seconds : 0; };
  const uint64_t datagrams = now.sent_datagrams - then.sent_datagrams;
  r.sent_datagrams = rate(now.sent_datagrams, then.sent_datagrams);
  r.sent_bytes = rate(now.sent_bytes, then.sent_bytes);
  // 10 datagrams with 1000 bytes over 2 s give 5 and 500 per second, so 500 + 5 * 42 = 710 on the
  // wire.
  r.sent_wire_bytes = r.sent_bytes + r.sent_datagrams * static_cast<double>(WIRE_HEADER_BYTES);
  r.received_datagrams = rate(now.received_datagrams, then.received_datagrams);
  r.received_bytes = rate(now.received_bytes, then.received_bytes);
  if (datagrams)
    r.messages_per_datagram =
        static_cast<double>(now.sent_messages - then.sent_messages) / static_cast<double>(datagrams);
  return r;
}

}  // namespace kelp
