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
};

// Several entries per originator coexist, so lookups walk the bucket.
using duplicate_table_t = hash_table<duplicate_entry>;

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc);
void olsr_insert_duplicate_table(node& n, const tc_message& tc);
void olsr_timeout_duplicate_table(node& n);

}  // namespace kelp
