// Output: records become datagrams in the one output packet, split at fixed
// thresholds, and are sent to an interface's broadcast address or to a
// requester.
#pragma once

#include <netinet/in.h>

#include "wire/packet.hpp"

namespace kelp {

struct node;
struct interface;

constexpr int MSG_DONTROUTE_FLAG = 4;

// The per-interface operations share one signature so that
// for_each_interface can apply any of them.
using interface_op = void (*)(node& n, const sockaddr_in& dest, hello_message* hello, tc_message* tc,
                              int flags, interface* iface);

void hello_build(node& n, const sockaddr_in& dest, hello_message* hello, tc_message* tc, int flags,
                 interface* iface);
void tc_build(node& n, const sockaddr_in& dest, hello_message* hello, tc_message* tc, int flags,
              interface* iface);
void flush_packet(node& n, const sockaddr_in& dest, hello_message* hello, tc_message* tc, int flags,
                  interface* iface);
void route_response_build(node& n, const sockaddr_in& dest, route_response_list& list, int flags,
                          interface* iface);
void for_each_interface(node& n, interface_op op, hello_message* hello, tc_message* tc);
void send_reply(node& n, const sockaddr_in& requester, hello_message* hello, route_response_list* routes,
                int type);
// Sends length bytes of the output packet; empties it whatever happens.
void send_packet(node& n, int sock, int flags, const sockaddr_in& dest, int length);

// The end of a received datagram. Without a hold window the pending packet
// leaves now. With one it waits for company: it leaves when it grows past
// the send threshold or at its deadline, a delay from 0 to hold_window_ms
// drawn when the first message entered the empty packet.
void hold_or_flush(node& n);
// The deadline has come: the pending packet leaves on every interface. One
// that no interface takes (the link is down) stays pending without a
// deadline, as it would without a hold window.
void flush_at_deadline(node& n);
// A delay from 0 to max_ms, drawn from the node's layer.
uint32_t draw_delay_ms(node& n, uint32_t max_ms);

}  // namespace kelp
