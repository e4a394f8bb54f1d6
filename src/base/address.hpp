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

// Class tests. Addresses and masks in network order.
bool is_loopback_address(uint32_t address_net);   // 127.0.0.0/8
bool is_multicast_address(uint32_t address_net);  // 224.0.0.0/4
// 0.0.0.0, 255.255.255.255, loopback or multicast: no host on a link has
// such an address, so none of them may name a neighbor, an originator or a
// destination.
bool is_special_address(uint32_t address_net);

// A mask whose ones come first (255.255.240.0 but not 255.0.255.0).
bool mask_is_contiguous(uint32_t mask_net);
// Bits set in the network beyond the mask (10.0.0.1/24).
bool prefix_has_host_bits(uint32_t net_net, uint32_t mask_net);
// net/mask lies inside outer_net/outer_mask (equal included); both masks
// contiguous.
bool prefix_inside(uint32_t net_net, uint32_t mask_net, uint32_t outer_net, uint32_t outer_mask);
// A network that may become a kernel route: contiguous mask, no host bits,
// not loopback, multicast or 255.255.255.255/32, and not inside the given
// on-link network, where a more specific route would steal on-link traffic.
// Shorter prefixes, 0.0.0.0/0 included, are fine.
bool gateway_prefix_valid(uint32_t net_net, uint32_t mask_net, uint32_t link_net, uint32_t link_mask);

}  // namespace kelp
