// The kernel update after a calculation, alone: a table of N host routes is
// built again as a calculation builds it (the old one set aside, every route
// inserted anew), and then the update brings the kernel in line. Between two
// rounds `changed` of the routes swap their next hop, so the update has that
// many calls to make; with 0 it has none. The manual time is the update's;
// the counter round_ns adds the inserts, which note what changed (the old
// table's release after the update is in neither).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"
#include "routing/kernel_routes.hpp"

namespace {

uint32_t host(uint32_t k) { return __builtin_bswap32(0x0a000000u + k); }  // 10.x.y.z, network order

struct update_world {
  kelp::sim_yarl sys;
  kelp::node n{sys};
  int routes;
  int changed;
  bool flipped = false;
  update_world(int routes, int changed) : routes(routes), changed(changed) {
    n.out = kelp::stream::null_sink();
    n.err = kelp::stream::null_sink();
    n.main_address = host(1);
    auto i = std::make_unique<kelp::interface>();
    i->name = "sim0";
    n.interface_list.push_back(std::move(i));
    sys.keep_route_calls = false;
    round();
    update();
    kelp::olsr_free_routing_table(n.old_routing_table);
  }
  // The first 8 routes are neighbors; the others go through one of them.
  void round() {
    ++n.route_calculations;
    kelp::olsr_mirror_routing_table(n);
    n.routing_table.expect_unique(true);  // as the calculation promises: each address once
    for (int k = 0; k < routes; ++k) {
      const uint32_t dst = host(2 + k);
      const uint32_t via = k < 8 ? dst : host(2 + (k + (flipped && k - 8 < changed ? 1 : 0)) % 8);
      kelp::olsr_insert_routing_table(n, dst, via, k < 8 ? 1 : 2 + k % 5);
    }
    flipped = !flipped;
  }
  void update() { kelp::olsr_update_kernel_routes(n, n.old_routing_table, n.routing_table); }
};

void BM_kernel_update(benchmark::State& state) {
  update_world w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  double round_ns = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    w.round();
    const auto between = std::chrono::steady_clock::now();
    w.update();
    const auto end = std::chrono::steady_clock::now();
    kelp::olsr_free_routing_table(w.n.old_routing_table);
    state.SetIterationTime(std::chrono::duration<double>(end - between).count());
    round_ns += std::chrono::duration<double, std::nano>(end - start).count();
  }
  state.counters["round_ns"] = benchmark::Counter(round_ns, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_kernel_update)
    ->Args({1000, 0})
    ->Args({1000, 10})
    ->Args({5000, 0})
    ->Args({5000, 50})
    ->Args({5000, 4992})
    ->UseManualTime()
    ->Iterations(400);  // the manual time is a small part of a round
