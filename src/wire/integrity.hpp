// The integrity block: a message of its own at the end of a datagram that
// proves who sent it with a shared key. It carries the key id, the sender's
// address, a per-sender counter against replays and an HMAC-SHA-256 over
// every byte of the datagram before the MAC. Nodes without a key skip it as
// a message of unknown type.
//
// Block, 52 bytes:
//   0  message header: type INTEGRITY_MSG, broadcast 0, message_size 52
//   4  key id (2), reserved 0 (2)
//   8  sender address (4): the datagram's source; a copy replayed from
//      another address fails the check
//  12  counter (8): larger for every datagram the sender signs
//  20  HMAC-SHA-256 (32) over datagram bytes 0 .. block + 20
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/keys.hpp"

namespace kelp {

constexpr uint8_t INTEGRITY_MSG = 16;
constexpr int INTEGRITY_MAC_SIZE = 32;
constexpr int INTEGRITY_BLOCK_SIZE = 52;

namespace off {
constexpr int ib_key_id = 4, ib_sender = 8, ib_counter = 12, ib_mac = 20;
}  // namespace off

struct integrity_block {
  uint16_t key_id = 0;
  uint32_t sender = 0;  // network order
  uint64_t counter = 0;
};

// Appends a block signed with key to the length bytes of datagram (whose
// packet header it rewrites to the new length). Returns the new length, or
// 0 when capacity has no room for the block.
size_t integrity_sign(uint8_t* datagram, size_t length, size_t capacity, const integrity_key& key,
                      uint32_t sender, uint64_t counter);

enum class integrity_check {
  ok,
  missing,      // no well-formed block at the end of the datagram
  unknown_key,  // a key id the ring does not hold
  bad_mac,      // the MAC does not match, or the block names another sender
};

// Checks the block at the end of the size bytes of datagram against ring
// and the datagram's source address; fills block when the block is there.
// Replays are the caller's: see replay_window.
integrity_check integrity_verify(const uint8_t* datagram, size_t size, const key_ring& ring,
                                 uint32_t source, integrity_block& block);

// What one sender's counters have shown: the highest accepted, and which
// of the REPLAY_WINDOW counters below it have been seen. A counter above
// the highest is taken; one within the window is taken once, so that
// datagrams reordered on the way still count; anything older, or seen
// before, is a replay.
constexpr uint64_t REPLAY_WINDOW = 64;

struct replay_window {
  uint64_t highest = 0;
  uint64_t seen = 0;  // bit i: highest - i was taken
  bool started = false;

  // Takes the counter when it is fresh and records it; false for a replay.
  bool accept(uint64_t counter);
};

}  // namespace kelp
