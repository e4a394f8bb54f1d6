// Placeholder until this part is built.
#include "core/node.hpp"
#include "core/timer.hpp"

namespace kelp {
void create_tables(node&) {}
bool open_routes_file(node&) { return true; }
void timer_tick(node&) {}
void age_tables(node&) {}
}  // namespace kelp
