// Time values, the address hash and address-to-text helpers shared by every
// table. Times are {seconds, microseconds}, both signed 32-bit.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace kelp {

struct node;

struct timeval {
  int32_t tv_sec = 0;
  int32_t tv_usec = 0;
  friend bool operator==(const timeval&, const timeval&) = default;
};

// Reads the layer's clock once into now and now_ms of the node.
void read_clock(node& n);
// Splits a millisecond reading the way read_clock does.
timeval ms_reading_to_time(uint64_t ms);
// a + b with one carry; both inputs normalised.
timeval time_add(const timeval& a, const timeval& b);
// True when t is strictly earlier than now.
bool time_expired(const timeval& t, const timeval& now);
bool time_expired(const node& n, const timeval& t);
timeval ms_to_time(uint32_t ms);

// Host-order address with the top bit cleared; bucket = hash & 31.
inline uint32_t address_hash(uint32_t address_net) { return ntohl(address_net) & 0x7fffffffu; }

// Dotted-quad text; the returned buffer is shared and valid until the next call.
const char* address_text(uint32_t address_net);
const char* sockaddr_text(const sockaddr_in& sa);

// Dotted-quad text into a buffer of its own, for messages that show several
// addresses at once.
struct addr_str {
  char s[16];
  explicit addr_str(uint32_t address_net);
  operator const char*() const { return s; }
};

// Parses a dotted quad as inet_addr does (INADDR_NONE on failure).
uint32_t inet_addr_of(const char* text);

}  // namespace kelp
