// Address-family operations, network numbers and interface lookups.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace kelp {

struct node;
struct interface;

constexpr int AF_MAX_TABLE = 32;

struct address_family {
  bool (*net_match)(const node& n, const sockaddr_in& a, const sockaddr_in& b) = nullptr;
  void (*output)(node& n, int sock, int flags, const sockaddr_in& dest, int length) = nullptr;
  bool (*port_match)(const node& n, const sockaddr_in& a) = nullptr;
  bool (*port_check)(const sockaddr_in& a) = nullptr;
  void (*canonical)(sockaddr_in& a) = nullptr;
  char* (*format)(const sockaddr_in& a, char* buf, int size) = nullptr;
};

// The entry for a family, or null when the family is unsupported.
const address_family* address_family_entry(int family);

// Network number in host byte order.
uint32_t network_number(const node& n, uint32_t address_net);
interface* find_interface_by_address(node& n, const sockaddr_in& a);
interface* find_interface_by_network(node& n, const sockaddr_in& a);

}  // namespace kelp
