// Decoders: HELLO (and UPDATE NEIGHBORHOOD) and TC messages into records.
#pragma once

#include <netinet/in.h>

#include "base/stream.hpp"
#include "wire/packet.hpp"

namespace kelp {

// Decoders read only [message, message + available), available being the
// bytes left in the datagram from the message's start; message_size is cut
// to it. False, with the record's lists empty, when the message is not of
// the decoder's type or too short for its fixed header. out receives the
// out-of-memory notice when a list cannot grow.
bool decode_hello(stream& out, hello_message& hello, const uint8_t* message, int available,
                  const sockaddr_in& from);
bool decode_tc(stream& out, tc_message& tc, const uint8_t* message, int available, const sockaddr_in& from);

}  // namespace kelp
