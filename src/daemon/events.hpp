// The operator events that the daemon's state changes make: neighbors that
// become symmetric or are lost, the MPR set, the routes, start and stop.
// State changes are found by comparing the tables with what was reported
// last, after each pass of the main loop, so that the tables' code stays
// as it is and a change undone within one pass makes no event.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/event.hpp"

namespace kelp {

struct node;

// What the events last reported.
struct event_memory {
  std::unordered_map<uint32_t, uint8_t> symmetric;  // neighbor: its status
  std::vector<uint32_t> mprs;                       // ascending, host order
  struct route {
    uint32_t next_hop;
    uint16_t hop_count;
  };
  std::unordered_map<uint32_t, route> routes;  // by destination, not the node itself
  uint64_t route_calculations = UINT64_MAX;
  size_t route_count = 0;
};

// Reports what changed since the last call: neighbors, MPR set, routes.
void report_changes(node& n);
// The start event, with the settings the daemon runs with.
void report_start(node& n);
// The stop event: the signal that asked for it.
void report_stop(node& n, int signal_number);
// A start-up that failed after the events were set up.
void report_failed_start(node& n, int status);
// Debug: one event per message received.
void report_message(node& n, const char* type, uint32_t originator, uint32_t sender, int size);

}  // namespace kelp
