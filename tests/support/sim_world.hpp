// The simulated world lives in the library (kelpsim runs it too); tests
// name it as before.
#pragma once

#include "sim/sim_world.hpp"
#include "support/graph.hpp"

namespace kelp::test {

using sim::count_messages;
using sim::hello_links;
using sim::messages_of;
using sim::route_map;
using sim::route_view;
using sim::sim_node;
using sim::sim_world;
using sim::sim_world_options;
using sim::wire_message;

}  // namespace kelp::test
