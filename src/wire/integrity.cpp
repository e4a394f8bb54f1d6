/*
 * Signs a datagram by appending a keyed block, and checks that block on receipt. Both directions
 * run the same mac helper over the packet header, the messages and the block's first 20 bytes, so
 * they must agree on the layout byte for byte. Replay checking is a separate last step: the caller
 * hands the verified counter to that sender's replay_window, and only after an ok result, because
 * accept changes the window for good.
 */
#include "wire/integrity.hpp"

#include <sodium.h>

#include "wire/format.hpp"

namespace kelp {

namespace {

void put64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void mac(uint8_t out[INTEGRITY_MAC_SIZE], const uint8_t* data, size_t length, const integrity_key& key) {
  static_assert(INTEGRITY_KEY_SIZE == crypto_auth_hmacsha256_KEYBYTES);
  static_assert(INTEGRITY_MAC_SIZE == crypto_auth_hmacsha256_BYTES);
  // Works on a copy of the key's prepared HMAC state, so the key stays reusable for the next
  // datagram.
  crypto_auth_hmacsha256_state st = key.keyed;
  crypto_auth_hmacsha256_update(&st, data, length);
  crypto_auth_hmacsha256_final(&st, out);
  sodium_memzero(&st, sizeof st);
}

}  // namespace

size_t integrity_sign(uint8_t* datagram, size_t length, size_t capacity, const integrity_key& key,
                      uint32_t sender, uint64_t counter) {
  // Testing capacity < length first keeps the unsigned subtraction from wrapping.
  if (length < PACKET_HEADER_SIZE || capacity < length || capacity - length < INTEGRITY_BLOCK_SIZE)
    return 0;
  const size_t total = length + INTEGRITY_BLOCK_SIZE;
  if (total > 0xffff) return 0;
  uint8_t* b = datagram + length;
  b[off::type] = INTEGRITY_MSG;
  b[off::broadcast] = 0;
  put16(b + off::message_size, INTEGRITY_BLOCK_SIZE);
  put16(b + off::ib_key_id, key.id);
  put16(b + off::ib_key_id + 2, 0);
  put_addr(b + off::ib_sender, sender);
  put64(b + off::ib_counter, counter);
  // The new length must be in place before the MAC is taken, since the MAC covers it: 100 bytes
  // become 152, authenticated over bytes 0 to 119.
  put16(datagram, static_cast<uint16_t>(total));
  put16(datagram + 2, 0);
  mac(b + off::ib_mac, datagram, length + off::ib_mac, key);
  return total;
}

integrity_check integrity_verify(const uint8_t* datagram, size_t size, const key_ring& ring, uint32_t source,
                                 integrity_block& block) {
  if (size < PACKET_HEADER_SIZE + INTEGRITY_BLOCK_SIZE || get16(datagram) != size)
    return integrity_check::missing;
  const uint8_t* b = datagram + size - INTEGRITY_BLOCK_SIZE;
  if (b[off::type] != INTEGRITY_MSG || get16(b + off::message_size) != INTEGRITY_BLOCK_SIZE)
    return integrity_check::missing;
  block.key_id = get16(b + off::ib_key_id);
  block.sender = get_addr(b + off::ib_sender);
  block.counter = get64(b + off::ib_counter);
  const integrity_key* key = ring.find(block.key_id);
  if (!key) return integrity_check::unknown_key;
  uint8_t expected[INTEGRITY_MAC_SIZE];
  mac(expected, datagram, size - INTEGRITY_BLOCK_SIZE + off::ib_mac, *key);
  // A comparison in constant time: the MAC is not guessed byte by byte.
  if (sodium_memcmp(expected, b + off::ib_mac, INTEGRITY_MAC_SIZE) != 0) return integrity_check::bad_mac;
  if (block.sender != source) return integrity_check::bad_mac;
  return integrity_check::ok;
}

bool replay_window::accept(uint64_t counter) {
  if (!started) {
    started = true;
    highest = counter;
    seen = 1;
    return true;
  }
  if (counter > highest) {
    uint64_t shift = counter - highest;
    // Shifting 64 bits by 64 or more is undefined, so a large jump clears the history. From
    // highest 10 with seen 1, counter 13 gives 8, then 9: bits 0 and 3.
    seen = shift >= REPLAY_WINDOW ? 0 : seen << shift;
    seen |= 1;
    highest = counter;
    return true;
  }
  uint64_t age = highest - counter;
  if (age >= REPLAY_WINDOW) return false;
  uint64_t bit = uint64_t{1} << age;
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

}  // namespace kelp
