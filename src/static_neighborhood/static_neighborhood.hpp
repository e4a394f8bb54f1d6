// The static neighborhood: which nodes may be heard (topology.net and
// UPDATE NEIGHBORHOOD), fixed neighbors and the default router.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelp {

struct node;
struct hello_message;

// One keyword and its address line of "topology.net".
struct static_entry {
  enum kind_t { allowed, fixed, default_router } kind = allowed;
  uint32_t address = 0;  // network order
  std::string text;      // the address line, trimmed
  int line = 0;          // of the address line
};

// Reads and checks the file: an unknown keyword, a keyword with no line
// after it, or an address line that is not a node's IPv4 address makes it
// return false with one line naming file, line and value in *error. Blank
// lines are skipped.
bool parse_static_neighborhood(std::FILE* f, const std::string& name, std::vector<static_entry>& entries,
                               std::string& error);

enum { static_file_ok, static_file_missing, static_file_invalid };
// Checks "topology.net" in the node's directory without changing the node;
// an unreadable or invalid file has been reported on standard error.
int check_static_neighborhood(node& n, std::vector<static_entry>& entries);
// Loads "topology.net". A missing file is reported and leaves the allowed
// set empty; an unreadable or invalid one is reported, changes nothing and
// returns false: start-up must not go on.
bool read_static_neighborhood(node& n);
void add_fixed_neighbor(node& n, const char* address_text);
bool is_allowed_neighbor(const node& n, const sockaddr_in& own, const sockaddr_in& sender);
const uint32_t* find_allowed_neighbor(const node& n, uint32_t address);
void allow_neighbor(node& n, uint32_t address);
void disallow_neighbor(node& n, uint32_t address);
void apply_neighborhood_update(node& n, hello_message& update);

}  // namespace kelp
