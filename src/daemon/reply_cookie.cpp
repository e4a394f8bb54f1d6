/*
 * Makes and checks cookies that prove a requester receives at its address. Sending and checking
 * both go through cookie_of, which hashes the address and a minute number under the node's secret,
 * so nothing is stored per requester. A new secret would invalidate cookies already handed out, so
 * it is drawn once, on first use.
 */
#include "daemon/reply_cookie.hpp"

#include <sodium.h>

#include <cstring>

#include "daemon/node.hpp"
#include "daemon/output.hpp"

namespace kelp {

namespace {

static_assert(crypto_shorthash_BYTES == REPLY_COOKIE_SIZE && crypto_shorthash_KEYBYTES == 16);

const uint8_t* secret(node& n) {
  if (!n.cookies.ready) {
    // sodium_init is idempotent and thread-safe; it fails only without a
    // source of randomness, and then randombytes_buf aborts anyway.
    if (sodium_init() < 0) return n.cookies.key;
    randombytes_buf(n.cookies.key, sizeof n.cookies.key);
    n.cookies.ready = true;
  }
  return n.cookies.key;
}

void cookie_of(node& n, uint32_t address_net, uint64_t epoch, uint8_t out[REPLY_COOKIE_SIZE]) {
  uint8_t input[12];
  std::memcpy(input, &address_net, 4);
  // Bytes are placed one by one, lowest first, so the hash input has no padding and a fixed order.
  for (int i = 0; i < 8; ++i) input[4 + i] = static_cast<uint8_t>(epoch >> (8 * i));
  crypto_shorthash(out, input, sizeof input, secret(n));
}

}  // namespace

void reply_cookie_for(node& n, uint32_t address_net, uint8_t out[REPLY_COOKIE_SIZE]) {
  cookie_of(n, address_net, n.now_ms / REPLY_COOKIE_EPOCH_MS, out);
}

bool reply_cookie_valid(node& n, uint32_t address_net, const uint8_t* message, size_t message_size) {
  if (message_size < static_cast<size_t>(REPLY_COOKIE_MESSAGE_SIZE)) return false;
  const uint8_t* given = message + MESSAGE_HEADER_SIZE;
  const uint64_t epoch = n.now_ms / REPLY_COOKIE_EPOCH_MS;
  // At now_ms 125000 the epoch is 2, so cookies from epochs 2 and 1 pass, those made from 60000
  // on.
  for (uint64_t e : {epoch, epoch - 1}) {
    // In epoch 0 the subtraction wraps to the largest value, which this skips.
    if (e > epoch) continue;  // no minute before the first
    uint8_t expected[REPLY_COOKIE_SIZE];
    cookie_of(n, address_net, e, expected);
    // sodium_memcmp takes the same time wherever the bytes differ, so timing does not reveal a
    // partial match.
    if (sodium_memcmp(expected, given, REPLY_COOKIE_SIZE) == 0) return true;
  }
  return false;
}

void send_reply_cookie(node& n, const sockaddr_in& to) {
  // The cookie is built in the shared output packet, so pending messages must leave before it
  // overwrites them.
  if (n.pending_length) for_each_interface(n, flush_packet, nullptr, nullptr);
  uint8_t* p = n.packet;
  put16(p, PACKET_HEADER_SIZE + REPLY_COOKIE_MESSAGE_SIZE);
  put16(p + 2, 0);
  uint8_t* m = p + PACKET_HEADER_SIZE;
  m[off::type] = REPLY_COOKIE_MSG;
  m[off::broadcast] = 0;
  put16(m + off::message_size, REPLY_COOKIE_MESSAGE_SIZE);
  reply_cookie_for(n, to.sin_addr.s_addr, m + MESSAGE_HEADER_SIZE);
  send_packet(n, n.olsr_socket, 0, to, PACKET_HEADER_SIZE + REPLY_COOKIE_MESSAGE_SIZE);
}

}  // namespace kelp
