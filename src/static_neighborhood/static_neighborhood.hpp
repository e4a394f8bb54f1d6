// The static neighborhood: which nodes may be heard (topology.net and
// UPDATE NEIGHBORHOOD), fixed neighbors and the default router.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace kelp {

struct node;
struct hello_message;

void read_static_neighborhood(node& n);
void add_fixed_neighbor(node& n, const char* address_text);
bool is_allowed_neighbor(const node& n, const sockaddr_in& own, const sockaddr_in& sender);
const uint32_t* find_allowed_neighbor(const node& n, uint32_t address);
void allow_neighbor(node& n, uint32_t address);
void disallow_neighbor(node& n, uint32_t address);
void apply_neighborhood_update(node& n, hello_message& update);

}  // namespace kelp
