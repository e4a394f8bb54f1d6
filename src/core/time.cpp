/*
 * Keeps the node's clock and converts addresses to and from text. One reading fills both now_ms
 * and now, so the two agree, and expiry tests against the node are only as fresh as the last
 * read_clock. All address text comes from one formatter, writing to a shared or a private buffer.
 */
#include "core/time.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/node.hpp"

namespace kelp {

timeval ms_reading_to_time(uint64_t ms) {
  timeval t;
  t.tv_sec = static_cast<int32_t>(ms / 1000);
  t.tv_usec = static_cast<int32_t>((ms % 1000) * 1000);
  return t;
}

void read_clock(node& n) {
  n.now_ms = n.sys->get_curr_time();
  n.now = ms_reading_to_time(n.now_ms);
}

timeval time_add(const timeval& a, const timeval& b) {
  timeval r;
  r.tv_sec = a.tv_sec + b.tv_sec;
  r.tv_usec = a.tv_usec + b.tv_usec;
  // One carry is enough: two normalised parts sum to at most 1999998, so 0.7 s + 0.6 s becomes 1 s
  // and 300000 us.
  if (r.tv_usec > 999999) {
    r.tv_sec += 1;
    r.tv_usec -= 1000000;
  }
  return r;
}

bool time_expired(const timeval& t, const timeval& now) {
  return t.tv_sec < now.tv_sec || (t.tv_sec == now.tv_sec && t.tv_usec < now.tv_usec);
}

bool time_expired(const node& n, const timeval& t) { return time_expired(t, n.now); }

timeval ms_to_time(uint32_t ms) {
  uint16_t sec = static_cast<uint16_t>(ms / 1000);
  uint16_t rem = static_cast<uint16_t>(ms - static_cast<uint32_t>(sec) * 1000);
  timeval t;
  t.tv_sec = sec;
  t.tv_usec = static_cast<int32_t>(rem) * 1000;
  return t;
}

static void dotted(uint32_t address_net, char* out, size_t size) {
  // The bytes are read in memory order, which for a network-order address is the written order on
  // any host.
  const auto* b = reinterpret_cast<const unsigned char*>(&address_net);
  std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

const char* address_text(uint32_t address_net) {
  static char shared[16];
  dotted(address_net, shared, sizeof shared);
  return shared;
}

const char* sockaddr_text(const sockaddr_in& sa) { return address_text(sa.sin_addr.s_addr); }

addr_str::addr_str(uint32_t address_net) { dotted(address_net, s, sizeof s); }

uint32_t inet_addr_of(const char* text) { return ::inet_addr(text); }

}  // namespace kelp
