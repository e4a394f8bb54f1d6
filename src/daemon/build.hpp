// Builders: message records filled from the tables, ready for serialising.
#pragma once

#include "wire/packet.hpp"

namespace kelp {

struct node;

void olsr_build_hello_packet(node& n, hello_message& hello);
void olsr_build_tc_packet(node& n, tc_message& tc);
void olsr_build_route_response(node& n, route_response_list& head);

}  // namespace kelp
