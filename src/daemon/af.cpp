// Operations on socket addresses by family (only AF_INET is supported),
// network numbers, and the lookups that tell whether an address is ours.
#include "daemon/af.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "daemon/node.hpp"
#include "daemon/output.hpp"

namespace kelp {

namespace {

bool inet_net_match(const node& n, const sockaddr_in& a, const sockaddr_in& b) {
  // Both sides come back in host order and are compared only with each other, so neither needs
  // converting.
  return network_number(n, a.sin_addr.s_addr) == network_number(n, b.sin_addr.s_addr);
}

bool inet_port_match(const node& n, const sockaddr_in& a) { return ntohs(a.sin_port) == n.olsr_port; }

bool inet_port_check(const sockaddr_in& a) { return ntohs(a.sin_port) <= 1024; }

// Clears what same_after_family compares besides the address, so two canonical addresses are equal
// there exactly when their IP addresses are.
void inet_canonical(sockaddr_in& a) {
  a.sin_port = 0;
  std::memset(a.sin_zero, 0, sizeof a.sin_zero);
}

char* inet_format(const sockaddr_in& a, char* buf, int size) {
  if (size <= 0) return buf;
  // snprintf cuts to size - 1 characters and always terminates.
  std::snprintf(buf, static_cast<size_t>(size), "%s", addr_str(a.sin_addr.s_addr).s);
  return buf;
}

// The initialisers are positional and must stay in the field order of address_family.
const address_family inet_family = {
    inet_net_match, send_packet, inet_port_match, inet_port_check, inet_canonical, inet_format,
};

// Equal in the 14 bytes after the family: port, address and sin_zero.
bool same_after_family(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr &&
         std::memcmp(a.sin_zero, b.sin_zero, sizeof a.sin_zero) == 0;
}

// Port and padding count too: an address that still carries a sender's port does not match a
// record whose port is 0. Callers therefore need it in canonical form for such records.
bool is_interface_address(const interface& i, const sockaddr_in& a) {
  return same_after_family(i.address, a) || same_after_family(i.broadcast, a);
}

}  // namespace

const address_family* address_family_entry(int family) {
  if (family == AF_INET) return &inet_family;
  return nullptr;
}

uint32_t network_number(const node& n, uint32_t address_net) {
  uint32_t a = ntohl(address_net);
  uint32_t classful;
  if ((a & 0x80000000u) == 0)
    classful = a & 0xff000000u;
  else if ((a & 0xc0000000u) == 0x80000000u)
    classful = a & 0xffff0000u;
  else
    classful = a & 0xffffff00u;
  for (const auto& i : n.interface_list) {
    // The first interface in list order that matches decides the subnet mask, even if a later one
    // has a different mask.
    if ((classful & ntohl(i->netmask)) == ntohl(i->network)) return a & ntohl(i->subnet_mask);
  }
  return classful;
}

interface* find_interface_by_address(node& n, const sockaddr_in& a) {
  for (auto& i : n.interface_list) {
    if (i->address.sin_family == a.sin_family && is_interface_address(*i, a)) return i.get();
  }
  return nullptr;
}

// An exact match on an interface's own or broadcast address wins over a shared network, wherever
// it stands in the list.
interface* find_interface_by_network(node& n, const sockaddr_in& a) {
  if (a.sin_family >= AF_MAX_TABLE) return nullptr;
  const address_family* af = address_family_entry(a.sin_family);
  interface* on_network = nullptr;
  for (auto& i : n.interface_list) {
    if (i->address.sin_family != a.sin_family) continue;
    if (is_interface_address(*i, a)) return i.get();
    // Only the first interface on the network is remembered, and the walk goes on because a later
    // one may still match exactly. A family without an entry leaves af null, so it can match by
    // address only.
    if (!on_network && af && af->net_match(n, a, i->address)) on_network = i.get();
  }
  return on_network;
}

}  // namespace kelp
