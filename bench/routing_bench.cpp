// Full routing-table recalculation against a plain breadth-first search over
// the same graph in flat arrays. Graphs are random geometric graphs of mean
// degree about 8 with a fixed seed; the topology table holds what every
// other node's TCs would teach (each node a last hop advertising its
// neighbors) and the neighbor table holds the node's symmetric neighbors.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "base/page_array.hpp"
#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"

namespace {

using kelp::node;
using kelp::sim_yarl;

struct graph {
  int size = 0;
  std::vector<int> offsets;  // CSR: neighbors of v are adj[offsets[v] .. offsets[v + 1])
  std::vector<int> adj;
};

graph random_geometric(int size, double mean_degree, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coord(0.0, 1.0);
  std::vector<double> x(size), y(size);
  for (int i = 0; i < size; ++i) {
    x[i] = coord(rng);
    y[i] = coord(rng);
  }
  // Node 0, the one that calculates, sits nearest the centre: inside the
  // giant component rather than on some islet at the border.
  int centre = 0;
  for (int i = 1; i < size; ++i)
    if (std::hypot(x[i] - 0.5, y[i] - 0.5) < std::hypot(x[centre] - 0.5, y[centre] - 0.5)) centre = i;
  std::swap(x[0], x[centre]);
  std::swap(y[0], y[centre]);
  const double radius = std::sqrt(mean_degree / (M_PI * size));
  const int cells = std::max(1, static_cast<int>(1.0 / radius));
  std::vector<std::vector<int>> grid(static_cast<size_t>(cells) * cells);
  auto cell_of = [&](double v) { return std::min(cells - 1, static_cast<int>(v * cells)); };
  for (int i = 0; i < size; ++i)
    grid[static_cast<size_t>(cell_of(x[i])) * cells + cell_of(y[i])].push_back(i);

  std::vector<std::vector<int>> lists(size);
  for (int i = 0; i < size; ++i) {
    const int cx = cell_of(x[i]), cy = cell_of(y[i]);
    for (int gx = std::max(0, cx - 1); gx <= std::min(cells - 1, cx + 1); ++gx)
      for (int gy = std::max(0, cy - 1); gy <= std::min(cells - 1, cy + 1); ++gy)
        for (int j : grid[static_cast<size_t>(gx) * cells + gy]) {
          if (j == i) continue;
          const double dx = x[i] - x[j], dy = y[i] - y[j];
          if (dx * dx + dy * dy <= radius * radius) lists[i].push_back(j);
        }
  }
  graph g;
  g.size = size;
  g.offsets.push_back(0);
  for (const auto& l : lists) {
    g.adj.insert(g.adj.end(), l.begin(), l.end());
    g.offsets.push_back(static_cast<int>(g.adj.size()));
  }
  return g;
}

uint32_t address_of(int v) { return htonl(0x0a000001u + static_cast<uint32_t>(v)); }

const graph& cached_graph(int size) {
  static std::map<int, graph> graphs;
  auto it = graphs.find(size);
  if (it == graphs.end()) it = graphs.emplace(size, random_geometric(size, 8.0, 20261221u + size)).first;
  return it->second;
}

// The heap, its own mappings and the tables' pages.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd + kelp::page_array_mapped_bytes.load();
}

// Node 0 of the graph is the node that calculates. The heap its topology
// takes, and the memory of its two routing tables, are measured on the way.
struct routing_world {
  sim_yarl sys;
  node n{sys};
  size_t topology_bytes = 0;
  size_t routing_bytes = 0;
  explicit routing_world(const graph& g) {
    n.out = kelp::stream::null_sink();
    n.err = kelp::stream::null_sink();
    n.main_address = address_of(0);
    n.topology_hold_time = kelp::ms_to_time(16000);
    n.now = {100, 0};
    auto i = std::make_unique<kelp::interface>();
    i->name = "sim0";
    n.interface_list.push_back(std::move(i));

    for (int k = g.offsets[0]; k < g.offsets[1]; ++k) {
      auto e = std::make_unique<kelp::neighbor_entry>();
      e->address = address_of(g.adj[k]);
      e->status = kelp::SYM_NEIGHBOR;
      n.neighbor_table.insert(std::move(e));
    }
    const size_t before_topology = heap_in_use();
    for (int v = 1; v < g.size; ++v) {
      kelp::tc_message tc;
      tc.tc_originator = address_of(v);
      for (int k = g.offsets[v]; k < g.offsets[v + 1]; ++k) tc.tc_mprsaddr.push_front({address_of(g.adj[k])});
      kelp::top_last* t = kelp::olsr_insert_last_topology_table(n, tc);
      kelp::olsr_update_last_topology_table(n, t, tc);
    }
    topology_bytes = heap_in_use() - before_topology;
    kelp::olsr_calculate_routing_table(n);  // the kernel holds the routes from here on
    // Both tables are at their size from the second calculation on.
    kelp::olsr_calculate_routing_table(n);
    routing_bytes = n.routing_table.capacity_bytes() + n.old_routing_table.capacity_bytes();
  }
};

void BM_routing_calculation(benchmark::State& state) {
  const graph& g = cached_graph(static_cast<int>(state.range(0)));
  routing_world w(g);
  for (auto _ : state) {
    kelp::olsr_calculate_routing_table(w.n);
    benchmark::DoNotOptimize(w.n.routing_table.size());
  }
  state.counters["routes"] = static_cast<double>(w.n.routing_table.size());
  state.counters["edges"] = static_cast<double>(g.adj.size());
  // Per node known: what a node pair costs in a mesh where every node
  // knows every other.
  state.counters["topology_B_per_node"] = static_cast<double>(w.topology_bytes) / (g.size - 1);
  state.counters["routing_B_per_node"] = static_cast<double>(w.routing_bytes) / w.n.routing_table.size();
}

// Recalculation after a neighbor came or went: the kernel update has work.
void BM_routing_calculation_with_change(benchmark::State& state) {
  const graph& g = cached_graph(static_cast<int>(state.range(0)));
  routing_world w(g);
  kelp::neighbor_entry* flapping = w.n.neighbor_table.lookup(address_of(g.adj[g.offsets[0]]));
  for (auto _ : state) {
    flapping->status = flapping->status == kelp::SYM_NEIGHBOR ? kelp::LOST_NEIGHBOR : kelp::SYM_NEIGHBOR;
    kelp::olsr_calculate_routing_table(w.n);
    benchmark::DoNotOptimize(w.n.routing_table.size());
    if (w.sys.route_calls.size() > 100000) w.sys.route_calls.clear();
  }
}

void BM_plain_bfs(benchmark::State& state) {
  const graph& g = cached_graph(static_cast<int>(state.range(0)));
  std::vector<int> hops(g.size), next_hop(g.size), queue(g.size);
  for (auto _ : state) {
    std::fill(hops.begin(), hops.end(), -1);
    int head = 0, tail = 0;
    hops[0] = 0;
    for (int k = g.offsets[0]; k < g.offsets[1]; ++k) {
      const int v = g.adj[k];
      hops[v] = 1;
      next_hop[v] = v;
      queue[tail++] = v;
    }
    while (head < tail) {
      const int u = queue[head++];
      for (int k = g.offsets[u]; k < g.offsets[u + 1]; ++k) {
        const int v = g.adj[k];
        if (hops[v] >= 0) continue;
        hops[v] = hops[u] + 1;
        next_hop[v] = next_hop[u];
        queue[tail++] = v;
      }
    }
    benchmark::DoNotOptimize(tail);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_plain_bfs)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_routing_calculation)->Arg(100)->Arg(1000)->Arg(5000);
BENCHMARK(BM_routing_calculation_with_change)->Arg(100)->Arg(1000)->Arg(5000);

BENCHMARK_MAIN();
