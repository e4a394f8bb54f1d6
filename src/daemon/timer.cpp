// The two-second tick and table creation. The tick decides what it sends
// before it ages the tables, so a change found by the ageing (a selector
// expiring) brings the TC forward to the next tick, not this one.
#include "daemon/timer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.hpp"
#include "daemon/build.hpp"
#include "daemon/changes.hpp"
#include "daemon/kernel_watch.hpp"
#include "daemon/events.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "daemon/process.hpp"
#include "daemon/socket.hpp"
#include "daemon/status.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/olsr.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "routing/duplicate_table.hpp"
#include "routing/kernel_routes.hpp"
#include "routing/routing_table.hpp"
#include "routing/tc.hpp"
#include "routing/topology_table.hpp"

namespace kelp {

namespace {

constexpr uint32_t NEIGHBOR_HOLD_MS = 6000;
constexpr uint32_t TOPOLOGY_HOLD_MS = 16000;
constexpr uint32_t DUPLICATE_HOLD_MS = 12000;
constexpr uint32_t GATEWAY_HOLD_MS = 48000;

constexpr int HELLO_INTERVAL_S = 2;
constexpr int TC_INTERVAL_S = 6;
constexpr int TICK_S = TICK_MS / 1000;
// The hop count of a scoped TC: its originator's neighbors and theirs.
constexpr uint8_t SCOPED_TC_RADIUS = 2;
// Full TCs of the same content before the first scoped one.
constexpr int FULL_BEFORE_SCOPED = 2;

}  // namespace

bool open_routes_file(node& n) {
  if (n.routes_handle >= 0) {
    ::close(n.routes_handle);
    n.routes_handle = -1;
  }
  // Emptied at start-up and then left alone: nothing is written into it.
  int fd = ::open(n.path("routes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    n.out.printf("error\n");
    errno = e;  // the caller says why
    return false;
  }
  n.routes_handle = fd;
  return true;
}

void set_hold_times(node& n) {
  n.neighbor_hold_time = ms_to_time(NEIGHBOR_HOLD_MS);
  n.topology_hold_time = ms_to_time(TOPOLOGY_HOLD_MS);
  n.duplicate_hold_time = ms_to_time(DUPLICATE_HOLD_MS);
  n.gateway_hold_time = ms_to_time(GATEWAY_HOLD_MS);
}

bool create_tables(node& n) {
  if (!open_routes_file(n)) return false;

  set_hold_times(n);

  // Neighbors first: their links reach into the two-hop table.
  olsr_free_neighbor_table(n);
  olsr_free_two_hop_neighbor_table(n);
  olsr_free_mpr_selector_table(n);
  olsr_free_duplicate_table(n);
  olsr_free_topology_table(n);
  n.routing_table.clear();
  n.old_routing_table.clear();

  n.mpr_seq_nu = 0;
  n.mssn = 0;
  return true;
}

namespace {

// What a TC says: its MSSN, selectors and gateway records, in order.
uint64_t tc_digest(const tc_message& tc) {
  uint64_t h = 1469598103934665603ull;
  auto add = [&h](uint32_t v) {
    for (int k = 0; k < 4; ++k) h = (h ^ ((v >> (8 * k)) & 0xff)) * 1099511628211ull;
  };
  add(tc.tc_mssn);
  for (const mprs_entry& m : tc.tc_mprsaddr) add(m.address);
  add(0xffffffffu);  // selectors end here
  for (const gateway_entry& g : tc.tc_gwinfo) {
    add(g.gw);
    add(g.net);
    add(g.mask);
  }
  return h;
}

// Scoped floods. A TC that repeats what the last full ones said reaches
// only two hops every second time: nodes further away hear it every other
// interval, within their topology hold time. One that says something new
// goes to the full limit, and so does its first repeat, as paths that
// were still forming may have kept the first from far nodes.
void scope_tc(node& n, tc_message& tc) {
  const uint64_t digest = tc_digest(tc);
  if (digest != n.last_full_tc) n.full_repeats = 0;
  if (n.full_repeats >= FULL_BEFORE_SCOPED && tc.tc_hopcount > SCOPED_TC_RADIUS) {
    tc.tc_hopcount = SCOPED_TC_RADIUS;
    n.full_repeats = FULL_BEFORE_SCOPED - 1;  // the next one goes full
    return;
  }
  n.last_full_tc = digest;
  ++n.full_repeats;
}

}  // namespace

void timer_tick(node& n) {
  read_clock(*n.sys, &n.now, &n.now_ms);
  retry_lost_log(n);
  n.hello_timer += TICK_S;
  n.tc_timer += TICK_S;

  const bool send_hello = n.supplying && n.hello_timer >= HELLO_INTERVAL_S;
  const bool send_tc = n.supplying && n.tc_timer >= (n.tc_changed ? TICK_S : TC_INTERVAL_S);

  age_tables(n);

  if (send_hello) {
    hello_message hellopacket;
    olsr_build_hello_packet(n, hellopacket);
    for_each_interface(n, hello_build, &hellopacket, nullptr);
    n.hello_timer = 0;
  }
  if (send_tc) {
    log_printf(n.log, "TIMER:e' scaduto il timer per tc ");
    tc_message tcpacket;
    olsr_build_tc_packet(n, tcpacket);
    if (n.scoped_floods) scope_tc(n, tcpacket);
    for_each_interface(n, tc_build, nullptr, &tcpacket);
    n.tc_timer = 0;
    n.tc_changed = 0;
  }
  // Own messages that joined forwarded ones waiting for their deadline
  // leave with them; at once when the tick waited for that deadline.
  if (n.pending_length && (!n.output_deadline_ms || n.output_deadline_ms <= n.now_ms)) flush_at_deadline(n);
  trace_check_size(n);
  kernel_watch_tick(n);
  sample_traffic(n.traffic_samples, n.traffic, n.now_ms);
  // Lines of the last two seconds leave together.
  log_flush(n.log);
  n.out.flush();
}

void draw_tick_advance(node& n) { n.tick_advance_ms = draw_delay_ms(n, n.tick_jitter_ms); }

uint64_t tick_time(const node& n) {
  const uint64_t t = n.next_tick > n.tick_advance_ms ? n.next_tick - n.tick_advance_ms : 0;
  // While slots run, the tick waits for the one that follows it (at most
  // the window later): own messages leave with the forwarded ones, in one
  // wake-up and one datagram.
  return n.slot_ms > t ? n.slot_ms : t;
}

uint64_t next_wakeup_ms(const node& n) {
  uint64_t t = tick_time(n);
  if (n.pending_length && n.output_deadline_ms && n.output_deadline_ms < t) t = n.output_deadline_ms;
  if (n.route_deadline_ms && n.route_deadline_ms < t) t = n.route_deadline_ms;
  if (n.slot_ms && n.slot_ms < t) t = n.slot_ms;
  return t;
}

void age_tables(node& n) {
  olsr_timeout_duplicate_table(n);
  olsr_timeout_mpr_selector_table(n);
  olsr_timeout_neighbor_table(n);
  olsr_timeout_topology_table(n);
  olsr_timeout_attached_gw(n);
  olsr_process_changes(n);
  // Kernel calls that failed are tried again here, not only when the
  // routes change.
  olsr_sync_kernel_routes(n);
}

namespace {

// Another slot follows while datagrams keep coming; the next one is drawn
// near the window's end so that neighbors' slots do not stay in step.
void end_slot(node& n, uint64_t clock) {
  if (n.traffic.received_datagrams == n.slot_received) {
    n.slot_ms = 0;
    return;
  }
  n.slot_ms = clock + n.hold_window_ms - draw_delay_ms(n, n.hold_window_ms / 8);
  n.slot_received = n.traffic.received_datagrams;
}

// The wait for `wake` is over: what is due by then runs. The tick comes
// first, so that own messages join forwarded ones whose deadline is due.
void run_due(node& n, uint64_t wake) {
  const uint64_t clock = std::max(n.sys->get_curr_time(), wake);
  if (tick_time(n) <= clock) {
    timer_tick(n);
    // On the grid, never from the clock: missed ticks run back to back.
    n.next_tick += TICK_MS;
    draw_tick_advance(n);
    report_changes(n);
  }
  if (n.route_deadline_ms && n.route_deadline_ms <= clock) {
    read_clock(*n.sys, &n.now, &n.now_ms);
    run_due_changes(n);
  }
  if (n.output_deadline_ms && n.output_deadline_ms <= clock) flush_at_deadline(n);
  if (n.slot_ms && n.slot_ms <= clock) end_slot(n, clock);
}

}  // namespace

void main_loop_once(node& n) {
  uint64_t clock = n.sys->get_curr_time();
  const uint64_t wake = next_wakeup_ms(n);
  int32_t timeout = 0;
  if (wake > clock) {
    uint64_t wait = wake - clock;
    timeout = wait > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(wait);
  }

  // Forwarded messages wait for the slot: datagrams arriving meanwhile are
  // read then, in one pass ahead of what is due, rather than each waking
  // the process.
  const bool hold = n.input_waits_for_output && n.olsr_socket >= 0 &&
                    ((n.pending_length != 0 && n.output_deadline_ms != 0) || n.slot_ms != 0);
  if (n.input_waits_for_output && n.olsr_socket >= 0) n.sys->hold_desc(n.olsr_socket, hold);

  select_result res;
  if (!n.sys->select(timeout, &res)) return;

  if (res.code == SELECT_TIMEOUT) {
    if (hold) {
      read_clock(*n.sys, &n.now, &n.now_ms);
      receive_held_packets(n, n.olsr_socket);
      report_changes(n);
    }
    run_due(n, wake);
    return;
  }

  read_clock(*n.sys, &n.now, &n.now_ms);
  if (res.ready == n.olsr_socket)
    receive_packets(n, n.olsr_socket);
  else if (res.ready == n.view.desc && n.view.desc >= 0)
    kernel_watch_events(n);
  else if (res.ready == n.status_socket && n.status_socket >= 0)
    status_serve(n);
  else
    n.err.printf("Unknown error: sockets do not match\n");
  report_changes(n);
}

}  // namespace kelp
