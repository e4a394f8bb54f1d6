// The periodic timer, table creation and ageing.
#pragma once

namespace kelp {

struct node;

constexpr int TICK_MS = 2000;

void create_tables(node& n);
// Creates or empties "routes"; false when it cannot (the process ends, status 0).
bool open_routes_file(node& n);
void timer_tick(node& n);
void age_tables(node& n);

}  // namespace kelp
