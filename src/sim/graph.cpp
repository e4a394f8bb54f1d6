/*
 * Builds undirected graphs as one sorted neighbor set per node and measures them breadth-first.
 * The generators start from isolated nodes and link them through add_edge, which keeps the sets of
 * both ends in step. bfs_hops walks those sets; connected() judges a graph by one such walk, and
 * shortest_paths stores one walk per node, so that checking a next hop takes only look-ups.
 */
#include "sim/graph.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

namespace kelp::sim {

void graph::add_edge(size_t a, size_t b) {
  if (a == b) return;
  adj_[a].insert(b);
  adj_[b].insert(a);
}

void graph::remove_edge(size_t a, size_t b) {
  adj_[a].erase(b);
  adj_[b].erase(a);
}

// Each edge stands in the sets of both ends; a < b keeps one copy. Ascending a over sorted sets
// gives sorted pairs, which callers may search by bisection.
std::vector<std::pair<size_t, size_t>> graph::edges() const {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t a = 0; a < adj_.size(); ++a)
    for (size_t b : adj_[a])
      if (a < b) out.emplace_back(a, b);
  return out;
}

bool graph::connected() const {
  if (adj_.empty()) return true;
  std::vector<int> h = bfs_hops(*this, 0);
  return std::none_of(h.begin(), h.end(), [](int x) { return x == UNREACHABLE; });
}

graph chain(size_t count) {
  graph g(count);
  for (size_t i = 1; i < count; ++i) g.add_edge(i - 1, i);
  return g;
}

graph ring(size_t count) {
  graph g = chain(count);
  // With two nodes the closing edge would be the chain's own, with one a loop.
  if (count > 2) g.add_edge(count - 1, 0);
  return g;
}

graph grid(size_t width, size_t height) {
  graph g(width * height);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      size_t i = y * width + x;
      if (x + 1 < width) g.add_edge(i, i + 1);
      if (y + 1 < height) g.add_edge(i, i + width);
    }
  }
  return g;
}

graph random_geometric(size_t count, double radius, uint32_t seed) {
  // mt19937 output is fixed by the standard; the scaling is done here rather
  // than by a distribution, whose algorithm differs between libraries.
  std::mt19937 rng(seed);
  std::vector<std::pair<double, double>> pts(count);
  for (auto& p : pts) {
    // Dividing by 2^32 gives values from 0 up to but not including 1.
    p.first = rng() / 4294967296.0;
    p.second = rng() / 4294967296.0;
  }
  graph g(count);
  for (size_t a = 0; a < count; ++a) {
    for (size_t b = a + 1; b < count; ++b) {
      double dx = pts[a].first - pts[b].first, dy = pts[a].second - pts[b].second;
      if (std::sqrt(dx * dx + dy * dy) <= radius) g.add_edge(a, b);
    }
  }
  return g;
}

graph random_geometric_connected(size_t count, double radius, uint32_t seed, int tries) {
  graph g = random_geometric(count, radius, seed);
  for (int t = 1; t < tries && !g.connected(); ++t) g = random_geometric(count, radius, seed + t);
  return g;
}

std::vector<int> bfs_hops(const graph& g, size_t from) {
  std::vector<int> hops(g.size(), UNREACHABLE);
  std::deque<size_t> queue{from};
  hops[from] = 0;
  while (!queue.empty()) {
    size_t a = queue.front();
    queue.pop_front();
    for (size_t b : g.neighbors(a)) {
      if (hops[b] != UNREACHABLE) continue;
      hops[b] = hops[a] + 1;
      queue.push_back(b);
    }
  }
  return hops;
}

shortest_paths::shortest_paths(const graph& g) : g_(g) {
  hops_.reserve(g.size());
  for (size_t i = 0; i < g.size(); ++i) hops_.push_back(bfs_hops(g, i));
}

bool shortest_paths::valid_next_hop(size_t from, size_t via, size_t to) const {
  if (!g_.has_edge(from, via)) return false;
  int d = hops_[from][to];
  // d >= 1 rules out from == to. In a ring of four, 0 to 2 is 2 hops, and 1 and 3 are both 1 hop
  // from 2: either is valid.
  return d != UNREACHABLE && d >= 1 && hops_[via][to] == d - 1;
}

int shortest_paths::diameter() const {
  int d = 0;
  for (const auto& row : hops_)
    for (int h : row) d = std::max(d, h);
  return d;
}

}  // namespace kelp::sim
