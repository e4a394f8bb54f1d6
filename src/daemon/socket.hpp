// The UDP socket and the receive pass.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>

namespace kelp {

struct node;

// Datagrams one receive pass handles before it returns to the main loop, so
// that a steady stream of datagrams cannot hold the ticks back.
constexpr int MAX_DATAGRAMS_PER_PASS = 256;

int open_socket(node& n, int family, int type, const sockaddr_in& address);
// Reads the datagrams waiting on the socket and hands each to the input path.
void receive_packets(node& n, int sock);
// The pass for datagrams held back until a due time: all that wait are
// read (up to the pass's count) before what is due runs.
void receive_held_packets(node& n, int sock);
// The same pass with another consumer of the datagrams (tests, tools).
using datagram_handler = std::function<void(const sockaddr_in& from, const uint8_t* bytes, int length)>;
void receive_packets(node& n, int sock, const datagram_handler& handle);

}  // namespace kelp
