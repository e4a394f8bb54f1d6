/*
 * Turns a topology string into named nodes, a graph and a description, and finds nodes by text.
 * parse_topology splits the source at its first colon and dispatches on the part before it; a
 * source of no known kind is opened as a path by edge_file. Random meshes take their points from
 * harness_random, whose output depends on the exact order of seeding and draws. Failures come back
 * as an empty optional with the reason in error.
 */
#include "sim/topology.hpp"

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

namespace kelp::sim {

namespace {

constexpr int MT_N = 624;
constexpr int MT_M = 397;
// Large enough for any mesh that fits in memory, small enough that a typo
// does not ask for billions of nodes.
constexpr size_t MAX_NODES = 1000000;

// Nine digits at most keep std::stoul within 32 bits, so it cannot throw. Zero passes, and out is
// written even when the value exceeds MAX_NODES, so callers must check the result first.
bool parse_count(const std::string& text, size_t* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *out = std::stoul(text);
  return *out <= MAX_NODES;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  // getline yields no field after a trailing separator. Adding it makes "3x" split into "3" and
  // "", which parse_count then rejects, rather than pass as one field.
  if (!text.empty() && text.back() == sep) out.emplace_back();
  return out;
}

std::vector<std::string> numbered_names(size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 1; i <= count; ++i) names.push_back("n" + std::to_string(i));
  return names;
}

std::string fixed3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// The harness grows the radius by 5% until the graph is connected.
topology random_mesh(size_t count, uint64_t seed, std::optional<double> radius_given) {
  harness_random rng(seed);
  std::vector<std::pair<double, double>> pts(count);
  // Two draws per point, x before y: swapping them or drawing anything earlier changes the mesh a
  // seed gives.
  for (auto& p : pts) {
    p.first = rng.next_double();
    p.second = rng.next_double();
  }
  // For 100 nodes this is 1.4 * sqrt(4.605 / 314.16), about 0.17. Counting at least 2 nodes in the
  // logarithm avoids a radius of 0, which multiplying by 1.05 could not raise.
  double radius = radius_given ? *radius_given
                               : 1.4 * std::sqrt(std::log(static_cast<double>(std::max<size_t>(count, 2))) /
                                                 (M_PI * static_cast<double>(count)));
  graph g;
  for (;;) {
    // The points stay fixed while the edges are rebuilt from all pairs, so each retry costs
    // quadratic time. A radius given by the user grows too, and the description reports the final
    // one.
    g = graph(count);
    for (size_t a = 0; a < count; ++a)
      for (size_t b = a + 1; b < count; ++b)
        if (std::hypot(pts[a].first - pts[b].first, pts[a].second - pts[b].second) <= radius)
          g.add_edge(a, b);
    if (g.connected()) break;
    radius *= 1.05;
  }
  return {numbered_names(count), std::move(g),
          "random geometric graph of " + std::to_string(count) + ", seed " + std::to_string(seed) +
              ", radius " + fixed3(radius)};
}

std::optional<topology> edge_file(const std::string& path, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = "'" + path + "' is neither chain:N, ring:N, grid:RxC, random:N[:SEED[:RADIUS]] nor a file";
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::map<std::string, size_t> index;
  std::vector<std::pair<size_t, size_t>> edges;
  // Numbers nodes by first appearance: lines "A B" and "B C" give A 0, B 1, C 2. A name seen
  // before keeps its number.
  auto node = [&](const std::string& name) {
    auto [it, added] = index.emplace(name, names.size());
    if (added) names.push_back(name);
    return it->second;
  };
  std::string line;
  for (int lineno = 1; std::getline(f, line); ++lineno) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (w.size() > 2) {
      *error = path + ":" + std::to_string(lineno) + ": expected 'A B' or 'A'";
      return std::nullopt;
    }
    size_t a = node(w[0]);
    if (w.size() == 2) edges.emplace_back(a, node(w[1]));
    if (names.size() > MAX_NODES) {
      *error = path + ": too many nodes";
      return std::nullopt;
    }
  }
  // The edges waited in a list because the graph needs its node count at construction.
  topology t{names, graph(names.size()), "edges of " + path};
  for (auto [a, b] : edges) t.g.add_edge(a, b);
  return t;
}

}  // namespace

harness_random::harness_random(uint64_t seed) {
  // init_genrand(19650218), then init_by_array with the seed's 32-bit words,
  // least significant first.
  std::vector<uint32_t> key;
  // The body runs at least once, so seed 0 still gives a key of one word; the mixing below reads
  // key[0] unconditionally. Seed 2^32 + 5 gives the words 5, 1.
  do {
    key.push_back(static_cast<uint32_t>(seed));
    seed >>= 32;
  } while (seed);
  mt_[0] = 19650218u;
  for (int i = 1; i < MT_N; ++i)
    mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<uint32_t>(i);
  int i = 1;
  size_t j = 0;
  for (int k = std::max<int>(MT_N, static_cast<int>(key.size())); k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] + static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= MT_N) {
      mt_[0] = mt_[MT_N - 1];
      i = 1;
    }
    if (j >= key.size()) j = 0;
  }
  // i carries on from the first pass (2 after its 624 steps); resetting it would change the whole
  // sequence.
  for (int k = MT_N - 1; k; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
    ++i;
    if (i >= MT_N) {
      mt_[0] = mt_[MT_N - 1];
      i = 1;
    }
  }
  mt_[0] = 0x80000000u;
}

uint32_t harness_random::next_u32() {
  if (index_ >= MT_N) {
    // Works in place and in ascending order: from k = 227 on, the word 397 ahead wraps round to
    // one already renewed in this pass, which the generator relies on.
    for (int k = 0; k < MT_N; ++k) {
      uint32_t y = (mt_[k] & 0x80000000u) | (mt_[(k + 1) % MT_N] & 0x7fffffffu);
      mt_[k] = mt_[(k + MT_M) % MT_N] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    }
    index_ = 0;
  }
  uint32_t y = mt_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

double harness_random::next_double() {
  // The first draw supplies the high 27 bits and the second the low 26, so their order matters.
  // The largest value is (2^53 - 1) / 2^53, still below 1.
  uint32_t a = next_u32() >> 5, b = next_u32() >> 6;
  return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
}

std::optional<topology> parse_topology(const std::string& source, std::string* error) {
  std::string kind = source.substr(0, source.find(':'));
  std::string rest = source.find(':') == std::string::npos ? "" : source.substr(source.find(':') + 1);
  auto bad = [&]() -> std::optional<topology> {
    *error = "bad topology '" + source + "'";
    return std::nullopt;
  };
  size_t n = 0;
  if ((kind == "chain" || kind == "ring") && !rest.empty()) {
    if (!parse_count(rest, &n)) return bad();
    if (kind == "ring" && n < 3) {
      *error = "a ring needs at least 3 nodes";
      return std::nullopt;
    }
    return topology{numbered_names(n), kind == "chain" ? chain(n) : ring(n),
                    kind + " of " + std::to_string(n)};
  }
  if (kind == "grid" && !rest.empty()) {
    std::string lower = rest;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> rc = split(lower, 'x');
    size_t r = 0, c = 0;
    // Each factor is at most 1,000,000, so the product stays within 10^12 and cannot wrap a 64-bit
    // size_t.
    if (rc.size() != 2 || !parse_count(rc[0], &r) || !parse_count(rc[1], &c) || r * c > MAX_NODES)
      return bad();
    // Node (row y, column x) is y * c + x, as in the harness.
    return topology{numbered_names(r * c), grid(c, r), rc[0] + "x" + rc[1] + " grid"};
  }
  if (kind == "random" && !rest.empty()) {
    std::vector<std::string> parts = split(rest, ':');
    if (parts.size() > 3 || !parse_count(parts[0], &n)) return bad();
    uint64_t seed = 1;
    std::optional<double> radius;
    try {
      // An empty seed field keeps seed 1, so "random:50::0.3" sets just the radius.
      if (parts.size() > 1 && !parts[1].empty()) {
        size_t used = 0;
        long long v = std::stoll(parts[1], &used);
        if (used != parts[1].size()) return bad();
        seed = static_cast<uint64_t>(v < 0 ? -v : v);  // the harness seeds with the absolute value
      }
      if (parts.size() > 2) {
        size_t used = 0;
        radius = std::stod(parts[2], &used);
        // Written as a negated comparison so that NaN is refused along with zero and negatives.
        if (used != parts[2].size() || !(*radius > 0)) return bad();
      }
    } catch (const std::exception&) {
      return bad();
    }
    return random_mesh(n, seed, radius);
  }
  // Reached by a known kind with nothing after it, such as "ring" or "ring:". A file of such a
  // name can still be given as "./ring".
  if (kind == "chain" || kind == "ring" || kind == "grid" || kind == "random") return bad();
  return edge_file(source, error);
}

std::optional<size_t> find_node(const topology& t, const std::string& text) {
  for (size_t i = 0; i < t.names.size(); ++i)
    if (t.names[i] == text) return i;
  // Names win over numbers: if a file lists its nodes as 3, 1, 2, the text "3" finds index 0, not
  // index 2.
  size_t k = 0;
  if (parse_count(text, &k) && k >= 1 && k <= t.names.size()) return k - 1;
  return std::nullopt;
}

}  // namespace kelp::sim
