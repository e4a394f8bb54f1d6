// Packet input: checks, control messages, decoding and dispatch.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "protocol/packet.hpp"

namespace kelp {

struct node;
struct address_family;

void olsr_input(node& n, sockaddr_in from, const uint8_t* datagram, int size);
void olsr_input_control(node& n, const sockaddr_in& from, const address_family& af, const uint8_t* datagram,
                        int size);
// Decoders stay inside [message, message + available).
void decode_hello(hello_message& hello, const uint8_t* message, int available, const sockaddr_in& from);
void decode_tc(node& n, tc_message& tc, const uint8_t* message, int available, const sockaddr_in& from);
// True when a state-changing control message may come from this sender.
bool control_sender_allowed(const node& n, const sockaddr_in& from);

}  // namespace kelp
