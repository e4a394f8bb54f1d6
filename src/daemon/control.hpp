// Control messages: requests, trace switches and neighborhood updates.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace kelp {

struct node;
struct address_family;
enum class arrival_kind;

// on_link: arrived on the mesh interface from a source on its network.
// to_broadcast: sent to a broadcast address; requests so sent are answered
// on loopback only.
void olsr_input_control(node& n, const sockaddr_in& from, const address_family& af, const uint8_t* datagram,
                        int size, arrival_kind arrival, bool on_link, bool to_broadcast = false);
// A plain name in the working directory: not empty, ".", "..", no '/', at
// most 255 characters.
bool trace_file_name_ok(const char* name, size_t length);
// A TRACE ON file name must be a plain name in the working directory, free
// of control characters, and none of the daemon's own files.
bool trace_file_name_ok(const node& n, const char* name, size_t length);
// Ports below this one need root (or CAP_NET_BIND_SERVICE) to bind.
constexpr uint16_t FIRST_UNPRIVILEGED_PORT = 1024;
// True when a state-changing control message may come from this sender:
// root on this host (arrived on loopback from a port below 1024) or a host
// named with -c (arrived on another interface).
bool control_sender_allowed(const node& n, const sockaddr_in& from, arrival_kind arrival);

}  // namespace kelp
