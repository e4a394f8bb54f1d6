/*
 * Plays a network topology through a simulated world in virtual time, measures when the nodes'
 * routes agree with shortest paths found by breadth-first search, and renders the outcome as text
 * or JSON. parse_events turns a script into a sorted list of events. run_kelpsim builds and starts
 * the world, then alternates between advancing its clock and asking truth_checker how many nodes
 * still differ, and fills a kelpsim_report that the two format functions read. The checker works
 * on its own copies of the live graph and the gateway list, so run_kelpsim has to hand it new ones
 * after an event before it asks again.
 */
#include "sim/kelpsim.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <istream>
#include <sstream>
#include <unordered_map>

#include "wire/format.hpp"

namespace kelp::sim {

namespace {

// All ones reads the same in host and network byte order, so it can be compared with a route's
// mask without conversion.
constexpr uint32_t HOST_MASK = 0xffffffffu;
constexpr uint16_t FAR = 0xffff;  // unreachable in a row of distances
constexpr const char* GATEWAY_FILE = "gateways";
// Neighborhood updates come from a tool on the node's own host, as kelpctl
// sends them.
constexpr uint16_t TOOL_PORT = 1000;  // privileged, as kelpctl sends state changes

// Rounds to a tenth for display: 1234 ms becomes "1.2".
std::string seconds(uint64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 1000.0);
  return buf;
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// NET/LEN into dotted network and netmask.
bool parse_network(const std::string& text, std::string* net, std::string* mask) {
  // The outputs are written after every check has passed, so a rejected text leaves net and mask
  // as they were.
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1) return false;
  std::string len = text.substr(slash + 1);
  // At most two digits, all checked, keep std::stoi from throwing; what is left to refuse is 33 to
  // 99.
  if (len.empty() || len.size() > 2 || !std::all_of(len.begin(), len.end(), ::isdigit)) return false;
  int bits = std::stoi(len);
  if (bits > 32) return false;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask separately. For /24 the shift
  // is 8 and the mask 0xffffff00.
  uint32_t m = bits ? ~0u << (32 - bits) : 0;
  if (ntohl(a.s_addr) & ~m) return false;  // host bits set
  in_addr ma{htonl(m)};
  char buf[INET_ADDRSTRLEN];
  *net = text.substr(0, slash);
  *mask = ::inet_ntop(AF_INET, &ma, buf, sizeof buf);
  return true;
}

// Compares routes with breadth-first truth over the live graph, the way the
// simulated-mesh tests do (table and kernel host routes: hop counts as
// metrics, next hops on a shortest path), but only for nodes whose routes changed
// since they were last compared: a large mesh is checked in passing.
class truth_checker {
 public:
  // Nodes in `unchecked` are left out: their own routes are not compared.
  truth_checker(sim_world& w, const graph& live, std::vector<bool> unchecked)
      : w_(w), unchecked_(std::move(unchecked)), state_(w.size()) {
    // index_ is keyed by addresses as the world gives them, while base_ is turned to host order so
    // that consecutive addresses differ by one in index().
    for (size_t i = 0; i < w.size(); ++i) index_[w.address(i)] = static_cast<uint32_t>(i);
    base_ = w.size() ? ntohl(w.address(0)) : 0;
    set_graph(live);
  }

  // Distances depend on the whole graph, so all rows are dropped and made again when next needed.
  // Clearing `checked` makes failing() compare every eligible node again, even one whose own
  // routes did not move. The graph must have as many nodes as the world, since both are indexed by
  // the same numbers.
  void set_graph(const graph& live) {
    live_ = live;
    rows_.assign(live.size(), {});
    reach_.assign(live.size(), 0);
    for (auto& s : state_) s.checked = false;
  }
  // Gateways change no hop counts, so the rows stay valid and just the verdicts are dropped.
  void set_gateways(std::vector<std::pair<size_t, std::pair<uint32_t, uint32_t>>> g) {
    gateways_ = std::move(g);
    for (auto& s : state_) s.checked = false;
  }

  // Hops from one node to every other. A byte each while the farthest is
  // nearer than 255 hops (always, in meshes a daemon can route): the rows of
  // all nodes would otherwise be the largest table of a big run.
  struct distance_row {
    std::vector<uint8_t> narrow;  // NARROW_FAR: unreachable
    std::vector<uint16_t> wide;   // used instead when a distance does not fit
    static constexpr uint8_t NARROW_FAR = 0xff;
    // An empty row means "not computed since the last set_graph"; row() and fill_rows() rely on
    // this to decide whether to search.
    bool empty() const { return narrow.empty() && wide.empty(); }
    size_t size() const { return wide.empty() ? narrow.size() : wide.size(); }
    uint16_t operator[](size_t j) const {
      if (!wide.empty()) return wide[j];
      return narrow[j] == NARROW_FAR ? FAR : narrow[j];
    }
  };

  // Fills the row on first use, which writes to rows_ and reach_. Code running inside parallel_for
  // must therefore ask for rows that already exist, as failing() arranges for matches().
  const distance_row& row(size_t i) {
    if (rows_[i].empty()) fill_row(i);
    return rows_[i];
  }

  // The longest shortest path between nodes that can reach each other; unreachable pairs are
  // passed over, so a split graph gives the largest value found within its parts. The rows it
  // makes stay cached for the first failing().
  int diameter() {
    std::vector<size_t> all(live_.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    fill_rows(all);
    int d = 0;
    for (size_t i = 0; i < live_.size(); ++i) {
      const distance_row& r = row(i);
      for (size_t j = 0; j < r.size(); ++j)
        if (r[j] != FAR) d = std::max<int>(d, r[j]);
    }
    return d;
  }

  // Running nodes whose routes differ from the truth. Those that changed
  // are compared side by side on the world's threads.
  size_t failing() {
    std::vector<size_t> stale;
    for (size_t i = 0; i < w_.size(); ++i) {
      const sim_node& s = w_.at(i);
      if (!s.running || s.silent || unchecked_[i]) continue;
      node_state& st = state_[i];
      // A verdict is reused while the node object and both counters are unchanged. The pointer is
      // compared too, because a replaced node object could show the same counts as the one before
      // it. The kernel route counter catches changes made without a new calculation.
      if (!st.checked || st.who != &s.n || st.calculations != s.n.route_calculations ||
          st.changes != s.sys.route_changes) {
        st.who = &s.n;
        st.calculations = s.n.route_calculations;
        st.changes = s.sys.route_changes;
        st.checked = true;
        stale.push_back(i);
      }
    }
    // The comparison of a node reads its own row and its neighbors' rows:
    // made beforehand, they are only read while the nodes are compared.
    std::vector<size_t> need;
    // Keeps each index in `need` once even when several stale nodes share a neighbor; otherwise
    // two threads could fill the same row at the same time.
    std::vector<uint8_t> wanted(live_.size(), 0);
    auto want = [&](size_t j) {
      if (!wanted[j] && rows_[j].empty()) {
        wanted[j] = 1;
        need.push_back(j);
      }
    };
    for (size_t i : stale) {
      want(i);
      for (size_t j : live_.neighbors(i)) want(j);
    }
    fill_rows(need);
    // Each call writes the verdict of its own node and otherwise reads, so the comparisons need no
    // lock.
    auto compare = [&](size_t k) { state_[stale[k]].ok = matches(stale[k]); };
    w_.parallel_for(stale.size(), compare);
    size_t bad = 0;
    // Counts over all eligible nodes, not just the stale ones: a node found wrong earlier and
    // unchanged since still counts. Nodes that are stopped, silent or unchecked do not, so with
    // none eligible the result is 0.
    for (size_t i = 0; i < w_.size(); ++i) {
      const sim_node& s = w_.at(i);
      if (s.running && !s.silent && !unchecked_[i]) bad += !state_[i].ok;
    }
    return bad;
  }

 private:
  void fill_row(size_t i) {
    std::vector<int> h = bfs_hops(live_, i);
    distance_row r;
    size_t reach = 0;
    int farthest = 0;
    for (size_t j = 0; j < h.size(); ++j) {
      if (h[j] != UNREACHABLE) farthest = std::max(farthest, h[j]);
      // Counts nodes at one hop or more, which leaves out the node itself at 0, and relies on
      // UNREACHABLE not being positive. matches() uses the sum as the number of routes the node
      // must have.
      reach += h[j] > 0;
    }
    // 254 is the largest distance a byte can hold, since 255 marks unreachable. A row whose
    // farthest node is 255 hops away goes to the wide form as a whole.
    if (farthest < distance_row::NARROW_FAR) {
      r.narrow.resize(h.size());
      for (size_t j = 0; j < h.size(); ++j)
        r.narrow[j] = h[j] == UNREACHABLE ? distance_row::NARROW_FAR : static_cast<uint8_t>(h[j]);
    } else {
      r.wide.resize(h.size());
      for (size_t j = 0; j < h.size(); ++j)
        r.wide[j] = h[j] == UNREACHABLE ? FAR : static_cast<uint16_t>(std::min(h[j], FAR - 1));
    }
    // Writes go to element i alone, which is what lets fill_rows() run this for different nodes at
    // once.
    rows_[i] = std::move(r);
    reach_[i] = reach;
  }
  // Each row is its own node's: they are made side by side.
  void fill_rows(const std::vector<size_t>& which) {
    // Indices in `which` must be distinct, or two threads could find the same row empty and both
    // write it.
    auto fill = [&](size_t k) {
      if (rows_[which[k]].empty()) fill_row(which[k]);
    };
    w_.parallel_for(which.size(), fill);
  }

  // The last verdict on a node together with what it was based on; `ok` means something only once
  // `checked` has been set.
  struct node_state {
    bool checked = false, ok = false;
    const node* who = nullptr;
    uint64_t calculations = 0, changes = 0;
  };

  std::optional<size_t> index(uint32_t address) const {
    // The world numbers its addresses consecutively: the offset finds the
    // node without a look-up when it holds the address.
    const size_t offset = ntohl(address) - base_;
    if (offset < w_.size() && w_.address(offset) == address) return offset;
    auto it = index_.find(address);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // via is a neighbor on a shortest path from i to j, d hops long.
  bool good_next_hop(size_t i, uint32_t via_address, size_t j, uint16_t d) {
    std::optional<size_t> via = index(via_address);
    // The edge test has to come before row(): failing() prepared rows for i and its neighbors, and
    // a stranger's row might have to be filled here on a worker thread. For a destination 3 hops
    // away, the next hop must itself be 2 hops from it; for a direct neighbor, the next hop is the
    // destination at 0.
    return via && live_.has_edge(i, *via) && row(*via)[j] == d - 1;
  }

  // Checks that each route present is right, then that their number equals the number of reachable
  // nodes; together these also expose missing routes. The daemon's table and the kernel's routes
  // are held to the same test separately, since one can be right while the other lags.
  bool matches(size_t i) {
    const sim_node& s = w_.at(i);
    const distance_row& d = row(i);
    const size_t expected = reach_[i];
    bool ok = true;
    size_t seen = 0;
    s.n.routing_table.for_each([&](const route_entry& r) {
      // After the first wrong entry, the remaining calls return at once. A route to the node
      // itself is ignored and not counted, matching reach_.
      if (!ok || r.destination() == s.address) return;
      std::optional<size_t> j = index(r.destination());
      ok = j && d[*j] != FAR && r.hop_count == d[*j] && good_next_hop(i, r.next_hop, *j, d[*j]);
      ++seen;
    });
    if (!ok || seen != expected) return false;
    seen = 0;
    for (const auto& [key, r] : s.sys.routes) {
      auto [dst, mask] = key;
      if (mask != HOST_MASK && !(dst == 0 && mask == 0)) continue;
      std::optional<size_t> j = index(dst);
      if (!j || *j == i || d[*j] == FAR) return false;
      // A gateway of zero or the node's own address means the destination is on the link, so the
      // destination serves as its own next hop, which good_next_hop() accepts at distance 1 alone.
      uint32_t via = r.gw == 0 || r.gw == s.address ? dst : r.gw;
      if (r.metric != d[*j] || !good_next_hop(i, via, *j, d[*j])) return false;
      ++seen;
    }
    if (seen != expected) return false;
    // Networks behind gateways that this node reaches.
    for (const auto& [g, net] : gateways_)
      if (g != i && d[g] != FAR && !s.sys.routes.count(net)) return false;
    return true;
  }

  sim_world& w_;
  std::vector<bool> unchecked_;
  graph live_;
  std::vector<distance_row> rows_;
  // Valid for a node only while its row is filled; set_graph resets both together.
  std::vector<size_t> reach_;
  std::vector<node_state> state_;
  std::unordered_map<uint32_t, uint32_t> index_;
  uint32_t base_ = 0;  // host order address of the first node
  // Node number, then network and mask in the form that keys a node's kernel routes. matches()
  // asks just that such a route exists, without judging its metric or next hop.
  std::vector<std::pair<size_t, std::pair<uint32_t, uint32_t>>> gateways_;
};

// Builds the datagram that run_kelpsim injects in static mode to add or remove one neighbor. The
// three size fields nest: the packet's covers everything, the message's leaves out the packet
// header, and the link's covers its own header and one address.
std::vector<uint8_t> neighborhood_update(uint8_t operation, uint32_t address) {
  // Packet header, message header, seq and mpr_seq, one link block.
  std::vector<uint8_t> d(PACKET_HEADER_SIZE + MESSAGE_HEADER_SIZE + 4 + LINK_HEADER_SIZE + ADDRESS_SIZE, 0);
  // Writes the high byte first, as network order wants: 300 becomes 1, 44.
  auto put16 = [&](size_t at, size_t v) {
    d[at] = static_cast<uint8_t>(v >> 8);
    d[at + 1] = static_cast<uint8_t>(v);
  };
  put16(0, d.size());
  size_t m = PACKET_HEADER_SIZE;
  d[m + off::type] = UPDATE_NEIGHBORHOOD_MSG;
  put16(m + off::message_size, d.size() - PACKET_HEADER_SIZE);
  // The 4 bytes skipped are seq and mpr_seq, which keep the zeros the buffer was filled with.
  size_t b = m + MESSAGE_HEADER_SIZE + 4;
  d[b + off::link_type] = operation;
  put16(b + off::link_size, LINK_HEADER_SIZE + ADDRESS_SIZE);
  // The address is already in network order, so its bytes are copied without put16's swapping.
  std::memcpy(&d[b + LINK_HEADER_SIZE], &address, 4);
  return d;
}

// A snapshot of running counters; run_kelpsim subtracts two of them to get the traffic of a
// period.
traffic_totals traffic_of(sim_world& w) {
  traffic_totals t;
  for (size_t i = 0; i < w.size(); ++i) {
    const traffic_counters& c = w.n(i).traffic;
    t.sent_datagrams += c.sent_datagrams;
    t.sent_bytes += c.sent_bytes;
    t.sent_messages += c.sent_messages;
    t.received_datagrams += c.received_datagrams;
    t.received_bytes += c.received_bytes;
  }
  return t;
}

long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux gives this in kilobytes. The zeroed struct makes a failed call report 0.
  return u.ru_maxrss;
}

}  // namespace

// Stops at the first bad line with its number in *error and returns nothing; a script without
// events gives an empty list, which is a success.
std::optional<std::vector<sim_event>> parse_events(std::istream& in, const topology& t, std::string* error) {
  std::vector<sim_event> out;
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    // Without a "#", find gives npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    auto fail = [&](const std::string& why) -> std::optional<std::vector<sim_event>> {
      *error = "events:" + std::to_string(lineno) + ": " + why;
      return std::nullopt;
    };
    sim_event e;
    size_t used = 0;
    double at = -1;
    try {
      // A throw leaves `used` at 0, which cannot equal the length of a non-empty word, so the test
      // below reports it. The same test refuses trailing text: "5s" uses 1 of 2 characters.
      // Writing !(at >= 0) also refuses NaN, and the upper bound keeps the conversion to
      // milliseconds in range.
      at = std::stod(w[0], &used);
    } catch (const std::exception&) {
    }
    if (used != w[0].size() || !(at >= 0) || at > 1e9)
      return fail("expected a time in seconds, not '" + w[0] + "'");
    // Adding a half rounds to the nearest millisecond: 1.0006 s becomes 1001 ms.
    e.at_ms = static_cast<uint64_t>(at * 1000.0 + 0.5);
    if (w.size() < 2) return fail("expected an event after the time");
    const std::string& what = w[1];
    // An unknown word gets 1 here too, but it is refused before the number is used.
    size_t args = what == "cut" || what == "restore" || what == "gateway" ? 2 : 1;
    if (what == "cut" || what == "restore")
      e.what = what == "cut" ? sim_event::kind::cut : sim_event::kind::restore;
    else if (what == "kill")
      e.what = sim_event::kind::kill;
    else if (what == "start")
      e.what = sim_event::kind::start;
    else if (what == "gateway")
      e.what = sim_event::kind::gateway;
    else
      return fail("unknown event '" + what + "' (cut, restore, kill, start, gateway)");
    // This has to precede the reads of w[2] and w[3], which would otherwise run past the end of a
    // short line.
    if (w.size() != 2 + args) return fail("'" + what + "' takes " + std::to_string(args) + " argument(s)");
    std::optional<size_t> a = find_node(t, w[2]);
    if (!a) return fail("no node '" + w[2] + "'");
    e.a = *a;
    if (e.what == sim_event::kind::cut || e.what == sim_event::kind::restore) {
      std::optional<size_t> b = find_node(t, w[3]);
      if (!b) return fail("no node '" + w[3] + "'");
      // The test is against the topology as given, not against earlier cuts, so cutting twice is
      // accepted. It also guarantees that edge_index() in run_kelpsim finds the pair.
      if (!t.g.has_edge(*a, *b)) return fail(w[2] + " and " + w[3] + " are not linked");
      e.b = *b;
    }
    if (e.what == sim_event::kind::gateway && w[3] != "none") {
      std::string net, mask;
      // Parsed just to refuse bad text early with a line number; the text itself is kept and
      // parsed again when the event is played.
      if (!parse_network(w[3], &net, &mask)) return fail("expected NET/LEN or none, not '" + w[3] + "'");
      e.network = w[3];
    }
    // Rebuilt from the words, so extra spaces and comments do not reach the report.
    e.text = what + " " + w[2] + (args == 2 ? " " + w[3] : "");
    out.push_back(e);
  }
  // Events at the same time keep their script order, which matters when, say, a cut and a restore
  // of one link share a time.
  std::stable_sort(out.begin(), out.end(),
                   [](const sim_event& x, const sim_event& y) { return x.at_ms < y.at_ms; });
  return out;
}

// Events must be sorted by time, as parse_events leaves them: each wait is bounded by the next
// entry in the list. A failed start or a mesh beyond the hop limit still yields a filled report,
// with the convergence fields unset.
kelpsim_report run_kelpsim(const topology& t, const kelpsim_options& o) {
  const auto wall_start = std::chrono::steady_clock::now();
  auto wall = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  };
  const size_t count = t.g.size();

  kelpsim_report r;
  r.description = t.description;
  r.nodes = count;
  r.links = t.g.edges().size();
  r.hop_limit = o.hop_limit;
  r.hold_window_ms = o.hold_window_ms;
  r.scoped_floods = o.scoped_floods;
  r.seed = o.seed;
  r.jitter_ms = o.jitter_ms;
  r.static_mode = o.static_mode;
  r.threads = std::max(1u, o.threads);

  sim_world_options wo;
  wo.record = false;
  wo.seed = o.seed;
  wo.delivery_jitter_ms = o.jitter_ms;
  wo.route_delay_ms = o.route_delay_ms;
  wo.threads = std::max(1u, o.threads);
  wo.options = {"-H", std::to_string(o.hop_limit)};
  if (o.static_mode) wo.options.push_back("-f");
  if (!o.key_file.empty()) wo.options.insert(wo.options.end(), {"-k", o.key_file});
  if (o.hold_window_ms) wo.options.insert(wo.options.end(), {"-J", std::to_string(*o.hold_window_ms)});
  if (o.scoped_floods) wo.options.push_back("-F");
  // Left standing at the end when the caller exits next (leave_world).
  sim_world* world = new sim_world(count, wo);
  sim_world& w = *world;
  // Must happen before w.start() so that the option is in place when the daemon starts.
  for (size_t q : o.quiet) w.at(q).options.push_back("-q");

  // A quiet node sends nothing after its first HELLO, so no link to it
  // becomes symmetric: it is outside the routed mesh.
  std::vector<bool> quiet(count, false);
  for (size_t q : o.quiet) quiet[q] = true;
  std::vector<bool> cut_edge;  // by edge index
  const std::vector<std::pair<size_t, size_t>> edges = t.g.edges();
  cut_edge.assign(edges.size(), false);
  // Built afresh from the cuts and the nodes' present state, so a restored link to a dead node
  // stays out until that node is back. Dead and quiet nodes keep their numbers and merely lose
  // their edges.
  auto live_graph = [&] {
    graph g(count);
    for (size_t k = 0; k < edges.size(); ++k) {
      auto [a, b] = edges[k];
      if (!cut_edge[k] && !w.at(a).silent && !w.at(b).silent && !quiet[a] && !quiet[b]) g.add_edge(a, b);
    }
    return g;
  };
  auto edge_index = [&](size_t a, size_t b) {
    // The binary search needs the edge list sorted with the smaller node first in each pair, so
    // 5,2 is looked up as 2,5. The link must exist in the topology; for a missing one the result
    // would be another edge's index or the end.
    auto key = std::make_pair(std::min(a, b), std::max(a, b));
    return static_cast<size_t>(std::lower_bound(edges.begin(), edges.end(), key) - edges.begin());
  };

  if (o.static_mode) {
    // One shared link; each node's topology.net names whom it may hear.
    for (size_t a = 0; a < count; ++a)
      for (size_t b = a + 1; b < count; ++b) w.link(a, b);
    // All nodes share one link here, so the files carry the shape of the topology: a node's file
    // lists its neighbors' addresses.
    for (size_t i = 0; i < count; ++i) {
      std::string file = "# neighbors of " + t.names[i] + "\n";
      for (size_t j : t.g.neighbors(i)) file += "s\n" + w.at(j).address_text + "\n";
      w.write_file(i, "topology.net", file);
    }
  } else {
    w.apply(t.g);
  }

  // Quiet nodes are passed as unchecked because they run without being part of the routed mesh;
  // counted, they could keep the run from converging.
  truth_checker check(w, live_graph(), quiet);
  r.diameter = check.diameter();
  // Decided once, on the graph before any event. With a hop limit of 16, routes reach 17 hops, so
  // a diameter of 17 is compared and 18 is not. Beyond it, events are still played but nothing
  // waits for convergence.
  r.beyond_limit = r.diameter > route_reach(o.hop_limit);
  if (r.beyond_limit && o.notice) o.notice(limit_note(r));
  std::vector<std::pair<size_t, std::pair<uint32_t, uint32_t>>> gateways;
  uint64_t calculations_of_the_dead = 0;

  const uint64_t t0 = w.now();
  auto report_progress = [&](size_t failing) {
    if (!o.progress) return;
    o.progress("virtual " + seconds(w.now() - t0) + " s, " + std::to_string(count - failing) + " of " +
               std::to_string(count) + " nodes match, wall " + fixed(wall(), 1) + " s");
  };
  // Until every running node matches, checking every step; the time it took.
  auto converge = [&](uint64_t from, uint64_t until) -> std::optional<uint64_t> {
    // Comparing before advancing means a mesh that already matches costs no virtual time, and that
    // a last comparison is made at the deadline itself. Times are as coarse as the step: with 200
    // ms steps from the start, routes that become right at 1130 ms are reported at 1200. The step
    // must be above zero for the clock to move.
    for (;;) {
      size_t failing = check.failing();
      report_progress(failing);
      if (failing == 0) return w.now() - from;
      if (w.now() >= until) return std::nullopt;
      w.run_until(std::min(until, w.now() + o.step_ms));
    }
  };
  auto next_event_or = [&](size_t k, uint64_t limit) {
    // Past the last event, the limit stands alone.
    return k < o.events.size() ? std::min(limit, t0 + o.events[k].at_ms) : limit;
  };

  size_t last_started = 0;
  auto starting = [&](size_t started) {
    if (!o.progress) return;
    // A node of a large mesh takes a while to start; say so once in a while.
    if (started - last_started < 64 && started != count) return;
    last_started = started;
    o.progress("starting, " + std::to_string(started) + " of " + std::to_string(count) +
               " nodes running, wall " + fixed(wall(), 1) + " s");
  };
  // On failure the first node with an exit status is named and no event is played.
  if (!w.start(starting)) {
    for (size_t i = 0; i < count; ++i)
      if (w.at(i).exit_status) {
        r.start_failure =
            t.names[i] + " ended at start-up with status " + std::to_string(*w.at(i).exit_status);
        break;
      }
  } else {
    // The first event ends the wait even if the mesh has not converged, in which case converged_ms
    // stays unset.
    if (!r.beyond_limit) r.converged_ms = converge(t0, next_event_or(0, w.now() + o.timeout_ms));
    if (r.converged_ms) {
      // Read right at convergence, before events can add more calculations.
      r.converging_calculations = 0;
      for (size_t i = 0; i < count; ++i) *r.converging_calculations += w.at(i).n.route_calculations;
    }
    for (size_t k = 0; k < o.events.size(); ++k) {
      const sim_event& e = o.events[k];
      // When the clock has already reached the event's time, as with a second event at the same
      // time, it is played at once. Reconvergence is measured from `at`, the time it was really
      // played.
      if (t0 + e.at_ms > w.now()) w.run_until(t0 + e.at_ms);
      const uint64_t at = w.now();
      sim_node& s = w.at(e.a);
      switch (e.what) {
        case sim_event::kind::cut:
        case sim_event::kind::restore: {
          bool up = e.what == sim_event::kind::restore;
          cut_edge[edge_index(e.a, e.b)] = !up;
          if (o.static_mode) {
            // The shared link cannot be taken away for one pair, so both ends are told about each
            // other instead. The message arrives from the loopback address and a privileged port,
            // like one from a tool on the node's host.
            for (auto [x, y] : {std::pair{e.a, e.b}, std::pair{e.b, e.a}})
              w.inject(x, htonl(INADDR_LOOPBACK), TOOL_PORT,
                       neighborhood_update(up ? NEIGHBORHOOD_ADD : NEIGHBORHOOD_REMOVE, w.address(y)),
                       sim_yarl::SIM_LOOPBACK_INDEX);
          } else if (up) {
            w.link(e.a, e.b);
          } else {
            w.unlink(e.a, e.b);
          }
          break;
        }
        case sim_event::kind::kill:
          // Killing a node that is already silent changes nothing.
          if (!s.silent) {
            calculations_of_the_dead += s.n.route_calculations;
            w.silence(e.a);
          }
          break;
        case sim_event::kind::start:
          if (s.silent) {
            calculations_of_the_dead += s.n.route_calculations;
            w.restart_node(e.a);
          }
          break;
        case sim_event::kind::gateway: {
          // The daemon reads its gateway file at start-up: write it and
          // start the node again, as an operator would.
          std::erase_if(gateways, [&](const auto& g) { return g.first == e.a; });
          std::string net, mask;
          if (!e.network.empty() && parse_network(e.network, &net, &mask)) {
            w.write_file(e.a, GATEWAY_FILE, "1\n" + net + " " + mask + "\n");
            // inet_addr yields network order, the form in which the checker looks the pair up
            // among the kernel routes.
            gateways.push_back({e.a, {::inet_addr(net.c_str()), ::inet_addr(mask.c_str())}});
          } else {
            w.write_file(e.a, GATEWAY_FILE, "0\n");
          }
          std::vector<std::string>& opts = s.options;
          // A second gateway event for the node finds the file name already there and rewrites
          // just the file, so -g is not passed twice.
          if (std::find(opts.begin(), opts.end(), GATEWAY_FILE) == opts.end()) {
            opts.push_back("-g");
            opts.push_back(GATEWAY_FILE);
          }
          calculations_of_the_dead += s.n.route_calculations;
          if (!s.silent) w.silence(e.a);
          // Runs for a silent node as well, so a gateway event brings a killed node back.
          w.restart_node(e.a);
          check.set_gateways(gateways);
          break;
        }
      }
      // Must follow the switch, since live_graph() reads the cuts and silences just made. It also
      // discards old verdicts, so convergence is not claimed from a comparison made before the
      // event.
      check.set_graph(live_graph());
      event_result er{e, std::nullopt};
      if (!r.beyond_limit) {
        // With an event at 10 s, the next at 12 s and a timeout of 600 s, the wait ends at 12 s.
        // `until < limit` then tells that the next event cut it short, rather than the timeout.
        const uint64_t limit = w.now() + o.timeout_ms, until = next_event_or(k + 1, limit);
        er.reconverged_ms = converge(at, until);
        er.next_event_first = !er.reconverged_ms && until < limit;
      }
      r.events.push_back(er);
    }
    // In steps, so that a run that cannot converge still shows how far it is.
    auto settle = [&](uint64_t ms) {
      const uint64_t settled = w.now() + ms;
      while (w.now() < settled) {
        // Steps of at least a second keep the comparisons few, as they serve the progress line
        // alone here.
        w.run_until(std::min(settled, w.now() + std::max<uint64_t>(o.step_ms, 1000)));
        if (o.progress) report_progress(check.failing());
      }
    };
    // The first half lets the last changes die down; the second is the
    // steady state.
    settle(o.settle_ms / 2);
    const traffic_totals before = traffic_of(w);
    const uint64_t settle_from = w.now();
    // The remainder rather than a second half, so an odd settle time is not shortened: 5 ms splits
    // into 2 and 3.
    settle(o.settle_ms - o.settle_ms / 2);
    const traffic_totals after = traffic_of(w);
    r.steady_ms = w.now() - settle_from;
    // No event is played between the two snapshots, so no restart by this function can disturb the
    // counters being subtracted.
    r.steady = {after.sent_datagrams - before.sent_datagrams, after.sent_bytes - before.sent_bytes,
                after.sent_messages - before.sent_messages,
                after.received_datagrams - before.received_datagrams,
                after.received_bytes - before.received_bytes};
    // The last word is a full comparison, not one of nodes that changed.
    if (!r.beyond_limit) {
      check.set_graph(live_graph());
      r.final_failing = check.failing();
    }
  }

  r.virtual_ms = w.now() - t0;
  r.route_calculations = calculations_of_the_dead;
  for (size_t i = 0; i < count; ++i) {
    r.datagrams += w.at(i).sent_datagrams;
    r.bytes += w.at(i).sent_bytes;
    r.route_calculations += w.at(i).n.route_calculations;
  }
  // The callback needs the world intact, so it runs before the files or the world go; its time is
  // part of wall_s.
  if (o.at_end) o.at_end(w);
  r.wall_s = wall();
  r.peak_rss_kb = peak_rss_kb();
  if (o.leave_world)
    w.remove_files();
  else
    delete world;
  return r;
}

namespace {

// Averages over the whole run: 600000 bytes from 10 nodes in 60000 virtual ms give 1000 per node
// per second. An empty mesh or a run without virtual time gives 0 instead of dividing by zero.
double per_node_second(const kelpsim_report& r, uint64_t total) {
  if (!r.nodes || !r.virtual_ms) return 0;
  return static_cast<double>(total) / static_cast<double>(r.nodes) /
         (static_cast<double>(r.virtual_ms) / 1000.0);
}

// As per_node_second, but over the measured part of the settle time, so start-up and events do not
// raise the rate.
double steady_rate(const kelpsim_report& r, uint64_t total) {
  if (!r.nodes || !r.steady_ms) return 0;
  return static_cast<double>(total) / static_cast<double>(r.nodes) /
         (static_cast<double>(r.steady_ms) / 1000.0);
}

double ratio(uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0; }

std::string timing_text(const kelpsim_report& r) {
  std::string t = r.hold_window_ms ? "hold window " + std::to_string(*r.hold_window_ms) + " ms"
                                   : std::string("default hold window");
  return t + (r.scoped_floods ? ", scoped floods" : "");
}

double per_node(const kelpsim_report& r, uint64_t total) {
  return r.nodes ? static_cast<double>(total) / static_cast<double>(r.nodes) : 0;
}

}  // namespace

// The advice inverts route_reach(): a diameter of 20 needs -H 19, since routes reach one hop
// beyond the limit.
std::string limit_note(const kelpsim_report& r) {
  return "diameter " + std::to_string(r.diameter) + " exceeds the hop limit: with -H " +
         std::to_string(r.hop_limit) + " routes reach " + std::to_string(route_reach(r.hop_limit)) +
         " hops; use -H " + std::to_string(r.diameter - 1) + " or more";
}

std::string format_text(const kelpsim_report& r, bool host) {
  std::string out;
  auto line = [&](const std::string& label, const std::string& value) {
    std::string l = label;
    // Pads short labels to 22 columns; the max keeps resize from cutting a longer one.
    l.resize(std::max<size_t>(l.size(), 22), ' ');
    out += l + value + "\n";
  };
  out += "kelpsim: " + r.description + ": " + std::to_string(r.nodes) + " nodes, " + std::to_string(r.links) +
         " links, diameter " + std::to_string(r.diameter) + "\n";
  line("settings", "hop limit " + std::to_string(r.hop_limit) + ", seed " + std::to_string(r.seed) +
                       ", jitter " + std::to_string(r.jitter_ms) + " ms, " + timing_text(r) +
                       (r.static_mode ? ", static mode" : ""));
  if (!r.start_failure.empty()) {
    line("start-up failed", r.start_failure);
  } else if (r.beyond_limit) {
    line("not converged", limit_note(r));
  } else {
    line("converged",
         r.converged_ms ? "after " + seconds(*r.converged_ms) + " s" : "not within the time limit");
  }
  for (const event_result& e : r.events)
    line("at " + seconds(e.event.at_ms) + " s",
         e.event.text + ": " +
             (r.beyond_limit     ? std::string("not checked")
              : e.reconverged_ms ? "converged again after " + seconds(*e.reconverged_ms) + " s"
                                 : std::string(e.next_event_first ? "the next event came first"
                                                                  : "did not converge again")));
  line("virtual time", seconds(r.virtual_ms) + " s");
  line("control traffic", fixed(per_node_second(r, r.bytes), 1) + " bytes, " +
                              fixed(per_node_second(r, r.datagrams), 2) + " datagrams per node per second");
  // Left out when no steady period was measured, as after a failed start, where its zero rates
  // would mislead.
  if (r.steady_ms) {
    const traffic_totals& s = r.steady;
    line("steady state", "the last " + seconds(r.steady_ms) + " s, per node per second:");
    // The figure on the wire adds WIRE_HEADER_BYTES once per datagram, so packing more messages
    // into a datagram lowers it.
    line("  sent", fixed(steady_rate(r, s.sent_datagrams), 2) + " datagrams, " +
                       fixed(steady_rate(r, s.sent_bytes), 1) + " bytes (" +
                       fixed(steady_rate(r, s.sent_bytes + WIRE_HEADER_BYTES * s.sent_datagrams), 1) +
                       " on the wire), " + fixed(ratio(s.sent_messages, s.sent_datagrams), 2) +
                       " messages per datagram");
    line("  received", fixed(steady_rate(r, s.received_datagrams), 2) + " datagrams, " +
                           fixed(steady_rate(r, s.received_bytes), 1) + " bytes");
  }
  line("route calculations",
       fixed(per_node(r, r.route_calculations), 1) + " per node" +
           (r.converging_calculations
                ? ", " + fixed(per_node(r, *r.converging_calculations), 1) + " until converged"
                : std::string()));
  // Absent when no final comparison was made, which is different from a comparison that found 0
  // nodes.
  if (r.final_failing)
    line("final check", *r.final_failing == 0 ? std::string("every node matches the breadth-first truth")
                                              : std::to_string(*r.final_failing) +
                                                    " nodes differ from the breadth-first truth");
  if (host) {
    line("wall time", fixed(r.wall_s, 1) + " s");
    // Virtual seconds per wall second: 120000 ms simulated in 4 s gives 30.00.
    line("speed-up",
         fixed(r.wall_s > 0 ? static_cast<double>(r.virtual_ms) / 1000.0 / r.wall_s : 0, 2) + " x real time");
    line("peak memory", fixed(static_cast<double>(r.peak_rss_kb) / 1024.0, 1) + " MB");
    line("threads", std::to_string(r.threads));
  }
  return out;
}

// Values that were not obtained are written as null, so a reader finds the same top-level keys in
// every run; just `host` depends on the argument. An event gets next_event_first only when it is
// true.
std::string format_json(const kelpsim_report& r, bool host) {
  // Seconds to the millisecond, as the text report gives them.
  auto seconds_of = [](uint64_t ms) { return static_cast<double>(ms) / 1000.0; };
  auto opt = [&](const std::optional<uint64_t>& ms) { return ms ? nlohmann::json(seconds_of(*ms)) : nlohmann::json(); };
  // Three decimals: 1.23456 becomes 1.235.
  auto rounded = [](double v) { return std::round(v * 1000.0) / 1000.0; };
  // ordered_json keeps the keys in the order they are added; the plain json type would sort them
  // by name.
  nlohmann::ordered_json j;
  j["topology"] = r.description;
  j["nodes"] = r.nodes;
  j["links"] = r.links;
  j["diameter"] = r.diameter;
  j["hop_limit"] = r.hop_limit;
  j["hold_window_ms"] = r.hold_window_ms ? nlohmann::json(*r.hold_window_ms) : nlohmann::json();
  j["scoped_floods"] = r.scoped_floods;
  j["seed"] = r.seed;
  j["jitter_ms"] = r.jitter_ms;
  j["static_mode"] = r.static_mode;
  j["start_failure"] = r.start_failure.empty() ? nlohmann::json() : nlohmann::json(r.start_failure);
  j["beyond_hop_limit"] = r.beyond_limit ? nlohmann::json(limit_note(r)) : nlohmann::json();
  j["converged_s"] = opt(r.converged_ms);
  j["events"] = nlohmann::json::array();
  for (const event_result& e : r.events) {
    nlohmann::ordered_json ev;
    ev["at_s"] = seconds_of(e.event.at_ms);
    ev["event"] = e.event.text;
    ev["converged_again_s"] = opt(e.reconverged_ms);
    if (e.next_event_first) ev["next_event_first"] = true;
    j["events"].push_back(ev);
  }
  j["virtual_s"] = seconds_of(r.virtual_ms);
  j["datagrams"] = r.datagrams;
  j["bytes"] = r.bytes;
  j["bytes_per_node_per_s"] = rounded(per_node_second(r, r.bytes));
  j["datagrams_per_node_per_s"] = rounded(per_node_second(r, r.datagrams));
  {
    const traffic_totals& s = r.steady;
    nlohmann::ordered_json st;
    // Unlike the text report, this section is written even when nothing was measured; its length
    // and rates are then 0.
    st["seconds"] = seconds_of(r.steady_ms);
    st["sent_datagrams_per_node_per_s"] = rounded(steady_rate(r, s.sent_datagrams));
    st["sent_bytes_per_node_per_s"] = rounded(steady_rate(r, s.sent_bytes));
    st["sent_wire_bytes_per_node_per_s"] =
        rounded(steady_rate(r, s.sent_bytes + WIRE_HEADER_BYTES * s.sent_datagrams));
    st["messages_per_datagram"] = rounded(ratio(s.sent_messages, s.sent_datagrams));
    st["received_datagrams_per_node_per_s"] = rounded(steady_rate(r, s.received_datagrams));
    st["received_bytes_per_node_per_s"] = rounded(steady_rate(r, s.received_bytes));
    j["steady"] = st;
  }
  j["route_calculations"] = r.route_calculations;
  j["route_calculations_per_node"] = rounded(per_node(r, r.route_calculations));
  if (r.converging_calculations)
    j["route_calculations_per_node_until_converged"] = rounded(per_node(r, *r.converging_calculations));
  else
    j["route_calculations_per_node_until_converged"] = nullptr;
  if (r.final_failing)
    j["final_check_failing"] = *r.final_failing;
  else
    j["final_check_failing"] = nullptr;
  if (host) {
    nlohmann::ordered_json h;
    h["wall_s"] = rounded(r.wall_s);
    // Dividing by 102.4 gives tenths of a megabyte to round: 51300 KB becomes 501 and then 50.1.
    h["peak_rss_mb"] = std::round(static_cast<double>(r.peak_rss_kb) / 102.4) / 10.0;
    h["speed_up"] = std::round((r.wall_s > 0 ? seconds_of(r.virtual_ms) / r.wall_s : 0) * 100.0) / 100.0;
    h["threads"] = r.threads;
    j["host"] = h;
  }
  // Names and event texts come from user input and may hold invalid UTF-8, on which dump would
  // throw by default; `replace` substitutes such bytes so the report still comes out.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace kelp::sim
