// What the network may cost a node: the caps on every table that datagrams
// fill, the once-per-interval log line when one is hit, and the counters of
// datagrams dropped, by reason.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelp {

struct log_file;

// Tables fed from the network. Each cap is far above what an honest mesh of
// 20 000 nodes needs: a node hears only its neighbors, a TC lists only its
// originator's MPR selectors, and duplicates live for 12 to 14 s.
enum class cap_kind : int {
  neighbors,
  two_hop_neighbors,
  two_hop_links,
  last_hops,
  destinations_per_last_hop,
  destinations,
  topology_links,
  duplicates,
  attached_networks,
  reply_senders,
  integrity_senders,
  count
};

struct table_caps {
  size_t neighbors = 2048;
  size_t two_hop_neighbors = 16384;
  size_t two_hop_links = 65536;  // all neighbors together
  // One neighbor's share (half) holds 20 000 originators: a node at the
  // edge hears all of them through its one neighbor.
  size_t last_hops = 65536;
  size_t destinations_per_last_hop = 2048;
  size_t destinations = 32768;
  // Last hop to destination, all together: 20 000 originators naming 50
  // selectors each on average, within one neighbor's share.
  size_t topology_links = 2097152;
  // 20 000 originators sending a TC every 2 to 6 s, held for up to 14 s,
  // within one neighbor's share.
  size_t duplicates = 524288;
  size_t attached_networks = 4096;
  size_t reply_senders = 1024;  // addresses with a reply bucket
  size_t integrity_senders = 4096;  // keyed senders with a replay window

  size_t of(cap_kind k) const;
};

const char* cap_name(cap_kind k);

// One log line per cap and interval, however often the cap is met.
constexpr uint64_t CAP_LOG_INTERVAL_MS = 60000;

struct cap_state {
  table_caps caps;
  uint64_t refused[static_cast<int>(cap_kind::count)] = {};
  uint64_t logged_at_ms[static_cast<int>(cap_kind::count)] = {};
  bool logged[static_cast<int>(cap_kind::count)] = {};
  // The same for one neighbor's share of a table.
  uint64_t share_logged_at_ms[static_cast<int>(cap_kind::count)] = {};
  bool share_logged[static_cast<int>(cap_kind::count)] = {};
};

// True when a table of size entries may not grow: counts the refusal and
// logs "cap reached: <name> (<cap>), new entries refused" at most once per
// interval.
bool cap_reached(cap_state& s, log_file& log, uint64_t now_ms, cap_kind k, size_t size);

// True when one neighbor that holds size entries of a table may not add
// more: its share (the cap divided by FAIR_SHARE_DIVISOR) is full. Logs
// "share reached: <name> (<share>) by <address>, its new entries refused"
// at most once per interval.
bool share_reached(cap_state& s, log_file& log, uint64_t now_ms, cap_kind k, size_t size, uint32_t neighbor);

// Datagrams (or parts of them) dropped before they could touch a table.
struct drop_counters {
  uint64_t wrong_interface = 0;  // arrived on another interface
  uint64_t off_link = 0;         // source not on the interface's network
  uint64_t bad_source = 0;       // source can never be a neighbor
  uint64_t bad_originator = 0;   // TC originator that can never be state
  uint64_t bad_address = 0;      // advertised addresses skipped
  uint64_t bad_gateway = 0;      // gateway records refused
  uint64_t at_cap = 0;           // entries refused at a table's cap
  uint64_t out_of_memory = 0;    // entries dropped for want of memory
  uint64_t control_refused = 0;  // control messages from a sender not allowed
  uint64_t reply_limited = 0;    // requests left unanswered by the reply limits
  // With a key: no valid block, a key id not held, a MAC that does not
  // match, a counter already seen.
  uint64_t integrity_missing = 0;
  uint64_t integrity_unknown_key = 0;
  uint64_t integrity_bad = 0;
  uint64_t integrity_replayed = 0;
};

// Names and members, in the order a status display shows them.
struct drop_counter_field {
  const char* name;
  uint64_t drop_counters::*member;
};
extern const drop_counter_field DROP_COUNTER_FIELDS[14];

// What the node put on the air and took from it: datagrams and bytes of UDP
// payload as sent or received, and the messages they carried, so that an
// operator sees the airtime the daemon takes.
struct traffic_counters {
  uint64_t sent_datagrams = 0;
  uint64_t sent_bytes = 0;
  uint64_t sent_messages = 0;
  uint64_t received_datagrams = 0;
  uint64_t received_bytes = 0;
};

}  // namespace kelp
