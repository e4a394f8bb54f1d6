// Packet input: checks and dispatch of one received datagram.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace kelp {

struct node;

// Where a datagram came in: the daemon's own interface, loopback (this
// host), or some other interface of the host.
enum class arrival_kind { mesh, loopback, other };

// From the device index the receive reported; an unknown index (0) counts
// as the mesh interface, whose source check still applies.
arrival_kind classify_arrival(const node& n, int ifindex);

// to_broadcast: the datagram was sent to a broadcast or multicast address.
void olsr_input(node& n, sockaddr_in from, const uint8_t* datagram, int size, arrival_kind arrival,
                bool to_broadcast = false);
// The limited broadcast, an interface's broadcast address, or multicast.
bool is_broadcast_destination(const node& n, uint32_t to_net);
// For callers that know no arrival interface (tests, tools): a loopback or
// own source counts as this host, anything else as the mesh interface.
void olsr_input(node& n, sockaddr_in from, const uint8_t* datagram, int size);

// The source lies on the network of one of the node's interfaces.
bool source_on_link(const node& n, uint32_t address_net);

}  // namespace kelp
