// Control messages: requests, trace switches and neighborhood updates.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace kelp {

struct node;
struct address_family;

void olsr_input_control(node& n, const sockaddr_in& from, const address_family& af, const uint8_t* datagram,
                        int size);
// A TRACE ON file name must be a plain name in the working directory.
bool trace_file_name_ok(const char* name, size_t length);
// True when a state-changing control message may come from this sender.
bool control_sender_allowed(const node& n, const sockaddr_in& from);

}  // namespace kelp
