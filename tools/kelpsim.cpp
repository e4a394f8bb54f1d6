// kelpsim: many kelpd daemons in one process, on the simulated layer, in
// virtual time. See man/kelpsim.1.
#include "base/version.hpp"
#include "sim/kelpsim.hpp"

#include "base/keys.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef KELP_WITH_JEMALLOC
// Dirty pages go back to the system at once (a few per cent more system
// time) and one arena serves every thread (the threads' caches take the
// contention): each node's tables are touched by whichever thread runs its
// turn, so per-thread arenas only held more memory. MALLOC_CONF overrides.
extern "C" const char* malloc_conf;
const char* malloc_conf = "narenas:1,dirty_decay_ms:0,muzzy_decay_ms:0";
#include <jemalloc/jemalloc.h>
#endif

namespace {

using namespace kelp::sim;

constexpr const char* USAGE =
    "usage: kelpsim TOPOLOGY [-H HOPS] [-J MS] [-F] [-q NODE[,NODE...]]... [-f] [-k KEYFILE] [-e EVENTS] [--seed N]\n"
    "               [--jitter MS] [--timeout SECONDS] [--settle SECONDS] [--json] [--no-host]\n"
    "               [--progress] [--route-delay MS] [--threads N]\n"
    "       kelpsim --help | --version\n"
    "TOPOLOGY: chain:N, ring:N, grid:RxC, random:N[:SEED[:RADIUS]] or a file of edges \"A B\"\n";

// Each node keeps its log open; the world closes its "routes" file once the
// node has started.
constexpr rlim_t FILES_PER_NODE = 1;
constexpr rlim_t FILES_SPARE = 64;

// Strict parse: the whole text has to be one number within lo to hi, both included. Testing *end
// refuses trailing characters, so "12x" fails, and the range test is written in the negated form
// so that a NaN, which strtod accepts, fails too. *out is written only on success.
bool number(const std::string& text, double lo, double hi, double* out) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// Hands back exit status 2 for main to return, so a refused command line can be told from a failed
// run, which ends with 1. An empty why prints the usage text alone.
int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "kelpsim: %s\n", why.c_str());
  std::fputs(USAGE, stderr);
  return 2;
}

// The allocator takes address space from the system in steps that double
// each time, without bound: at 10 000 nodes the last took gigabytes it never
// used, which a run limited in address space cannot give. Steps of a few
// megabytes cost a few thousand mappings.
void limit_reserve_steps() {
#ifdef KELP_WITH_JEMALLOC
  constexpr size_t RESERVE_STEP = size_t{4} << 20;
  unsigned arenas = 0;
  size_t len = sizeof arenas;
  if (mallctl("arenas.narenas", &arenas, &len, nullptr, 0) != 0) return;
  for (unsigned i = 0; i < arenas; ++i) {
    size_t step = RESERVE_STEP;
    const std::string name = "arena." + std::to_string(i) + ".retain_grow_limit";
    mallctl(name.c_str(), nullptr, nullptr, &step, sizeof step);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  limit_reserve_steps();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string source, events_file;
  std::vector<std::string> quiet;
  kelpsim_options o;
  bool json = false, host = true, progress = false, threads_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool has_value = i + 1 < args.size();
    double v = 0;
    if (a == "-h" || a == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("kelpsim %s\n", kelp::KELP_VERSION);
      return 0;
    } else if (a == "-H" && has_value) {
      if (!number(args[++i], 2, 255, &v) || v != static_cast<int>(v)) return usage("-H takes 2 to 255");
      o.hop_limit = static_cast<int>(v);
    } else if (a == "-J" && has_value) {
      if (!number(args[++i], 0, 1000, &v) || v != static_cast<int>(v)) return usage("-J takes 0 to 1000 ms");
      o.hold_window_ms = static_cast<uint32_t>(v);
    } else if (a == "-F") {
      o.scoped_floods = true;
    } else if (a == "-q" && has_value) {
      quiet.push_back(args[++i]);
    } else if (a == "-f" || a == "--static") {
      o.static_mode = true;
    } else if (a == "-k" && has_value) {
      // Every daemon reads it; relative to here, not to their directories.
      char* real = ::realpath(args[++i].c_str(), nullptr);
      if (!real) return usage("-k: cannot find " + args[i]);
      o.key_file = real;
      std::free(real);
      kelp::key_ring ring;
      std::string why;
      if (!kelp::load_key_file(o.key_file, ring, why)) return usage("key file " + o.key_file + " refused: " + why);
    } else if ((a == "-e" || a == "--events") && has_value) {
      events_file = args[++i];
    } else if (a == "--seed" && has_value) {
      if (!number(args[++i], 0, 4294967295.0, &v) || v != static_cast<double>(static_cast<uint32_t>(v)))
        return usage("--seed takes 0 to 4294967295");
      o.seed = static_cast<uint32_t>(v);
    } else if (a == "--jitter" && has_value) {
      if (!number(args[++i], 0, 10000, &v)) return usage("--jitter takes milliseconds, 0 to 10000");
      o.jitter_ms = static_cast<uint64_t>(v);
    } else if (a == "--timeout" && has_value) {
      if (!number(args[++i], 0, 1e7, &v)) return usage("--timeout takes seconds");
      o.timeout_ms = static_cast<uint64_t>(v * 1000);
    } else if (a == "--settle" && has_value) {
      if (!number(args[++i], 0, 1e7, &v)) return usage("--settle takes seconds");
      o.settle_ms = static_cast<uint64_t>(v * 1000);
    } else if (a == "--route-delay" && has_value) {
      if (!number(args[++i], 0, 10000, &v)) return usage("--route-delay takes milliseconds, 0 to 10000");
      o.route_delay_ms = static_cast<uint64_t>(v);
    } else if (a == "--threads" && has_value) {
      if (!number(args[++i], 1, 1024, &v) || v != static_cast<int>(v)) return usage("--threads takes 1 to 1024");
      o.threads = static_cast<unsigned>(v);
      threads_given = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--no-host") {
      host = false;
    } else if (a == "--progress") {
      progress = true;
    } else if (!a.empty() && a[0] != '-' && source.empty()) {
      source = a;
    } else {
      return usage("unexpected argument '" + a + "'");
    }
  }
  if (source.empty()) return usage("no topology");

  std::string error;
  std::optional<topology> t = parse_topology(source, &error);
  if (!t) return usage(error);
  if (t->g.size() == 0) return usage("the topology has no node");
  if (!threads_given) o.threads = default_threads(t->g.size());
  for (const std::string& list : quiet) {
    size_t from = 0;
    for (;;) {
      size_t comma = list.find(',', from);
      std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      std::optional<size_t> k = find_node(*t, name);
      if (!k) return usage("no node '" + name + "'");
      o.quiet.push_back(*k);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  if (!events_file.empty()) {
    std::ifstream f(events_file);
    if (!f) return usage("cannot read " + events_file);
    std::optional<std::vector<sim_event>> ev = parse_events(f, *t, &error);
    if (!ev) return usage(events_file + ": " + error);
    o.events = std::move(*ev);
  }

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  rlim_t needed = t->g.size() * FILES_PER_NODE + FILES_SPARE;
  if (files.rlim_cur < needed && files.rlim_max != RLIM_INFINITY)
    files.rlim_cur = std::min(needed, files.rlim_max);
  else if (files.rlim_cur < needed)
    files.rlim_cur = needed;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < needed) {
    // Past the hard limit only with the right to raise it (root, or
    // CAP_SYS_RESOURCE); otherwise the message below says what is missing.
    rlimit more{needed, needed};
    if (::setrlimit(RLIMIT_NOFILE, &more) == 0) ::getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < needed) {
    std::fprintf(stderr, "kelpsim: %zu nodes need %llu open files; the limit is %llu\n", t->g.size(),
                 static_cast<unsigned long long>(needed), static_cast<unsigned long long>(files.rlim_cur));
    return 1;
  }

  // A progress line on a terminal, at most twice a second; with --progress
  // elsewhere too, a line every ten seconds.
  const bool terminal = ::isatty(STDERR_FILENO);
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  bool shown = false;
  if (terminal || progress) {
    o.progress = [&](const std::string& line) {
      auto now = std::chrono::steady_clock::now();
      if (now - last < (terminal ? std::chrono::milliseconds(500) : std::chrono::milliseconds(10000))) return;
      last = now;
      if (terminal) {
        std::fprintf(stderr, "\r\033[Kkelpsim: %s", line.c_str());
        shown = true;
      } else {
        std::fprintf(stderr, "kelpsim: %s\n", line.c_str());
      }
    };
  }

  o.notice = [](const std::string& line) { std::fprintf(stderr, "kelpsim: %s\n", line.c_str()); };
  o.leave_world = true;
  kelpsim_report r = run_kelpsim(*t, o);
  if (shown) std::fputs("\r\033[K", stderr);
  std::fputs((json ? format_json(r, host) : format_text(r, host)).c_str(), stdout);

  bool ok = r.start_failure.empty() && !r.beyond_limit && r.converged_ms && r.final_failing == 0u;
  for (const event_result& e : r.events) ok = ok && e.reconverged_ms;
  // The world was left standing: ending here frees nothing, one table at a
  // time or otherwise (nor lets a leak checker count it as lost).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}
