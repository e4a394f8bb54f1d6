// kelpsim: its topologies are the harness's, its figures are those of the
// simulated-mesh tests, its output depends on the seed only, and its event
// script changes the mesh under running daemons.
#include "sim/kelpsim.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/sim_world.hpp"
#include "support/test_node.hpp"

namespace kelp::test {
namespace {

using sim::kelpsim_options;
using sim::kelpsim_report;
using sim::parse_events;
using sim::parse_topology;
using sim::topology;

// Lets a test use a topology without unwrapping an optional. A parse failure is recorded with its
// message but doesn't end the test, which goes on with an empty graph.
topology topo(const std::string& source) {
  std::string error;
  std::optional<topology> t = parse_topology(source, &error);
  EXPECT_TRUE(t) << error;
  return t ? *t : topology{{}, graph(0), ""};
}

// Runs the built kelpsim through the shell with both streams merged, so a search finds a line
// whichever stream it went to. The exit status is dropped, and a failed popen gives an empty
// string, which no search for text matches.
std::string run_binary(const std::string& args) {
  std::string out;
  FILE* p = ::popen((std::string(KELP_BUILD_DIR) + "/kelpsim " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(kelpsim, TopologiesAreTheHarnessOnes) {
  // The harness's random numbers for seed 1, and its random:100 (372 links
  // at radius 0.170, as "mesh topology random:100" prints).
  sim::harness_random rng(1);
  // Exact equality on doubles is meant: a generator that differed in the last bit could place
  // nodes elsewhere and change which links exist.
  EXPECT_EQ(rng.next_double(), 0.13436424411240122);
  EXPECT_EQ(rng.next_double(), 0.8474337369372327);
  topology r = topo("random:100");
  EXPECT_EQ(r.g.edges().size(), 372u);
  EXPECT_EQ(r.description, "random geometric graph of 100, seed 1, radius 0.170");
  // The text gives rows first and the harness's grid takes them second, so 3x4 is grid(4, 3).
  // Comparing whole edge lists pins the node numbering as well as the shape.
  EXPECT_EQ(topo("grid:3x4").g.edges(), grid(4, 3).edges());  // rows x columns
  EXPECT_EQ(topo("ring:5").g.edges(), ring(5).edges());

  test::scratch_dir dir("kelpsim-test-");
  // Covers a full-line comment, a trailing one, and a name alone on its line, which makes a node
  // without links. Nodes are numbered in order of first appearance.
  std::string file = dir.file("edges.txt", "# a triangle and a loner\na b\nb c # comment\nc a\nloner\n");
  topology f = topo(file);
  EXPECT_EQ(f.names, (std::vector<std::string>{"a", "b", "c", "loner"}));
  EXPECT_EQ(f.g.edges().size(), 3u);
  // A node is found by name or by its number counted from 1: "4" is index 3, the loner, and "5"
  // lies past the last of the four.
  EXPECT_EQ(sim::find_node(f, "c"), 2u);
  EXPECT_EQ(sim::find_node(f, "4"), 3u);
  EXPECT_EQ(sim::find_node(f, "5"), std::nullopt);

  // Each source must fail and also say why. The error string is new in each round, so an earlier
  // message can't pass for this one's.
  for (const char* bad :
       {"chain:x", "grid:3", "grid:3x", "random:10:y", "random:10:1:-1", "ring:2", "/no/such"}) {
    std::string error;
    EXPECT_FALSE(parse_topology(bad, &error)) << bad;
    EXPECT_NE(error, "") << bad;
  }
}

TEST(kelpsim, EventScriptsAreCheckedAndSorted) {
  topology t = topo("ring:4");
  // Out of order on purpose. Events are sorted by time, and the two at 10 s keep their script
  // order, cut before kill. Times are in seconds and become milliseconds: 20 gives at_ms 20000.
  // Nodes may be given by number or by name.
  std::istringstream good(
      "# a script\n20 restore n1 n2\n10 cut 1 2\n10 kill n3\n30 gateway n4 10.5.0.0/16\n");
  std::string error;
  auto ev = parse_events(good, t, &error);
  ASSERT_TRUE(ev) << error;
  ASSERT_EQ(ev->size(), 4u);
  EXPECT_EQ((*ev)[0].text, "cut 1 2");
  EXPECT_EQ((*ev)[1].text, "kill n3");
  EXPECT_EQ((*ev)[2].at_ms, 20000u);
  EXPECT_EQ((*ev)[3].network, "10.5.0.0/16");
  for (const char* bad : {"x cut n1 n2", "10 cut n1 n3", "10 cut n1", "10 kill n9", "10 explode n1",
                          "10 gateway n1 10.5.0.1/16", "10 gateway n1 10.5.0.0"}) {
    std::istringstream in(bad);
    EXPECT_FALSE(parse_events(in, t, &error)) << bad;
  }
}

TEST(kelpsim, GridConvergesAsInTheSimulatedMesh) {
  // The same world as the simulated-mesh tests: no jitter, default options.
  sim_world w(25);
  w.apply(grid(5, 5));
  // Taken before the start, so that the time includes start-up, as converged_ms must for the two
  // to be equal.
  const uint64_t t0 = w.now();
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  const uint64_t converged = w.now() - t0;
  w.run_for(10000);

  kelpsim_options o;
  o.jitter_ms = 0;
  o.seed = 0;  // the world's, which also seeds each node's timing
  // Equals the 10 s run after convergence above, so both worlds are compared at the same age.
  o.settle_ms = 10000;
  std::vector<route_map> tables, kernels;
  // The callback gets the simulator's own world at the end of the run, and the tables are copied
  // out there for comparison afterwards.
  o.at_end = [&](sim_world& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      tables.push_back(s.table_routes(i));
      kernels.push_back(s.kernel_routes(i));
    }
  };
  kelpsim_report r = run_kelpsim(topo("grid:5x5"), o);
  ASSERT_TRUE(r.converged_ms);
  EXPECT_EQ(*r.converged_ms, converged);
  EXPECT_EQ(r.diameter, 8);
  ASSERT_EQ(tables.size(), 25u);
  for (size_t i = 0; i < 25; ++i) {
    EXPECT_EQ(tables[i], w.table_routes(i)) << w.name(w.address(i));
    EXPECT_EQ(kernels[i], w.kernel_routes(i)) << w.name(w.address(i));
  }
  EXPECT_GT(r.datagrams, 0u);
  EXPECT_GT(r.route_calculations, 25u);
}

TEST(kelpsim, CutOnARingReroutesAndKilledNodesLeave) {
  topology t = topo("ring:6");
  for (bool static_mode : {false, true}) {
    SCOPED_TRACE(static_mode ? "static mode" : "radio range");
    // With n1-n2 cut the ring is a chain, so killing n4 splits it into n5-n6-n1 and n2-n3.
    // Reconverging then means that each part has the right routes, and starting n4 joins them
    // again.
    std::istringstream script("40 cut n1 n2\n80 kill n4\n120 start n4\n");
    std::string error;
    kelpsim_options o;
    o.static_mode = static_mode;
    o.events = *parse_events(script, t, &error);
    std::optional<route_view> n1_to_n2;
    o.at_end = [&](sim_world& w) {
      route_map k = w.kernel_routes(0);
      // Looked up with count first, because operator[] would insert an empty route and hide a
      // missing one. If there is none, the optional stays empty and the assertion below fails.
      if (k.count(w.address(1))) n1_to_n2 = k[w.address(1)];
    };
    kelpsim_report r = run_kelpsim(t, o);
    ASSERT_TRUE(r.converged_ms);
    ASSERT_EQ(r.events.size(), 3u);
    for (const auto& e : r.events) EXPECT_TRUE(e.reconverged_ms) << e.event.text;
    // n1 reaches n2 the long way round, five hops through n6.
    ASSERT_TRUE(n1_to_n2);
    // Index 5 is n6. The temporary world is never started and serves only to give that node's
    // address.
    EXPECT_EQ(n1_to_n2->next_hop, sim_world(6).address(5));
    EXPECT_EQ(n1_to_n2->hops, 5);
  }
}

TEST(kelpsim, QuietNodesAreOutsideTheRoutedMesh) {
  kelpsim_options o;
  // Indices count from 0 here. Node 5 is in the second row and second column, so the other fifteen
  // stay connected around it and can still converge.
  o.quiet = {5};  // n6, inside a 4x4 grid
  size_t routes_to_quiet = 0;
  o.at_end = [&](sim_world& w) {
    for (size_t i = 0; i < w.size(); ++i) routes_to_quiet += w.kernel_routes(i).count(w.address(5));
  };
  kelpsim_report r = run_kelpsim(topo("grid:4x4"), o);
  EXPECT_TRUE(r.converged_ms);
  EXPECT_EQ(routes_to_quiet, 0u);
}

// Standard output only, standard error apart: two runs that fail alike must
// not pass for two equal reports.
struct run_result {
  // Stays -1 if the command could not be started, so a check for status 0 fails.
  int status = -1;
  std::string out;
  std::string err;
};

run_result run_binary_apart(const std::string& args, const test::scratch_dir& dir) {
  run_result r;
  const std::string err = dir.file("stderr.txt");
  FILE* p = ::popen((std::string(KELP_BUILD_DIR) + "/kelpsim " + args + " 2>" + err).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  // pclose waits for the process to end, so the error file is complete when it is read next. Each
  // run in the same directory overwrites that file.
  r.status = ::pclose(p);
  r.err = dir.read("stderr.txt");
  return r;
}

TEST(kelpsim, SameSeedSameOutputByteForByte) {
  test::scratch_dir dir("kelpsim-test-");
  std::string events = dir.file("events.txt", "25 cut 1 2\n40 kill 5\n55 start 5\n");
  std::string args = "random:40:3 --seed 9 --jitter 4 -e " + events + " --settle 5 --no-host";
  const run_result first = run_binary_apart(args, dir);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("converged             after"), std::string::npos) << first.out;
  EXPECT_EQ(run_binary_apart(args, dir).out, first.out);

  // One thread or several (the default: the cores), the run is the same,
  // on a mesh where many nodes are due in the same millisecond.
  const std::string big = "random:150:2 -H 32 --seed 3 --jitter 4 -e " +
                          dir.file("crash.txt", "20 kill 5\n40 start 5\n") + " --settle 5 --no-host";
  const run_result alone = run_binary_apart(big + " --threads 1", dir);
  ASSERT_EQ(alone.status, 0) << alone.err;
  // The empty string passes no --threads option and so tests the default.
  for (const char* threads : {" --threads 3", " --threads 8", ""})
    EXPECT_EQ(run_binary_apart(big + threads, dir).out, alone.out) << threads;

  // The report as data: a broken report cannot equal another.
  auto report = [&](const std::string& a) {
    const run_result r = run_binary_apart(a + " --json", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // With exceptions off, text that isn't JSON gives a discarded value instead of a throw, which
    // the callers check for.
    return nlohmann::json::parse(r.out, nullptr, false);
  };
  const nlohmann::json one = report(args);
  ASSERT_FALSE(one.is_discarded()) << "not JSON";
  EXPECT_EQ(one.value("nodes", 0), 40);
  EXPECT_EQ(one.value("seed", 0), 9);
  ASSERT_TRUE(one.contains("events") && one["events"].is_array());
  EXPECT_EQ(one["events"].size(), 3u);
  EXPECT_TRUE(one.contains("converged_s") && one["converged_s"].is_number()) << one.dump();
  EXPECT_EQ(report(args), one);

  // The topology keeps its own seed, 3, so the mesh is the same and only the run's seed changes
  // from 9 to 10.
  const std::string other = "random:40:3 --seed 10 --jitter 4 -e " + events + " --settle 5 --no-host";
  EXPECT_NE(run_binary_apart(other, dir).out, first.out);
  const nlohmann::json ten = report(other);
  EXPECT_FALSE(ten.is_discarded());
  EXPECT_NE(ten, one);
}

TEST(kelpsim, ReportsADiameterBeyondTheHopLimit) {
  std::string out = run_binary("chain:20 --no-host");
  // Twenty nodes in a chain are 19 hops end to end. TCs that travel 16 hops give routes of 17, one
  // more than the limit, so 19 hops need a limit of 18.
  EXPECT_NE(out.find("diameter 19 exceeds the hop limit: with -H 16 routes reach 17 hops; use -H 18 or more"),
            std::string::npos)
      << out;
  out = run_binary("chain:20 -H 18 --no-host");
  EXPECT_NE(out.find("converged             after"), std::string::npos) << out;
}

// A run that cannot converge is told so before it starts and still shows
// progress from its first node on; one that converges ends with a full
// comparison and counts the calculations made until then.
TEST(kelpsim, BeyondTheLimitIsToldFirstAndProgressStartsAtOnce) {
  kelpsim_options o;
  o.settle_ms = 4000;
  std::vector<std::string> said;
  // Notices and progress go into one list, the notices marked, so that the order between the two
  // kinds can be checked.
  o.notice = [&](const std::string& line) { said.push_back("notice: " + line); };
  o.progress = [&](const std::string& line) { said.push_back(line); };
  kelpsim_report r = run_kelpsim(topo("chain:20"), o);
  EXPECT_TRUE(r.beyond_limit);
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said[0].rfind("notice: diameter 19 exceeds the hop limit", 0), 0u) << said[0];
  EXPECT_EQ(said[1].rfind("starting, ", 0), 0u) << said[1];
  EXPECT_NE(said.back().find(" of 20 nodes match"), std::string::npos) << said.back();
  // Left unset, not zero, when the run never converged: no full comparison was made.
  EXPECT_FALSE(r.final_failing);

  said.clear();
  // The same options are used again, callbacks included, so only the limit differs. 18 is just
  // enough for 19 hops.
  o.hop_limit = 18;
  r = run_kelpsim(topo("chain:20"), o);
  EXPECT_TRUE(said.empty() || said[0].rfind("notice: ", 0) != 0);
  ASSERT_TRUE(r.converged_ms);
  ASSERT_TRUE(r.final_failing);
  EXPECT_EQ(*r.final_failing, 0u);
  ASSERT_TRUE(r.converging_calculations);
  // The total also counts calculations made after convergence, while the mesh settles, so it may
  // be larger but not smaller.
  EXPECT_LE(*r.converging_calculations, r.route_calculations);
  EXPECT_NE(format_text(r, false).find("final check           every node matches the breadth-first truth"),
            std::string::npos)
      << format_text(r, false);
}

}  // namespace
}  // namespace kelp::test
