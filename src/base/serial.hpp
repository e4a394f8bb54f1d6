// 16-bit sequence numbers compared in serial-number arithmetic (RFC 1982),
// so that an honest counter that wraps from 65535 to 0 keeps being taken.
#pragma once

#include <cstdint>

namespace kelp {

// How far behind the stored number a received one may lie and still be an
// earlier message of the same run of the sender (a copy delayed on another
// path): a counter moves a few steps between two messages, never dozens.
constexpr uint16_t SEQ_REORDER_WINDOW = 32;

enum class seq_order {
  same,
  newer,    // ahead by less than half the space
  older,    // behind by at most SEQ_REORDER_WINDOW: a late copy, refused
  restart,  // further behind: see below
};

// The received number against the stored one. A number far behind cannot
// be a late copy: either the sender started again from its initial value,
// or the stored number came from a forgery that jumped far ahead of the
// sender's real one. Either way the received number is the sender's current
// one and is taken as newer, so a forged far-ahead number holds only until
// the sender's next message instead of locking it out.
inline seq_order seq_compare(uint16_t stored, uint16_t received) {
  const uint16_t ahead = static_cast<uint16_t>(received - stored);
  if (ahead == 0) return seq_order::same;
  if (ahead < 0x8000) return seq_order::newer;
  const uint16_t behind = static_cast<uint16_t>(stored - received);
  return behind <= SEQ_REORDER_WINDOW ? seq_order::older : seq_order::restart;
}

// True when the received number replaces the stored one.
inline bool seq_supersedes(uint16_t stored, uint16_t received) {
  seq_order o = seq_compare(stored, received);
  return o == seq_order::newer || o == seq_order::restart;
}

}  // namespace kelp
