#include "base/address.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace kelp {

addr_str::addr_str(uint32_t address_net) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address_net);
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

addr_str address_text(uint32_t address_net) { return addr_str(address_net); }

addr_str sockaddr_text(const sockaddr_in& sa) { return addr_str(sa.sin_addr.s_addr); }

uint32_t inet_addr_of(const char* text) { return ::inet_addr(text); }

}  // namespace kelp
