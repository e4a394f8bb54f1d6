// The periodic timer, table creation and ageing.
#pragma once

#include <cstdint>

namespace kelp {

struct node;

constexpr int TICK_MS = 2000;

// Opens "routes", sets the hold times, empties the tables and zeroes the
// sequence numbers. False when "routes" cannot be opened: "error" has been
// printed and the process must end with status 0.
bool create_tables(node& n);
// The neighbor, topology, duplicate and gateway hold times, as start-up sets
// them (the fixed-neighbor hold time comes with the static neighborhood).
void set_hold_times(node& n);
// Creates or empties "routes" and keeps it open in routes_handle; false (and
// "error" printed) when it cannot.
bool open_routes_file(node& n);
// One pass of the main loop: wait until the next tick or a datagram, then
// tick or drain.
void main_loop_once(node& n);
// One two-second tick: ageing, the change step, periodic HELLO and TC.
void timer_tick(node& n);
// Draws how long before its grid point the coming tick runs: up to
// tick_jitter_ms, none without jitter.
void draw_tick_advance(node& n);
// When the coming tick runs: its point on the grid less the advance drawn.
uint64_t tick_time(const node& n);
// When the main loop must wake at the latest: the tick, or the output
// packet's deadline when that comes first.
uint64_t next_wakeup_ms(const node& n);
// One ageing pass over every table, in a fixed order, then the change step.
void age_tables(node& n);

}  // namespace kelp
