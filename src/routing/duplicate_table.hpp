// The duplicate table: (originator, sequence number) of TCs already accepted,
// held for duplicate_hold_time so that copies are neither processed nor
// forwarded again.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/table.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct tc_message;

struct duplicate_entry : hashed_entry {
  uint16_t seq_nu = 0;
  uint32_t last_hop = 0;  // the neighbor it came from, whose share it takes
  timeval expiry;
  // The hop count of the copy this node retransmitted (0: none yet), and
  // whether the TC was refused as older than what the originator sent
  // before; a later copy is retransmitted only when it came a shorter way.
  uint8_t forwarded_hop_count = 0;
  bool too_old = false;
};

// Several entries per originator coexist, so the table's own index (by
// address) cannot answer the check; a second index by (originator, sequence
// number) does, in constant time whatever the number of entries.
using duplicate_table_t = hash_table<duplicate_entry>;
inline uint64_t duplicate_key(uint32_t originator, uint16_t seq) {
  return (static_cast<uint64_t>(originator) << 16) | seq;
}
using duplicate_index_t = std::unordered_map<uint64_t, duplicate_entry*>;

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc);
// Null when the entry could not be recorded (the table's cap, memory): the
// caller must then drop the TC, which would otherwise escape suppression.
duplicate_entry* olsr_insert_duplicate_table(node& n, const tc_message& tc);
// Empties the table and its index.
void olsr_free_duplicate_table(node& n);
void olsr_timeout_duplicate_table(node& n);

}  // namespace kelp
