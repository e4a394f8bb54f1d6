// kelpsim: a whole mesh of real daemons on the simulated layer in virtual
// time. Runs a topology until every node's routes are the breadth-first
// truth, plays a script of events (cut, restore, kill, start, gateway),
// and reports convergence times, control traffic, route calculations and
// what the run cost the host.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_world.hpp"
#include "sim/topology.hpp"

namespace kelp::sim {

struct sim_event {
  enum class kind { cut, restore, kill, start, gateway };
  uint64_t at_ms = 0;  // virtual time from the first start
  kind what = kind::cut;
  size_t a = 0, b = 0;
  std::string network;  // gateway: "NET/LEN", or empty for none
  std::string text;     // as written, for the report
};

// One event a line: "SECONDS cut A B", "SECONDS restore A B", "SECONDS kill A",
// "SECONDS start A", "SECONDS gateway A NET/LEN|none"; "#" comments. Nodes by
// name or number from 1. Events are sorted by time, stable.
std::optional<std::vector<sim_event>> parse_events(std::istream& in, const topology& t, std::string* error);

struct kelpsim_options {
  int hop_limit = 16;         // -H of every daemon
  std::optional<uint32_t> hold_window_ms;  // -J of every daemon; its default when unset
  bool scoped_floods = false;              // -F of every daemon
  std::vector<size_t> quiet;  // nodes started with -q
  bool static_mode = false;   // one shared link, reach given by topology.net
  std::string key_file;       // -k of every daemon: signed datagrams; empty for none
  uint32_t seed = 1;
  uint64_t jitter_ms = 3;
  uint64_t timeout_ms = 600000;  // virtual, for each convergence
  uint64_t settle_ms = 10000;    // virtual time run after the last convergence
  uint64_t step_ms = 200;        // how often routes are compared with the truth
  uint64_t route_delay_ms = ROUTE_DELAY_MS;  // each daemon's wait for a topology-only calculation
  unsigned threads = 1;  // that run the nodes; the results are the same for any count
  std::vector<sim_event> events;
  // Called now and then with a line saying how far the run is.
  std::function<void(const std::string&)> progress;
  // Called with the world at the end of the run, before it is torn down.
  std::function<void(sim_world&)> at_end;
  // Called before the run with what the run cannot reach (a diameter
  // beyond the hop limit).
  std::function<void(const std::string&)> notice;
  // Leaves the world standing at the end (its files removed): a process
  // that exits next need not free a hundred thousand tables one by one.
  bool leave_world = false;
};

struct event_result {
  sim_event event;
  std::optional<uint64_t> reconverged_ms;  // from the event
  bool next_event_first = false;           // the next event came before convergence
};

// What the nodes sent and received together, as their counters tell.
struct traffic_totals {
  uint64_t sent_datagrams = 0, sent_bytes = 0, sent_messages = 0;
  uint64_t received_datagrams = 0, received_bytes = 0;
};

struct kelpsim_report {
  std::string description;
  size_t nodes = 0, links = 0;
  int diameter = 0;
  int hop_limit = 0;
  std::optional<uint32_t> hold_window_ms;
  bool scoped_floods = false;
  uint32_t seed = 0;
  uint64_t jitter_ms = 0;
  bool static_mode = false;
  bool beyond_limit = false;  // the diameter exceeds what the limit reaches
  std::optional<uint64_t> converged_ms;
  uint64_t virtual_ms = 0;
  uint64_t datagrams = 0, bytes = 0;
  uint64_t route_calculations = 0;
  // The settle time after the last convergence: the steady state.
  uint64_t steady_ms = 0;
  traffic_totals steady;
  // Of them, those made until the first convergence.
  std::optional<uint64_t> converging_calculations;
  // The last full comparison with the truth, at the end of the settle time:
  // running nodes whose routes differ (nothing when it did not run).
  std::optional<size_t> final_failing;
  std::vector<event_result> events;
  std::string start_failure;  // a node whose start-up ended the daemon
  // Host figures: differ from run to run.
  double wall_s = 0;
  long peak_rss_kb = 0;
  unsigned threads = 1;
};

// How far routes reach with a hop limit: a TC travels that many hops and
// names its originator's MPR selectors, one hop further.
constexpr int route_reach(int hop_limit) { return hop_limit + 1; }

kelpsim_report run_kelpsim(const topology& t, const kelpsim_options& o);
// What a run whose diameter exceeds the hop limit is told.
std::string limit_note(const kelpsim_report& r);

// The report as text lines or as one JSON object; without host figures the
// output depends on the inputs only.
std::string format_text(const kelpsim_report& r, bool host);
std::string format_json(const kelpsim_report& r, bool host);

}  // namespace kelp::sim
