/*
 * Turns differences between the node's tables and a remembered snapshot into operator events, and
 * formats the start, stop and per-message events. report_changes drives the comparison, neighbors
 * first and then routes, both against the node's event_state. Each half has a cheap test that ends
 * it early when nothing moved; otherwise it builds a fresh map, writes the differences and swaps
 * that map in as the next baseline. The MPR list is drawn from the new neighbor map, so it is
 * compared only after a neighbor change.
 */
#include "daemon/events.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <csignal>
#include <random>

#include "base/address.hpp"
#include "base/random.hpp"
#include "base/version.hpp"
#include "daemon/node.hpp"

namespace kelp {

namespace {

std::string dotted(uint32_t address_net) {
  return address_net == 0 ? "default" : address_text(address_net).s;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

const char* hops(uint16_t h) { return h == 1 ? "hop" : "hops"; }

// One symmetric neighbor's share of the set's fingerprint (a sum, so the
// table's order does not matter): a changed address or status changes the
// sum but for a chance of 2^-64. The key is drawn per process, so that
// neighbors announced from outside cannot be chosen to cancel out.
uint64_t neighbor_print(uint64_t key, uint32_t address, uint8_t status) {
  // The address sits above the low 8 bits that hold the status, so two different pairs never give
  // the same input to the mix.
  uint64_t state = ((static_cast<uint64_t>(address) << 8) | status) ^ key;
  return splitmix64(state);
}

uint64_t print_key() {
  // Drawn once, on the first call: sums from different calls are compared, so the key must not
  // change while the process runs.
  static const uint64_t key = [] {
    std::random_device source;
    return (static_cast<uint64_t>(source()) << 32) | source();
  }();
  return key;
}

void report_neighbors(node& n) {
  event_memory& m = n.event_state;
  // Most wake-ups change no neighbor: find that out with one pass and no
  // look-ups, as this runs after every receive.
  size_t symmetric = 0;
  uint64_t print = 0;
  const uint64_t key = print_key();
  n.neighbor_table.for_each([&](const neighbor_entry& e) {
    if (!is_symmetric(e.status)) return;
    ++symmetric;
    print += neighbor_print(key, e.address, e.status);
  });
  // Both tests count: a neighbor moving from one symmetric status to another leaves the number
  // alone and shows only in the sum.
  if (symmetric == m.symmetric.size() && print == m.symmetric_print) return;
  m.symmetric_print = print;
  std::unordered_map<uint32_t, uint8_t> now;
  n.neighbor_table.for_each([&](const neighbor_entry& e) {
    if (is_symmetric(e.status)) now.emplace(e.address, e.status);
  });
  for (const auto& [address, status] : now)
    if (!m.symmetric.count(address))
      event(n.events, event_level::info, "neighbor %s up: symmetric", dotted(address).c_str());
  for (const auto& [address, status] : m.symmetric)
    if (!now.count(address)) {
      // An entry still in the table has merely stopped being symmetric and is "lost"; one with no
      // entry left has "timed out".
      const neighbor_entry* e = olsr_lookup_neighbor_table(n, address);
      event(n.events, event_level::info, "neighbor %s down: %s", dotted(address).c_str(),
            e ? "lost" : "timed out");
    }
  // Swapped only after both loops, which need the old set; the MPR list below reads the new one.
  m.symmetric.swap(now);

  std::vector<uint32_t> mprs;
  for (const auto& [address, status] : m.symmetric)
    if (status == MPR_NEIGHBOR) mprs.push_back(ntohl(address));
  std::sort(mprs.begin(), mprs.end());
  if (mprs == m.mprs) return;
  std::string list;
  for (uint32_t a : mprs) list += (list.empty() ? "" : " ") + dotted(htonl(a));
  event(n.events, event_level::info, "MPR set changed: %s (%zu, was %zu)",
        list.empty() ? "none" : list.c_str(), mprs.size(), m.mprs.size());
  m.mprs.swap(mprs);
}

// The remembered calculation count starts at UINT64_MAX, so the first call gets past the early
// return even with an empty table.
void report_routes(node& n) {
  event_memory& m = n.event_state;
  // The routing table changes only in a calculation or when it is cleared.
  if (m.route_calculations == n.route_calculations && m.route_count == n.routing_table.size()) return;
  m.route_calculations = n.route_calculations;
  m.route_count = n.routing_table.size();
  std::unordered_map<uint32_t, event_memory::route> now;
  n.routing_table.for_each([&](const route_entry& r) {
    if (r.destination() != n.main_address)
      now.emplace(r.destination(), event_memory::route{r.next_hop, r.hop_count});
  });
  for (const auto& [dst, r] : now) {
    auto was = m.routes.find(dst);
    if (was == m.routes.end()) {
      event(n.events, event_level::info, "route added: %s via %s, %u %s", dotted(dst).c_str(),
            dotted(r.next_hop).c_str(), r.hop_count, hops(r.hop_count));
    } else if (was->second.next_hop != r.next_hop || was->second.hop_count != r.hop_count) {
      // A new next hop or hop count for a known destination makes one event with old and new
      // values, not a removal and an addition.
      event(n.events, event_level::info, "route changed: %s via %s, %u %s (was via %s, %u %s)",
            dotted(dst).c_str(), dotted(r.next_hop).c_str(), r.hop_count, hops(r.hop_count),
            dotted(was->second.next_hop).c_str(), was->second.hop_count, hops(was->second.hop_count));
    }
  }
  for (const auto& [dst, r] : m.routes)
    if (!now.count(dst))
      event(n.events, event_level::info, "route removed: %s (was via %s, %u %s)", dotted(dst).c_str(),
            dotted(r.next_hop).c_str(), r.hop_count, hops(r.hop_count));
  m.routes.swap(now);
}

}  // namespace

void report_changes(node& n) {
  // The snapshot stays untouched here, so a later call that does want info events reports the
  // whole accumulated difference.
  if (!n.events.wants(event_level::info)) return;
  report_neighbors(n);
  report_routes(n);
}

// Reads the settings as they stand, so interface and gateways must be in place first. Networks
// loaded by read_gateway_file appear last entry first, since it pushes each to the front.
void report_start(node& n) {
  const std::string dev = n.interface_list.empty() ? "?" : n.interface_list.front()->name;
  std::string gateways;
  for (const gateway_entry& g : n.local_gateways)
    gateways +=
        std::string(gateways.empty() ? "" : ",") + address_text(g.net).s + "/" + address_text(g.mask).s;
  event(n.events, event_level::info,
        "start: kelpd %s on %s, address %s, %s, TC hop limit %u, static mode %s, gateway networks %s, "
        "trace %s, events at %s",
        KELP_VERSION, dev.c_str(), n.device.has_address ? address_text(n.main_address).s : "none",
        n.supplying ? "sending HELLO and TC" : "quiet (-q)", n.tc_hop_limit, n.static_mode ? "on" : "off",
        gateways.empty() ? "none" : gateways.c_str(), n.trace.open ? "on" : "off",
        event_level_name(n.events.level));
}

void report_stop(node& n, int signal_number) {
  // Counted at the time of the call, so this has to run before the routes are taken out of the
  // kernel.
  const size_t installed = olsr_count_kernel_routes(n).installed;
  event(n.events, event_level::notice, "stop: %s (%d), removing %zu routes from the kernel",
        signal_name(signal_number), signal_number, installed);
}

void report_failed_start(node& n, int status) {
  event(n.events, event_level::error, "stop: start-up failed (exit status %d); standard error says why",
        status);
}

// olsr_input passes the size from the message header, not that of the datagram, and checks for the
// debug level first, which spares building the address texts.
void report_message(node& n, const char* type, uint32_t originator, uint32_t sender, int size) {
  event(n.events, event_level::debug, "%s from %s via %s, %d bytes", type, dotted(originator).c_str(),
        dotted(sender).c_str(), size);
}

}  // namespace kelp
