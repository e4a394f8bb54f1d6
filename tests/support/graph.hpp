// The topologies and breadth-first truth live with the simulated world in
// the library (kelpsim uses them too); tests name them as before.
#pragma once

#include "sim/graph.hpp"

namespace kelp::test {

using sim::bfs_hops;
using sim::chain;
using sim::graph;
using sim::grid;
using sim::random_geometric;
using sim::random_geometric_connected;
using sim::ring;
using sim::shortest_paths;
using sim::UNREACHABLE;

}  // namespace kelp::test
