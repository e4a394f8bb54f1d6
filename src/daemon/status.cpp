// The status answer. Every request gets the whole status in one datagram,
// but for one that asks for the metrics (metrics.hpp).
#include "daemon/status.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/address.hpp"
#include "base/limits.hpp"
#include "base/log.hpp"
#include "daemon/changes.hpp"
#include "daemon/integrity.hpp"
#include "daemon/metrics.hpp"
#include "daemon/node.hpp"

namespace kelp {

namespace {

// Bounds the work of one status_serve call: after 16 requests control goes back to the main loop,
// so a steady stream of them cannot hold up the tick. Those still queued wait for a later pass.
constexpr int REQUESTS_PER_PASS = 16;
constexpr int REQUEST_BUFFER = 64;

// The other two overloads format their number and end here, so the tab and newline that separate
// items are written in one place. Names and values are not escaped and must contain neither.
void line(std::string& out, const char* name, const char* value) {
  out += name;
  out += '\t';
  out += value;
  out += '\n';
}

// The digits argument tells this overload from the integer one: 0.5 with 2 digits gives "0.50". A
// text too long for the buffer is cut, not overrun.
void line(std::string& out, const char* name, double value, int digits) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", digits, value);
  line(out, name, b);
}

// The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
void line(std::string& out, const char* name, uint64_t value) {
  char b[24];
  std::snprintf(b, sizeof b, "%" PRIu64, value);
  line(out, name, b);
}

// What the node puts on the air: totals, then rates over the last ticks.
void traffic_lines(std::string& out, const node& n) {
  const traffic_counters& c = n.traffic;
  line(out, "sent datagrams", c.sent_datagrams);
  line(out, "sent bytes", c.sent_bytes);
  line(out, "sent messages", c.sent_messages);
  line(out, "received datagrams", c.received_datagrams);
  line(out, "received bytes", c.received_bytes);
  // Rates come from the samples that timer_tick stores, set against the current totals and clock.
  const traffic_rates r = traffic_rates_of(n.traffic_samples, c, n.now_ms);
  // Dividing by 1000.0 keeps the fraction: a window of 2500 ms prints as 2.5.
  line(out, "traffic window seconds", static_cast<double>(r.window_ms) / 1000.0, 1);
  line(out, "sent datagrams per second", r.sent_datagrams, 2);
  line(out, "sent bytes per second", r.sent_bytes, 1);
  line(out, "sent bytes per second on the wire", r.sent_wire_bytes, 1);
  line(out, "messages per datagram", r.messages_per_datagram, 2);
  line(out, "received datagrams per second", r.received_datagrams, 2);
  line(out, "received bytes per second", r.received_bytes, 1);
}

// The address is tested first, so a node without one reports "no address" even while its link is
// up.
const char* state_of(const node& n) {
  if (!n.device.has_address) return "no address";
  return n.device.link_up ? "up" : "down";
}

}  // namespace

state_counts count_state(const node& n) {
  state_counts c;
  n.neighbor_table.for_each([&](const neighbor_entry& e) { c.symmetric += is_symmetric(e.status); });
  n.routing_table.for_each_in_order([&](const route_entry& r) { c.routes += r.destination() != n.main_address; });
  const kernel_route_counts k = olsr_count_kernel_routes(n);
  c.in_sync = k.in_sync;
  c.pending = k.pending;
  return c;
}

std::string status_socket_name(const std::string& device) { return "kelpd-status/" + device; }

std::string status_text(const node& n) {
  std::string out;
  // An empty interface list gives an empty value here, and front() is not called on it.
  const std::string dev = n.interface_list.empty() ? "" : n.interface_list.front()->name;
  line(out, "address", n.device.has_address ? address_text(n.main_address).s : "none");
  line(out, "interface", dev.c_str());
  line(out, "state", state_of(n));
  // Whole seconds, rounded down: 5999 ms gives 5. main_loop_once refreshes now_ms before it calls
  // status_serve.
  line(out, "uptime seconds", (n.now_ms - n.device.started_ms) / 1000);
  std::string integrity = "off";
  if (integrity_enabled(n))
    integrity = "key " + std::to_string(n.integrity.keys.sender().id) + " signing, " +
                std::to_string(n.integrity.keys.keys.size()) + " accepted";
  line(out, "integrity", integrity.c_str());

  // These names bind by position, so they must follow the field order of state_counts. All four
  // fields are size_t, and a reordering would compile and swap the figures.
  const auto [symmetric, routes, in_sync, pending] = count_state(n);
  line(out, "neighbors", n.neighbor_table.size());
  line(out, "symmetric neighbors", symmetric);
  line(out, "two-hop neighbors", n.two_hop_neighbor_table.size());
  line(out, "MPR selectors", n.mpr_selector_table.size());
  line(out, "topology destinations", n.dest_topo_table.size());
  line(out, "topology last hops", n.top_last_table.size());
  line(out, "attached networks", n.attached_gw_list.size());
  line(out, "routes", routes);
  line(out, "kernel routes in sync", in_sync);
  line(out, "kernel routes pending", pending);
  line(out, "kernel routes repaired", static_cast<uint64_t>(n.view.repairs));
  traffic_lines(out, n);
  // Driven by the table: a counter added to DROP_COUNTER_FIELDS gets its line without a change
  // here.
  for (const drop_counter_field& f : DROP_COUNTER_FIELDS)
    line(out, (std::string("dropped: ") + f.name).c_str(), n.drops.*f.member);
  return out;
}

void status_start(node& n) {
  if (n.interface_list.empty()) return;
  const std::string name = status_socket_name(n.interface_list.front()->name);
  int sock = -1;
  if (!n.sys->open_local_socket(name.c_str(), &sock)) {
    char text[100];
    int code = 0;
    n.sys->get_last_error(text, &code);
    if (code == EADDRINUSE) {
      // Another process holds the name, maybe to answer in the daemon's
      // place: say so where the operator looks (kelpctl checks who answers).
      log_printf(n.log, "kelpd: status socket @%s is taken by another process\n", name.c_str());
      n.err.printf("kelpd: status socket @%s is taken by another process: kelpctl status will not reach "
                   "this daemon\n",
                   name.c_str());
      return;
    }
    log_printf(n.log, "kelpd: no status socket @%s: kelpctl status will not answer", name.c_str());
    return;
  }
  // select could not report an unregistered socket, so it is closed and status_socket keeps its
  // earlier value.
  if (!n.sys->add_desc(sock)) {
    n.sys->close_socket(sock);
    return;
  }
  // Stored only once open and registered; main_loop_once compares ready descriptors with it.
  n.status_socket = sock;
}

void status_serve(node& n) {
  uint8_t request[REQUEST_BUFFER];
  for (int i = 0; i < REQUESTS_PER_PASS; ++i) {
    local_peer peer;
    long got = n.sys->recv_local(n.status_socket, request, sizeof request, &peer);
    // Only a negative result ends the pass: an empty datagram gives 0 and is still answered. It
    // also keeps the cast to size_t below from seeing a negative length.
    if (got < 0) return;
    // The counts are those of a calculation that is not waiting.
    run_pending_changes(n);
    const std::string text =
        is_metrics_request(request, static_cast<size_t>(got)) ? metrics_text(n) : status_text(n);
    n.sys->send_local(n.status_socket, reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<int>(text.size()), peer);
  }
}

}  // namespace kelp
