// Topologies as the mesh harness names them: chain:N, ring:N, grid:RxC,
// random:N[:SEED[:RADIUS]] or a file of edges "A B", one a line, "#"
// comments, a lone name for a node without links. The random geometric
// graph draws the same points as the harness for the same seed, so a mesh
// simulated here is the mesh emulated there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/graph.hpp"

namespace kelp::sim {

struct topology {
  std::vector<std::string> names;  // node i's name
  graph g;
  std::string description;
};

// The topology, or nothing with the reason in error.
std::optional<topology> parse_topology(const std::string& source, std::string* error);

// A node by name, then by number from 1 (the harness counts so).
std::optional<size_t> find_node(const topology& t, const std::string& text);

// The generator of the harness's random numbers (Mersenne Twister seeded
// from an integer by key array, doubles of 53 bits), so that a seed draws
// the same points in both.
class harness_random {
 public:
  explicit harness_random(uint64_t seed);
  uint32_t next_u32();
  double next_double();  // in [0, 1)

 private:
  uint32_t mt_[624];
  int index_ = 624;
};

}  // namespace kelp::sim
