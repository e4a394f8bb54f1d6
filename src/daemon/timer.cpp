// The two-second tick and table creation. The tick decides what it sends
// before it ages the tables, so a change found by the ageing (a selector
// expiring) brings the TC forward to the next tick, not this one.
#include "daemon/timer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "daemon/build.hpp"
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
    for_each_interface(n, tc_build, nullptr, &tcpacket);
    n.tc_timer = 0;
    n.tc_changed = 0;
  }
  if (n.pending_length) for_each_interface(n, flush_packet, nullptr, nullptr);
  trace_check_size(n);
  kernel_watch_tick(n);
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

void main_loop_once(node& n) {
  uint64_t clock = n.sys->get_curr_time();
  int32_t timeout = 0;
  if (n.next_tick > clock) {
    uint64_t wait = n.next_tick - clock;
    timeout = wait > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(wait);
  }

  select_result res;
  if (!n.sys->select(timeout, &res)) return;

  if (res.code == SELECT_TIMEOUT) {
    timer_tick(n);
    // On the grid, never from the clock: missed ticks run back to back.
    n.next_tick += TICK_MS;
    report_changes(n);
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
