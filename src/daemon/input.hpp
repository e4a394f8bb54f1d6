// Packet input: checks and dispatch of one received datagram.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace kelp {

struct node;

void olsr_input(node& n, sockaddr_in from, const uint8_t* datagram, int size);

}  // namespace kelp
