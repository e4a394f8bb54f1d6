// The gateway file (-g): a count, then that many pairs of network address and
// netmask, read as whitespace-separated tokens.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelp {

struct node;

struct gateway_pair {
  uint32_t net = 0;   // network order
  uint32_t mask = 0;  // network order
  std::string net_text;
};

struct gateway_file_contents {
  bool count_read = false;  // false for a file with no token at all
  int count = 0;
  std::vector<gateway_pair> pairs;  // in file order
  // Set when the file holds more pairs than its count: they are ignored.
  std::string warning;
};

// Reads and checks the whole file. A file that cannot be read, a count that
// is not a number or that the pairs do not fill, an address or netmask that
// does not parse, a netmask whose one bits are not contiguous, a network
// with host bits set, or one that receivers refuse (loopback, multicast,
// inside the node's network link_net/link_mask, when the mask is not 0)
// makes it return false with one line naming file, line and value in
// *error. Nothing that fails to parse ever becomes an address.
bool parse_gateway_file(std::FILE* file, const std::string& name, gateway_file_contents& contents,
                        std::string& error, uint32_t link_net = 0, uint32_t link_mask = 0);

// Reads the file into local_gateways with the daemon's progress lines. On a
// file that does not pass the checks above it says why on standard error,
// adds no entry and returns false: start-up must not go on.
bool read_gateway_file(node& n, std::FILE* file, const std::string& name);

// True when the one bits of the netmask (network order) are contiguous from
// the top.
bool netmask_is_contiguous(uint32_t mask_net);

}  // namespace kelp
