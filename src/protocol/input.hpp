// Packet input: checks, control messages, decoding and dispatch.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "protocol/packet.hpp"

namespace kelp {

struct node;
struct address_family;

void olsr_input(node& n, sockaddr_in from, const uint8_t* datagram, int size);
void olsr_input_control(node& n, const sockaddr_in& from, const address_family& af, const uint8_t* datagram,
                        int size);
// Decoders read only [message, message + available), available being the
// bytes left in the datagram from the message's start; message_size is cut
// to it. False, with the record's lists empty, when the message is not of
// the decoder's type or too short for its fixed header.
bool decode_hello(node& n, hello_message& hello, const uint8_t* message, int available,
                  const sockaddr_in& from);
bool decode_tc(node& n, tc_message& tc, const uint8_t* message, int available, const sockaddr_in& from);
// A TRACE ON file name must be a plain name in the working directory.
bool trace_file_name_ok(const char* name, size_t length);
// True when a state-changing control message may come from this sender.
bool control_sender_allowed(const node& n, const sockaddr_in& from);

}  // namespace kelp
