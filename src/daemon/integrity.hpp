// Keyed integrity on the node: datagrams signed where they are handed to
// the socket, received ones checked before anything else reads them, and
// the replay state of every sender heard. Without a key nothing here runs
// and the wire carries exactly the unsigned format.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "daemon/node.hpp"

namespace kelp {

bool integrity_enabled(const node& n);

// The bytes the output thresholds hold back for the block: 0 without a key.
int integrity_reserve(const node& n);

// Installs the ring and seeds the counter from the wall clock.
void integrity_configure(node& n, const key_ring& ring);

// The counter seed: the wall clock in microseconds.
uint64_t integrity_clock_seed();

// Appends the block to the length bytes of the output packet; the new
// length, or 0 when the datagram cannot be signed (it must not leave).
int integrity_sign_packet(node& n, int length);

// True when a datagram from a daemon carries a valid, fresh block; a
// refusal is counted by its reason.
bool integrity_accept_mesh(node& n, const sockaddr_in& from, const uint8_t* datagram, int size);

// The same for a state-changing control message from another host.
bool integrity_accept_control(node& n, const sockaddr_in& from, const uint8_t* datagram, int size);

}  // namespace kelp
