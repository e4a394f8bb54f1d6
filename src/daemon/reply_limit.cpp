#include "daemon/reply_limit.hpp"

#include <new>

#include "daemon/node.hpp"

namespace kelp {

namespace {

constexpr int64_t SENDER_CAPACITY = REPLY_BURST * REPLY_INTERVAL_MS;
constexpr int64_t TOTAL_CAPACITY = REPLY_TOTAL_BYTES_PER_S * 1000;

// Credit grows by one unit per millisecond for a sender (a reply costs
// REPLY_INTERVAL_MS units) and by REPLY_TOTAL_BYTES_PER_S units per
// millisecond for the total (a byte costs 1000).
void refill(token_bucket& b, uint64_t now_ms, int64_t per_ms, int64_t capacity) {
  if (now_ms > b.at_ms) {
    uint64_t elapsed = now_ms - b.at_ms;
    int64_t room = capacity - b.tokens;
    b.tokens = elapsed >= static_cast<uint64_t>(room / per_ms + 1)
                   ? capacity
                   : b.tokens + static_cast<int64_t>(elapsed) * per_ms;
    if (b.tokens > capacity) b.tokens = capacity;
  }
  b.at_ms = now_ms;
}

// Drops the buckets that have refilled completely: they hold nothing a new
// bucket would not.
void forget_full_buckets(reply_limits& l, uint64_t now_ms) {
  for (auto it = l.senders.begin(); it != l.senders.end();) {
    refill(it->second, now_ms, 1, SENDER_CAPACITY);
    if (it->second.tokens >= SENDER_CAPACITY)
      it = l.senders.erase(it);
    else
      ++it;
  }
}

bool refuse(node& n) {
  ++n.drops.reply_limited;
  return false;
}

}  // namespace

bool reply_allowed(node& n, uint32_t address_net, size_t reply_bytes, bool proven) {
  reply_limits& l = n.replies;
  const uint64_t now = n.now_ms;
  if (!l.total_started) {
    l.total = {TOTAL_CAPACITY, now};
    l.total_started = true;
  }
  refill(l.total, now, REPLY_TOTAL_BYTES_PER_S, TOTAL_CAPACITY);
  const int64_t cost = static_cast<int64_t>(reply_bytes) * 1000;
  if (!proven && l.total.tokens < cost) return refuse(n);

  auto it = l.senders.find(address_net);
  if (it == l.senders.end()) {
    if (l.senders.size() >= n.limits.caps.reply_senders) forget_full_buckets(l, now);
    if (at_cap(n, cap_kind::reply_senders, l.senders.size())) return refuse(n);
    try {
      it = l.senders.emplace(address_net, token_bucket{SENDER_CAPACITY, now}).first;
    } catch (const std::bad_alloc&) {
      ++n.drops.out_of_memory;
      return refuse(n);
    }
  }
  token_bucket& b = it->second;
  refill(b, now, 1, SENDER_CAPACITY);
  if (b.tokens < REPLY_INTERVAL_MS) return refuse(n);
  b.tokens -= REPLY_INTERVAL_MS;
  if (!proven) l.total.tokens -= cost;
  return true;
}

}  // namespace kelp
