/*
 * Formats and classifies IPv4 addresses and prefixes held in network byte order, converting to
 * host order only where bits are shifted or masks compared by size.
 */
#include "base/address.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace kelp {

addr_str::addr_str(uint32_t address_net) {
  // Reading the bytes in memory order gives the dotted order on either endianness.
  const auto* b = reinterpret_cast<const unsigned char*>(&address_net);
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

addr_str address_text(uint32_t address_net) { return addr_str(address_net); }

addr_str sockaddr_text(const sockaddr_in& sa) { return addr_str(sa.sin_addr.s_addr); }

// Malformed text yields 0xffffffff, the same value as 255.255.255.255.
uint32_t inet_addr_of(const char* text) { return ::inet_addr(text); }

bool is_loopback_address(uint32_t address_net) { return (ntohl(address_net) >> 24) == 127; }

bool is_multicast_address(uint32_t address_net) { return (ntohl(address_net) >> 28) == 0xe; }

bool is_special_address(uint32_t address_net) {
  return address_net == 0 || address_net == 0xffffffffu || is_loopback_address(address_net) ||
         is_multicast_address(address_net);
}

bool mask_is_contiguous(uint32_t mask_net) {
  uint32_t m = ntohl(mask_net);
  // The inverse of a contiguous mask is 0...01...1: adding one clears it.
  uint32_t host = ~m;
  return (host & (host + 1)) == 0;
}

bool prefix_has_host_bits(uint32_t net_net, uint32_t mask_net) { return (net_net & ~mask_net) != 0; }

// Comparing masks as numbers orders them by prefix length only when both are contiguous.
bool prefix_inside(uint32_t net_net, uint32_t mask_net, uint32_t outer_net, uint32_t outer_mask) {
  // At least as long as the outer prefix, and equal to it under its mask.
  return (ntohl(mask_net) >= ntohl(outer_mask)) && ((net_net & outer_mask) == (outer_net & outer_mask));
}

bool gateway_prefix_valid(uint32_t net_net, uint32_t mask_net, uint32_t link_net, uint32_t link_mask) {
  // Contiguity comes first because prefix_inside relies on it.
  if (!mask_is_contiguous(mask_net) || prefix_has_host_bits(net_net, mask_net)) return false;
  if (net_net == 0xffffffffu) return false;  // with no host bits, only /32 remains
  if (is_loopback_address(net_net) || is_multicast_address(net_net)) return false;
  if (link_mask != 0 && prefix_inside(net_net, mask_net, link_net, link_mask)) return false;
  return true;
}

}  // namespace kelp
