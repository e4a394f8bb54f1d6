// Topologies for simulated meshes (chain, ring, grid, random geometric) and
// the breadth-first truth that the routes of every node are compared with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace kelp::sim {

// An undirected graph over nodes 0..size()-1: an edge is a link heard both
// ways, the only kind a route can use.
class graph {
 public:
  explicit graph(size_t count = 0) : adj_(count) {}

  size_t size() const { return adj_.size(); }
  void add_edge(size_t a, size_t b);
  void remove_edge(size_t a, size_t b);
  bool has_edge(size_t a, size_t b) const { return adj_[a].count(b) != 0; }
  const std::set<size_t>& neighbors(size_t a) const { return adj_[a]; }
  std::vector<std::pair<size_t, size_t>> edges() const;  // a < b, sorted
  bool connected() const;

 private:
  std::vector<std::set<size_t>> adj_;
};

graph chain(size_t count);
graph ring(size_t count);
// width x height nodes, node (x, y) is y * width + x, 4-neighborhood.
graph grid(size_t width, size_t height);
// Points drawn uniformly in the unit square from the seed; nodes closer than
// radius are linked. Deterministic for a seed.
graph random_geometric(size_t count, double radius, uint32_t seed);
// The same, drawing again from seed + 1, seed + 2, ... until the graph is
// connected (at most `tries` draws; the last draw is returned regardless).
graph random_geometric_connected(size_t count, double radius, uint32_t seed, int tries = 1000);

constexpr int UNREACHABLE = -1;

// Hop counts from one node to every node (0 to itself, UNREACHABLE).
std::vector<int> bfs_hops(const graph& g, size_t from);

// Hop counts between all pairs, [from][to].
class shortest_paths {
 public:
  explicit shortest_paths(const graph& g);
  int hops(size_t from, size_t to) const { return hops_[from][to]; }
  // True when via is a neighbor of from that lies on a shortest path to to.
  // Ties between such neighbors are broken by table order in the daemon,
  // so any of them is a correct next hop.
  bool valid_next_hop(size_t from, size_t via, size_t to) const;
  int diameter() const;  // longest finite distance

 private:
  graph g_;
  std::vector<std::vector<int>> hops_;
};

}  // namespace kelp::sim
