// The duplicate table: (originator, sequence number) of TCs already accepted,
// held for duplicate_hold_time so that copies are neither processed nor
// forwarded again.
#pragma once

#include <cstdint>

#include "base/table.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct tc_message;

struct duplicate_entry : hashed_entry {
  uint16_t seq_nu = 0;
  timeval expiry;
  // The hop count of the copy this node retransmitted (0: none yet), and
  // whether the TC was refused as older than what the originator sent
  // before; a later copy is retransmitted only when it came a shorter way.
  uint8_t forwarded_hop_count = 0;
  bool too_old = false;
};

// Several entries per originator coexist, so lookups walk the bucket.
using duplicate_table_t = hash_table<duplicate_entry>;

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc);
duplicate_entry* olsr_insert_duplicate_table(node& n, const tc_message& tc);
void olsr_timeout_duplicate_table(node& n);

}  // namespace kelp
