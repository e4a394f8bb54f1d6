// Figures for a node under hostile input, on the simulated layer and the
// real input path (receive passes of up to 256 datagrams, the change step
// once per pass, kernel calls recorded by the simulated kernel):
//
//   tc-flood     one symmetric neighbor sends TCs carrying 100 000 distinct
//                advertised addresses, 122 per TC, each TC from a new
//                originator (tc-flood-one: all from one originator)
//   hello-flood  100 000 forged HELLO sources, each listing the node
//   reflect      a node holding 1000 routes gets ROUTE REQUESTs from forged
//                sources on its link at 20 000 per second for 5 s
//
// One scenario per run, so that the peak resident memory is the scenario's
// own. Standard output and error of the node are null sinks, as in the
// detached daemon. bench/hostile.sh runs all three.
#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/device.hpp"
#include "daemon/node.hpp"
#include "daemon/socket.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "platform/sim_yarl.hpp"
#include "support/messages.hpp"
#include "wire/format.hpp"

namespace {

using namespace kelp;
using clock_type = std::chrono::steady_clock;

constexpr const char* NODE = "10.0.0.1";
constexpr const char* NEIGHBOR = "10.0.0.2";

uint32_t mesh_host(uint32_t i) { return htonl(0x0a100000u + i); }  // 10.16.0.0 + i, on the /8

struct bench_node {
  bench_node() : n(sys) {
    sys.add_device("sim0", NODE, "255.0.0.0");
    sys.own_address = ::inet_addr(NODE);
    sys.now_ms() = 100000;
    n.out = stream::null_sink();
    n.err = stream::null_sink();
    ifinit(n, "sim0");
    int status = 0;
    if (!select_device(n, &status)) std::abort();
    n.own_address = n.interface_list.front()->address;
    n.main_address = n.own_address.sin_addr.s_addr;
    n.mesh_ifindex = 1;
    n.loopback_ifindex = sim_yarl::SIM_LOOPBACK_INDEX;
    read_clock(*n.sys, &n.now, &n.now_ms);
    set_hold_times(n);
    n.fixed_hold_time = ms_to_time(500000);
  }
  void symmetric_neighbor(uint32_t address) {
    auto* e = new neighbor_entry;
    e->address = address;
    e->status = SYM_NEIGHBOR;
    e->expiry = time_add(n.now, ms_to_time(3600000));
    olsr_insert_neighbor_table(n, e);
  }
  sim_yarl sys;
  node n;
};

// Per-datagram times of receive passes: each pass's time (its change step
// included) divided by its datagrams.
struct pass_timer {
  double peak_us = 0;
  double sum_us = 0;
  size_t datagrams = 0;
  // Mean per datagram of the passes that ended while the mark lay in a
  // window, for the flatness figure.
  void add(double pass_us, size_t count) {
    peak_us = std::max(peak_us, pass_us / static_cast<double>(count));
    sum_us += pass_us;
    datagrams += count;
  }
};

double run_pass(bench_node& b, std::vector<sim_datagram>& queue, pass_timer& t) {
  size_t count = queue.size();
  for (auto& d : queue) b.sys.inbox.push_back(std::move(d));
  queue.clear();
  auto start = clock_type::now();
  receive_packets(b.n, 3);
  double us = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
  t.add(us, count);
  return us / static_cast<double>(count);
}

sim_datagram datagram_from(uint32_t source, uint16_t port, std::vector<uint8_t> bytes) {
  sim_datagram d;
  d.from.sin_family = AF_INET;
  d.from.sin_port = htons(port);
  d.from.sin_addr.s_addr = source;
  d.bytes = std::move(bytes);
  d.arrival = 1;
  return d;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void print_caps(const node& n) {
  std::printf(
      "  tables: neighbors %zu, two-hop %zu (links %zu), last hops %zu, destinations %zu (links %zu), "
      "duplicates %zu, attached %zu, routes %zu\n",
      n.neighbor_table.size(), n.two_hop_neighbor_table.size(), n.two_hop_link_count, n.top_last_table.size(),
      n.dest_topo_table.size(), n.topology_link_count, n.duplicate_table.size(), n.attached_gw_list.size(),
      n.routing_table.size());
  std::printf("  refused at caps: ");
  for (int k = 0; k < static_cast<int>(cap_kind::count); ++k)
    if (n.limits.refused[k])
      std::printf("%s %llu; ", cap_name(static_cast<cap_kind>(k)),
                  static_cast<unsigned long long>(n.limits.refused[k]));
  std::printf("\n");
}

// same_originator: the TCs all come from one originator (fresh sequence
// numbers, the same mssn), as in a flood that grows one last hop; otherwise
// each TC names a new originator.
int tc_flood(bool same_originator) {
  bench_node b;
  const uint32_t neighbor = ::inet_addr(NEIGHBOR);
  b.symmetric_neighbor(neighbor);
  constexpr uint32_t TOTAL = 100000, PER_TC = 122;
  std::vector<sim_datagram> queue;
  pass_timer all;
  double at_1k = 0, at_100k = 0;
  uint32_t advertised = 0;
  uint16_t seq = 1;
  // The originators are reachable: the neighbor itself, or nodes that the
  // neighbor advertises first, so that every accepted address gets a route.
  const uint32_t originators = (TOTAL + PER_TC - 1) / PER_TC;
  if (!same_originator) {
    for (uint32_t first = 0; first < originators; first += PER_TC) {
      test::tc_fields f{neighbor, seq++, 1, 16, {}, {}};
      for (uint32_t o = first; o < std::min(originators, first + PER_TC); ++o)
        f.selectors.push_back(mesh_host(200000 + o));
      queue.push_back(datagram_from(neighbor, OLSR_PORT, test::datagram_of({test::tc_message_bytes(f)})));
    }
    pass_timer setup;
    run_pass(b, queue, setup);
  }
  for (uint32_t tc = 0; advertised < TOTAL; ++tc) {
    test::tc_fields f{same_originator ? neighbor : mesh_host(200000 + tc), seq++, 1, 16, {}, {}};
    for (uint32_t i = 0; i < PER_TC && advertised < TOTAL; ++i)
      f.selectors.push_back(mesh_host(advertised++));
    queue.push_back(datagram_from(neighbor, OLSR_PORT, test::datagram_of({test::tc_message_bytes(f)})));
    if (queue.size() == 8 || advertised >= TOTAL) {
      double per = run_pass(b, queue, all);
      if (advertised <= 1000 + 8 * PER_TC && advertised >= 1000) at_1k = per;
      if (advertised >= TOTAL) at_100k = per;
    }
  }
  std::printf("tc-flood (%s): %u advertised addresses in %zu TCs from one neighbor\n",
              same_originator ? "all originated by the neighbor" : "a new originator per TC", TOTAL,
              all.datagrams);
  std::printf("  peak resident memory %.1f MB\n", peak_rss_kb() / 1024.0);
  std::printf("  per TC: mean %.1f us, peak %.1f us (passes of 8, change step included)\n",
              all.sum_us / static_cast<double>(all.datagrams), all.peak_us);
  std::printf("  per TC at 1 000 advertised %.1f us, at 100 000 %.1f us (ratio %.2f)\n", at_1k, at_100k,
              at_1k > 0 ? at_100k / at_1k : 0.0);
  print_caps(b.n);
  return 0;
}

int hello_flood() {
  bench_node b;
  constexpr uint32_t SOURCES = 100000;
  std::vector<sim_datagram> queue;
  pass_timer all;
  double at_1k = 0, at_100k = 0;
  const std::vector<uint8_t> hello =
      test::datagram_of({test::hello_message_bytes({{SYM_NEIGHBOR, b.n.main_address}})});
  for (uint32_t i = 0; i < SOURCES; ++i) {
    queue.push_back(datagram_from(mesh_host(i), OLSR_PORT, hello));
    if (queue.size() == 256 || i + 1 == SOURCES) {
      // 20 000 datagrams per second: a pass of 256 spans 12.8 ms.
      b.sys.now_ms() += 13;
      read_clock(*b.n.sys, &b.n.now, &b.n.now_ms);
      double per = run_pass(b, queue, all);
      if (i + 1 == 1024) at_1k = per;
      if (i + 1 == SOURCES) at_100k = per;
    }
  }
  std::printf("hello-flood: %u forged HELLO sources, passes of 256\n", SOURCES);
  std::printf("  peak resident memory %.1f MB\n", peak_rss_kb() / 1024.0);
  std::printf("  per HELLO: mean %.2f us, peak %.2f us (change step included)\n",
              all.sum_us / static_cast<double>(all.datagrams), all.peak_us);
  std::printf("  per HELLO after 1 024 sources %.2f us, after 100 000 %.2f us\n", at_1k, at_100k);
  print_caps(b.n);
  return 0;
}

int reflect() {
  bench_node b;
  for (uint32_t i = 0; i < 1000; ++i) {
    auto r = b.n.routing_table.make_entry();
    r->address = mesh_host(i);
    r->next_hop = ::inet_addr(NEIGHBOR);
    r->hop_count = 2;
    b.n.routing_table.insert(std::move(r));
  }
  const std::vector<uint8_t> request = test::datagram_of({{ROUTE_REQUEST, 0, 0, 4}});
  constexpr int SECONDS = 5, PER_SECOND = 20000, SOURCES = 1000;
  size_t request_bytes = 0, request_bytes_after = 0, reply_bytes_after = 0, sent_mark = 0;
  std::vector<sim_datagram> queue;
  pass_timer all;
  for (int ms = 0; ms < SECONDS * 1000; ++ms) {
    b.sys.now_ms() += 1;
    read_clock(*b.n.sys, &b.n.now, &b.n.now_ms);
    for (int k = 0; k < PER_SECOND / 1000; ++k) {
      uint32_t source = mesh_host(static_cast<uint32_t>((ms * (PER_SECOND / 1000) + k) % SOURCES));
      queue.push_back(datagram_from(source, 5555, request));
      request_bytes += request.size();
      if (ms >= 1000) request_bytes_after += request.size();
    }
    run_pass(b, queue, all);
    if (ms == 999) sent_mark = b.sys.sent.size();
  }
  size_t reply_bytes = 0;
  for (size_t i = 0; i < b.sys.sent.size(); ++i) {
    reply_bytes += b.sys.sent[i].bytes.size();
    if (i >= sent_mark) reply_bytes_after += b.sys.sent[i].bytes.size();
  }
  std::printf("reflect: %d ROUTE REQUESTs/s from %d forged on-link sources for %d s, 1000 routes\n",
              PER_SECOND, SOURCES, SECONDS);
  std::printf("  request bytes %zu, reply bytes %zu: %.4f reply bytes per request byte\n", request_bytes,
              reply_bytes, static_cast<double>(reply_bytes) / static_cast<double>(request_bytes));
  std::printf("  after the first second: %.4f reply bytes per request byte\n",
              static_cast<double>(reply_bytes_after) / static_cast<double>(request_bytes_after));
  std::printf("  replies refused %llu, peak resident memory %.1f MB\n",
              static_cast<unsigned long long>(b.n.drops.reply_limited), peak_rss_kb() / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "";
  if (which == "tc-flood") return tc_flood(false);
  if (which == "tc-flood-one") return tc_flood(true);
  if (which == "hello-flood") return hello_flood();
  if (which == "reflect") return reflect();
  std::fprintf(stderr, "usage: kelp_hostile tc-flood|tc-flood-one|hello-flood|reflect\n");
  return 1;
}
