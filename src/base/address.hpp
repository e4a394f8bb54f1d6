// Addresses: the table hash and dotted-quad text.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace kelp {

// Host-order address with the top bit cleared; bucket = hash & 31.
inline uint32_t address_hash(uint32_t address_net) { return ntohl(address_net) & 0x7fffffffu; }

// Dotted-quad text in a buffer of its own, so that a message can show several
// addresses at once and no buffer is shared between nodes.
struct addr_str {
  char s[16];
  explicit addr_str(uint32_t address_net);
  operator const char*() const { return s; }
};

// The text lives in the returned value: pass `.s` to a printf-style call.
addr_str address_text(uint32_t address_net);
addr_str sockaddr_text(const sockaddr_in& sa);

// Parses a dotted quad as inet_addr does (INADDR_NONE on failure).
uint32_t inet_addr_of(const char* text);

}  // namespace kelp
