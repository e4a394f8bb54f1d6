/*
 * Recognises a monitoring request and renders one node's state as text. The text is built in a
 * single string in a fixed order, from identity and link through traffic, table sizes and kernel
 * routes to the drop counters. The node is only read, and nothing is kept between calls, so each
 * reply shows the values of that moment.
 */
#include "daemon/metrics.hpp"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/address.hpp"
#include "base/limits.hpp"
#include "base/version.hpp"
#include "daemon/node.hpp"
#include "daemon/status.hpp"

namespace kelp {

namespace {

void item(std::string& out, const std::string& key, uint64_t value) {
  // The largest uint64_t has 20 digits, so with its terminator it fits.
  char b[24];
  std::snprintf(b, sizeof b, "%" PRIu64, value);
  out += key + '\t' + b + '\n';
}

// "off-link source" -> "off_link_source".
std::string key_of(const char* name) {
  std::string k;
  // The casts matter: a negative char passed to isalnum or tolower is undefined behaviour.
  for (const char* c = name; *c; ++c)
    k += std::isalnum(static_cast<unsigned char>(*c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(*c)))
                                                      : '_';
  return k;
}

}  // namespace

bool is_metrics_request(const unsigned char* request, size_t length) {
  // sizeof counts the terminating NUL, so want is 7. Checking length first keeps memcmp and
  // request[want] inside the request: "metrics" and "metrics\nx" match, "metricsx" does not.
  const size_t want = sizeof METRICS_REQUEST - 1;
  return length >= want && std::memcmp(request, METRICS_REQUEST, want) == 0 &&
         (length == want || request[want] == '\n');
}

std::string metrics_text(const node& n) {
  std::string out;
  out += std::string("version\t") + KELP_VERSION + '\n';
  out += std::string("address\t") + (n.device.has_address ? address_text(n.main_address).s : "none") + '\n';
  item(out, "link_up", n.device.has_address && n.device.link_up);
  // Whole seconds, rounded down: 1999 ms gives 1.
  item(out, "uptime_seconds", (n.now_ms - n.device.started_ms) / 1000);
  item(out, "sent_datagrams", n.traffic.sent_datagrams);
  item(out, "sent_bytes", n.traffic.sent_bytes);
  item(out, "sent_messages", n.traffic.sent_messages);
  item(out, "received_datagrams", n.traffic.received_datagrams);
  item(out, "received_bytes", n.traffic.received_bytes);
  item(out, "route_calculations", n.route_calculations);

  // Bound by position, so these names must follow the order of count_state's result.
  const auto [symmetric, routes, in_sync, pending] = count_state(n);
  item(out, "routes", routes);
  item(out, "neighbors", n.neighbor_table.size());
  item(out, "symmetric_neighbors", symmetric);
  item(out, "two_hop_neighbors", n.two_hop_neighbor_table.size());
  item(out, "mpr_selectors", n.mpr_selector_table.size());
  item(out, "topology_destinations", n.dest_topo_table.size());
  item(out, "topology_last_hops", n.top_last_table.size());
  item(out, "attached_networks", n.attached_gw_list.size());
  item(out, "kernel_routes_in_sync", in_sync);
  item(out, "kernel_routes_pending", pending);
  item(out, "kernel_repairs", static_cast<uint64_t>(n.view.repairs));
  // Driven by the table: a counter added to DROP_COUNTER_FIELDS appears here by itself.
  for (const drop_counter_field& f : DROP_COUNTER_FIELDS) item(out, "dropped/" + key_of(f.name), n.drops.*f.member);
  return out;
}

}  // namespace kelp
