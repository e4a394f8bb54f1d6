// Limits on replies to HELLO REQUEST and ROUTE REQUEST from hosts other than
// this one and the -c hosts. A request's source address is not proven, so
// without them a forged source turns the node into a reflector: an 8-byte
// ROUTE REQUEST brings back 12 bytes per route. A token bucket per
// requesting address and one for all of them together bound what a forged
// source gets to a few replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace kelp {

struct node;

// Per address: a burst of 4 replies, then one per second. All together:
// 64 kB of replies per second, with a burst of as much.
constexpr int64_t REPLY_BURST = 4;
constexpr int64_t REPLY_INTERVAL_MS = 1000;
constexpr int64_t REPLY_TOTAL_BYTES_PER_S = 64 * 1024;

struct token_bucket {
  int64_t tokens = 0;  // in thousandths (per address: milliseconds of credit)
  uint64_t at_ms = 0;  // last refill
};

struct reply_limits {
  std::unordered_map<uint32_t, token_bucket> senders;
  token_bucket total;
  bool total_started = false;
};

// True when a reply of about reply_bytes may go to this address now; takes
// the tokens. Refused replies are counted in the node's drop counters.
// A proven address (it echoed its reply cookie) is not held to the total
// budget: what it gets, it asked for.
bool reply_allowed(node& n, uint32_t address_net, size_t reply_bytes, bool proven = false);

}  // namespace kelp
