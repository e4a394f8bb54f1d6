/*
 * Decides whether a table may take one more entry, and counts refusals while keeping them from
 * flooding the log. The limit is either the cap of that kind or one neighbor's fraction of it.
 * Both tests use the kind as an index into arrays of the same cap_state, so it must be a real kind
 * and not count.
 */
#include "base/limits.hpp"

#include "base/address.hpp"
#include "base/fair_share.hpp"
#include "base/log.hpp"

namespace kelp {

size_t table_caps::of(cap_kind k) const {
  switch (k) {
    case cap_kind::neighbors:
      return neighbors;
    case cap_kind::two_hop_neighbors:
      return two_hop_neighbors;
    case cap_kind::two_hop_links:
      return two_hop_links;
    case cap_kind::last_hops:
      return last_hops;
    case cap_kind::destinations_per_last_hop:
      return destinations_per_last_hop;
    case cap_kind::destinations:
      return destinations;
    case cap_kind::topology_links:
      return topology_links;
    case cap_kind::duplicates:
      return duplicates;
    case cap_kind::attached_networks:
      return attached_networks;
    case cap_kind::reply_senders:
      return reply_senders;
    case cap_kind::integrity_senders:
      return integrity_senders;
    case cap_kind::count:
      break;
  }
  return 0;
}

const char* cap_name(cap_kind k) {
  switch (k) {
    case cap_kind::neighbors:
      return "neighbors";
    case cap_kind::two_hop_neighbors:
      return "two-hop neighbors";
    case cap_kind::two_hop_links:
      return "two-hop links";
    case cap_kind::last_hops:
      return "topology last hops";
    case cap_kind::destinations_per_last_hop:
      return "destinations per last hop";
    case cap_kind::destinations:
      return "topology destinations";
    case cap_kind::topology_links:
      return "topology links";
    case cap_kind::duplicates:
      return "duplicates";
    case cap_kind::attached_networks:
      return "attached networks";
    case cap_kind::reply_senders:
      return "reply senders";
    case cap_kind::integrity_senders:
      return "keyed senders";
    case cap_kind::count:
      break;
  }
  return "?";
}

bool cap_reached(cap_state& s, log_file& log, uint64_t now_ms, cap_kind k, size_t size) {
  size_t cap = s.caps.of(k);
  // size is the number of entries before the insertion: with a cap of 2048, a table of 2047 may
  // still grow and one of 2048 may not.
  if (size < cap) return false;
  int i = static_cast<int>(k);
  ++s.refused[i];
  // The flag lets the first refusal be logged even when now_ms is below the interval. After a line
  // at 5000 the next can come at 65000; refusals in between are just counted.
  if (!s.logged[i] || now_ms - s.logged_at_ms[i] >= CAP_LOG_INTERVAL_MS) {
    s.logged[i] = true;
    s.logged_at_ms[i] = now_ms;
    log_printf(log, "cap reached: %s (%zu), new entries refused\n", cap_name(k), cap);
  }
  return true;
}

bool share_reached(cap_state& s, log_file& log, uint64_t now_ms, cap_kind k, size_t size, uint32_t neighbor) {
  // A cap of 2048 gives a share of 1024. The division rounds down, so a cap of 1 leaves a share of
  // 0 and refuses every entry.
  size_t share = s.caps.of(k) / FAIR_SHARE_DIVISOR;
  if (size < share) return false;
  int i = static_cast<int>(k);
  // Adds to the same counter as cap_reached, but the log times are separate, so a share line does
  // not hold back a cap line.
  ++s.refused[i];
  if (!s.share_logged[i] || now_ms - s.share_logged_at_ms[i] >= CAP_LOG_INTERVAL_MS) {
    s.share_logged[i] = true;
    s.share_logged_at_ms[i] = now_ms;
    log_printf(log, "share reached: %s (%zu) by %s, its new entries refused\n", cap_name(k), share,
               address_text(neighbor).s);
  }
  return true;
}

// Member pointers let a reader loop over the counters of any drop_counters object. A new counter
// needs a row here and a larger array size, both here and in the header.
const drop_counter_field DROP_COUNTER_FIELDS[14] = {
    {"wrong interface", &drop_counters::wrong_interface},
    {"off-link source", &drop_counters::off_link},
    {"bad source", &drop_counters::bad_source},
    {"bad originator", &drop_counters::bad_originator},
    {"bad address", &drop_counters::bad_address},
    {"bad gateway record", &drop_counters::bad_gateway},
    {"at cap", &drop_counters::at_cap},
    {"out of memory", &drop_counters::out_of_memory},
    {"control refused", &drop_counters::control_refused},
    {"reply limited", &drop_counters::reply_limited},
    {"no integrity block", &drop_counters::integrity_missing},
    {"unknown key id", &drop_counters::integrity_unknown_key},
    {"bad integrity block", &drop_counters::integrity_bad},
    {"replayed", &drop_counters::integrity_replayed},
};

}  // namespace kelp
