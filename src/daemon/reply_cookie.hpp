// Reply cookies: a request's source address is not proven, so a reply
// larger than its request could be reflected at a forged source. Before a
// large reply goes to a host other than this one, the host proves that it
// receives at its address: it gets a small REPLY COOKIE (16 bytes, twice an
// 8-byte request), and its next request carries the cookie back. The cookie
// is a keyed hash of the address and the current minute, under a secret
// drawn at start-up, so the node keeps no state per requester.
//
// On the wire, an addition to the message types: REPLY_COOKIE_MSG carries
// the 8 cookie bytes after its message header; a HELLO REQUEST or ROUTE
// REQUEST may carry them after its header. Daemons that do not know it skip
// the reply's type and ignore the request's body.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "wire/format.hpp"

namespace kelp {

struct node;

constexpr int REPLY_COOKIE_SIZE = 8;
constexpr int REPLY_COOKIE_MESSAGE_SIZE = MESSAGE_HEADER_SIZE + REPLY_COOKIE_SIZE;
// A cookie holds for the minute it was made in and the next one.
constexpr uint64_t REPLY_COOKIE_EPOCH_MS = 60000;
// Toward an address that has not proved itself, a reply may be at most this
// many times its request.
constexpr size_t UNPROVEN_REPLY_FACTOR = 3;

struct cookie_secret {
  uint8_t key[16] = {};
  bool ready = false;
};

// The cookie for an address now.
void reply_cookie_for(node& n, uint32_t address_net, uint8_t out[REPLY_COOKIE_SIZE]);
// True when the request message (header included) carries a cookie that
// this node made for the address, this minute or the one before.
bool reply_cookie_valid(node& n, uint32_t address_net, const uint8_t* message, size_t message_size);
// Sends the address its cookie, alone in a datagram.
void send_reply_cookie(node& n, const sockaddr_in& to);

}  // namespace kelp
