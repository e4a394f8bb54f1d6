// One daemon's whole state. Every function takes the node first, so one
// process can run many nodes (the simulator, the tests) side by side.
//
// The one header of this folder that the processing folders (neighborhood,
// routing, trace, static neighborhood) include: they read and write the
// state, and it must aggregate their tables, so it sits above them. It
// holds records only and includes no other header of this folder, so
// nothing else of the daemon is reachable from below; calls go downwards
// only.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <forward_list>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/address.hpp"
#include "base/event.hpp"
#include "base/fair_share.hpp"
#include "base/interface.hpp"
#include "base/keys.hpp"
#include "base/limits.hpp"
#include "base/log.hpp"
#include "base/stream.hpp"
#include "base/traffic.hpp"
#include "base/time.hpp"
#include "base/yarl.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "routing/duplicate_table.hpp"
#include "routing/kernel_routes.hpp"
#include "routing/kernel_view.hpp"
#include "routing/routing_table.hpp"
#include "routing/tc.hpp"
#include "routing/topology_table.hpp"
#include "trace/trace.hpp"
#include "wire/format.hpp"
#include "wire/integrity.hpp"
#include "wire/packet.hpp"

namespace kelp {

// The device as the daemon sees it between notifications.
// Keyed integrity (daemon/integrity.hpp): the keys and the replay state of
// every sender heard.
struct integrity_state {
  key_ring keys;
  // The next counter this node signs with. Seeded from the wall clock in
  // microseconds at start and raised by one per datagram, so that a node
  // restarted later starts above every counter it used before (it sends
  // far fewer than a million datagrams a second) without a state file.
  uint64_t next_counter = 0;
  // Daemons (port 698) and operators' tools keep counters of their own,
  // so one host's daemon and its kelpctl do not refuse each other.
  std::unordered_map<uint32_t, replay_window> mesh_senders;
  std::unordered_map<uint32_t, replay_window> control_senders;
};

struct device_watch {
  bool link_up = true;
  bool has_address = true;
  // The address given up at the last change: heard from neighbors that
  // have not yet noticed, it must not become state again for a while.
  uint32_t former_address = 0;
  uint64_t former_until_ms = 0;
  // The neighbors whose HELLOs may still name the former address for the
  // old identity: those of the change, and any whose last HELLO named it.
  // The window ends when none is left (a newcomer may take the address).
  std::vector<uint32_t> former_named_by;
  uint64_t started_ms = 0;
  // A /31 or /32 address the device has and the node does not take (said
  // once per address).
  uint32_t narrow_address = 0;

  bool is_former(uint32_t address, uint64_t now_ms) const {
    return address != 0 && address == former_address && now_ms < former_until_ms;
  }
};

// What the events last reported.
struct event_memory {
  std::unordered_map<uint32_t, uint8_t> symmetric;  // neighbor: its status
  uint64_t symmetric_print = 0;                     // fingerprint of `symmetric`
  std::vector<uint32_t> mprs;                       // ascending, host order
  struct route {
    uint32_t next_hop;
    uint16_t hop_count;
  };
  std::unordered_map<uint32_t, route> routes;  // by destination, not the node itself
  uint64_t route_calculations = UINT64_MAX;
  size_t route_count = 0;
};

// The secret of the reply cookies (daemon/reply_cookie.hpp).
struct cookie_secret {
  uint8_t key[16] = {};
  bool ready = false;
};

// Reply budgets of the request limits (daemon/reply_limit.hpp).
struct token_bucket {
  int64_t tokens = 0;  // in thousandths (per address: milliseconds of credit)
  uint64_t at_ms = 0;  // last refill
};

struct reply_limits {
  std::unordered_map<uint32_t, token_bucket> senders;
  token_bucket total;
  bool total_started = false;
};

// How long a calculation that only the topology asks for may wait. While a
// large mesh converges every node hears a changed TC many times a second;
// waiting merges them into one calculation and delays a route by at most
// this much (kelpsim's figures in the README show the choice).
constexpr uint64_t ROUTE_DELAY_MS = 250;

struct node {
  explicit node(yarl& layer) : sys(&layer) { log.sys = &layer; }
  node(const node&) = delete;
  node& operator=(const node&) = delete;

  yarl* sys;
  stream out = stream::of_file(stdout);
  stream err = stream::of_file(stderr);
  // Directory that relative file names (log, routes, topology.net, trace
  // files) are taken in; empty for the current directory.
  std::string dir;

  // Command line.
  int supplying = 1;
  int debug_level = 0;
  int static_mode = 0;
  std::vector<uint32_t> control_hosts;  // -c: hosts allowed to change state
  // -H: the hop count this node puts into the TCs it originates. Forwarders
  // only decrease what they receive, so a mesh deeper than the limit needs
  // it raised on every node.
  uint8_t tc_hop_limit = TC_INITIAL_HOP_COUNT;

  // Socket and identity.
  uint16_t olsr_port = OLSR_PORT;  // olsr_service, host order
  sockaddr_in bind_address{};
  int olsr_socket = -1;
  sockaddr_in own_address{};
  uint32_t main_address = 0;
  std::forward_list<gateway_entry> local_gateways;  // read last stands first
  uint64_t next_tick = 0;
  bool desc_added = false;

  // Interfaces.
  std::forward_list<std::string> interface_names;  // newest first
  std::vector<std::unique_ptr<interface>> interface_list;

  // Log.
  log_file log;
  // Operator events (-l, -e), and what they last reported. The writer that
  // start-up installs once the command line is read (syslog or standard
  // error); tests set events.write themselves.
  event_sink events;
  event_memory event_state;
  std::function<void(event_level, const std::string&)> process_event_writer;

  // Clock.
  timeval now;
  uint64_t now_ms = 0;

  // Timer and hold times.
  int hello_timer = 0;
  int tc_timer = 0;
  int tc_changed = 0;
  timeval neighbor_hold_time;
  timeval topology_hold_time;
  timeval duplicate_hold_time;
  timeval gateway_hold_time;
  timeval fixed_hold_time;
  int routes_handle = -1;

  // Neighborhood.
  neighbor_table_t neighbor_table;
  // Neighbors never symmetric, oldest first: they give way at the cap.
  std::deque<uint32_t> unconfirmed_neighbors;
  two_hop_neighbor_table_t two_hop_neighbor_table;
  mpr_selector_table_t mpr_selector_table;
  size_t two_hop_link_count = 0;  // links of all neighbors together
  uint16_t mpr_seq_nu = 0;
  uint16_t mssn = 0;
  bool neighborhood_changed = false;
  bool topology_changed = false;

  // Topology and routing.
  duplicate_table_t duplicate_table;
  duplicate_index_t duplicate_index;
  topology_id_table topology_ids;  // numbers, records and links of both tables
  top_last_table_t top_last_table{topology_ids};
  dest_topo_table_t dest_topo_table{topology_ids};
  size_t topology_link_count = 0;  // destinations of all last hops together
  attached_gw_list_t attached_gw_list;
  // Gateway records heard second hand, checked against the routes of the
  // calculation that follows their TC.
  std::vector<gateway_entry> gateway_records_to_check;
  // Networks that expired here lately, not to be learned back second hand.
  attached_gw_list_t retired_gw_list;
  routing_table_t routing_table;
  routing_table_t old_routing_table;
  // Stamp of the route calculation in progress; destinations carry the
  // stamp of the last calculation that gave them a route.
  uint32_t route_generation = 0;
  uint64_t route_calculations = 0;  // for the simulator's figures
  // The largest hop count of routing_table, and the calculation it was
  // taken from (a TC copy that came a shorter way asks for it).
  uint16_t route_depth = 0;
  uint64_t route_depth_of = UINT64_MAX;
  // What the node installed in the kernel, and what it still has to.
  kernel_state kernel;

  // Output packet.
  uint8_t packet[MAXPACKETSIZE] = {};
  int pending_length = 0;
  uint16_t hello_seqno = 1;
  uint16_t tc_seqno = 1;

  // Airtime. -J: forwarded messages wait in the output packet for others
  // to share its datagram, until the node's next slot (see slot_ms), at
  // most hold_window_ms after they came; 0 sends at the end of each
  // received datagram, and own messages exactly at the tick. Start-up sets
  // the daemon's default; a bare node keeps the old timing.
  uint32_t hold_window_ms = 0;
  uint64_t output_deadline_ms = 0;  // when the pending packet leaves; 0 none
  // While slots run, datagrams arriving are read at the next slot rather
  // than each waking the process: what they forward leaves in the same
  // packet either way. Off in a bare node; the daemon's main turns it on.
  bool input_waits_for_output = false;
  // Slots: the first is the deadline drawn when a forwarded message enters
  // the empty packet; while datagrams keep coming, another follows each
  // within the window, and the tick waits for the next one. Forwarded
  // messages leave at the slot. 0: no slot runs.
  uint64_t slot_ms = 0;
  uint64_t slot_received = 0;  // datagrams received when the slot began
  // Forwarded TCs that wait whole in the pending packet, by originator and
  // sequence number, and where: a copy of one that arrives with more hops
  // left raises the waiting copy's hop count instead of going out again.
  struct held_tc {
    uint32_t originator;
    uint16_t seq;
    uint16_t at;
  };
  std::vector<held_tc> held_tcs;
  // The tick (and with it the node's own HELLO and TC) runs up to
  // tick_jitter_ms before its point on the grid, by tick_advance_ms drawn
  // afresh for each tick, so that nodes started together do not stay in
  // step. The grid itself does not move.
  uint32_t tick_jitter_ms = 0;
  uint32_t tick_advance_ms = 0;
  // -F: own TCs that repeat the last full one alternate between the hop
  // limit and a radius of two; a TC that says something new goes full.
  bool scoped_floods = false;
  uint64_t last_full_tc = 0;  // digest of the last TC sent with the full limit
  int full_repeats = 0;       // full TCs in a row with that content

  // Static neighborhood.
  std::forward_list<uint32_t> allowed_neighbors;
  uint32_t default_router = 0;

  // The device and the kernel's routes as the kernel's notifications tell.
  device_watch device;
  kernel_view view{kernel};
  int status_socket = -1;  // the local socket kelpctl status asks on

  // Tracing.
  trace_state trace;

  // What the network may cost: table caps and drop counters by reason.
  cap_state limits;
  // What each neighbor put into the duplicate and topology tables.
  neighbor_shares shares;
  drop_counters drops;
  traffic_counters traffic;
  traffic_history traffic_samples;  // taken at every tick, for the rates
  reply_limits replies;
  // -k: the keys datagrams are signed and checked with; empty without.
  integrity_state integrity;
  cookie_secret cookies;
  // Device indexes of the mesh interface and of loopback, against which the
  // arrival interface of each datagram is checked; 0 when unknown.
  int mesh_ifindex = 0;
  int loopback_ifindex = 0;
  // Base name of the gateway file (-g), which TRACE ON may not name.
  std::string gateway_file_name;
  // Set during a receive pass: HELLO and TC processing leave the change
  // step (MPR selection, route calculation) to the end of the pass.
  bool defer_changes = false;
  // When the route calculation that a topology change asked for is due;
  // 0 when none waits. A neighborhood change does not wait.
  uint64_t route_deadline_ms = 0;
  uint64_t route_delay_ms = ROUTE_DELAY_MS;

  // Relative file names are taken in dir.
  std::string path(const char* name) const { return dir.empty() ? std::string(name) : dir + "/" + name; }
};

// An address that may name a neighbor, an originator or a destination: not
// special (0, broadcast, loopback, multicast) and neither one of the node's
// interface addresses nor their broadcast addresses.
inline bool address_can_be_state(const node& n, uint32_t address_net) {
  if (is_special_address(address_net)) return false;
  if (address_net == n.main_address) return false;
  // The address given up at the last change, still named by neighbors that
  // have not yet noticed.
  if (n.device.is_former(address_net, n.now_ms)) return false;
  for (const auto& i : n.interface_list)
    if (address_net == i->address.sin_addr.s_addr || address_net == i->broadcast.sin_addr.s_addr)
      return false;
  return true;
}

// True when a table fed from the network must not grow past size entries:
// the refusal is counted and logged once per interval.
inline bool at_cap(node& n, cap_kind k, size_t size) {
  const int i = static_cast<int>(k);
  const bool logged = n.limits.logged[i];
  const uint64_t logged_at = n.limits.logged_at_ms[i];
  if (!cap_reached(n.limits, n.log, n.now_ms, k, size)) return false;
  // An event whenever the log tells it: once per interval.
  if (!logged || n.limits.logged_at_ms[i] != logged_at)
    event(n.events, event_level::warning, "cap reached: %s (%zu), new entries refused", cap_name(k),
          n.limits.caps.of(k));
  ++n.drops.at_cap;
  return true;
}

// True when the neighbor's share of a table is full (see at_cap).
inline bool at_share(node& n, cap_kind k, size_t held, uint32_t neighbor) {
  if (!share_reached(n.limits, n.log, n.now_ms, k, held, neighbor)) return false;
  ++n.drops.at_cap;
  return true;
}
inline bool at_share(node& n, cap_kind k, share_kind s, uint32_t neighbor) {
  return at_share(n, k, n.shares.count(neighbor, s), neighbor);
}

}  // namespace kelp
