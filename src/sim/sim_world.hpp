// A simulated mesh in one process: nodes running the real daemon code on
// sim_yarl layers that share one manual clock, a who-hears-whom medium that
// tests change at any moment, datagrams in flight with a small delay, and
// helpers that compare each node's routes with breadth-first truth.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"
#include "sim/graph.hpp"
#include "sim/worker_pool.hpp"

namespace kelp::sim {

struct sim_world_options {
  // Capture each node's standard output and error and keep its log file
  // (debugging); null sinks and discarded log lines otherwise, which keeps
  // large meshes fast.
  bool capture = false;
  uint64_t delivery_delay_ms = 1;
  // Each delivery takes up to this much longer, drawn from the seed, so
  // that copies of a flood do not always arrive in path-length order.
  uint64_t delivery_jitter_ms = 0;
  uint32_t seed = 0;
  // Clock reading when the world is built.
  uint64_t origin_ms = 10000;
  // Dotted addresses of the nodes; empty for 10.0.0.(i+1), or 10.0.x.y/16
  // beyond 253 nodes.
  std::vector<std::string> addresses;
  std::string netmask;  // empty: /24, or /16 beyond 253 nodes
  // Options every node is started with, after "-z -i sim0".
  std::vector<std::string> options;
  // Keep every datagram sent and every route call in each node's layer
  // (tests read them); a long run of a large world only counts them.
  bool record = true;
  // How long a calculation that only the topology asks for may wait.
  uint64_t route_delay_ms = ROUTE_DELAY_MS;
  // Threads that run the nodes due in the same millisecond side by side;
  // the run is the same for every count.
  unsigned threads = 1;
  // A step's deliveries are written side by side from this many on; fewer
  // cost less on the world's thread than waking the others.
  size_t parallel_min_deliveries = 512;
};

struct sim_node {
  explicit sim_node(sim_clock* clock) : sys(clock), n(sys) {}

  sim_yarl sys;
  node n;
  std::string address_text;
  uint32_t address = 0;              // network order
  uint32_t broadcast = 0;            // network order
  std::vector<std::string> options;  // after "-z -i sim0"
  bool running = false;
  bool silent = false;
  std::optional<int> exit_status;  // set when start-up ended the process
  uint64_t received = 0;           // datagrams delivered to the inbox
  uint64_t sent_datagrams = 0;     // datagrams and bytes the node sent
  uint64_t sent_bytes = 0;
  // While the node runs beside others, what it sends waits here, to go on
  // the air in the order one thread would have sent it. Its own thread sorts
  // out who hears each datagram; the world's only draws the delays.
  struct sending {
    std::shared_ptr<const sim_datagram> d;
    const uint32_t* to = nullptr;    // the receivers, or only `single`
    uint32_t single = 0, count = 0;  // count 0: nobody hears it
    bool outside = false;            // to no node's daemon
  };
  bool deferring = false;
  std::vector<sending> outbox;
  // What it put on the air, by the millisecond it was sent, until its last
  // delivery has been read.
  std::vector<std::pair<uint64_t, std::shared_ptr<const sim_datagram>>> on_air;
};

// (destination -> next hop, hop count) of one node.
struct route_view {
  uint32_t next_hop = 0;
  int hops = 0;
  friend bool operator==(const route_view&, const route_view&) = default;
};
using route_map = std::map<uint32_t, route_view>;

// One message of a datagram: its type and its bytes, header included.
struct wire_message {
  uint8_t type = 0;
  std::vector<uint8_t> bytes;
};
// The messages of a datagram, split by their sizes; stops at the first
// message whose size does not fit.
std::vector<wire_message> messages_of(const sim_datagram& d);
// (link type, address) of every address a HELLO message lists.
std::vector<std::pair<uint8_t, uint32_t>> hello_links(const wire_message& m);
// The number of messages of a type among datagrams.
size_t count_messages(const std::vector<sim_datagram>& sent, uint8_t type);

class sim_world {
 public:
  explicit sim_world(size_t count, sim_world_options options = {});
  ~sim_world();
  // Removes the nodes' directories now; the nodes stay (a process about to
  // exit leaves the world standing rather than free it).
  void remove_files();
  sim_world(const sim_world&) = delete;
  sim_world& operator=(const sim_world&) = delete;

  size_t size() const { return nodes_.size(); }
  sim_node& at(size_t i) { return *nodes_[i]; }
  const sim_node& at(size_t i) const { return *nodes_[i]; }
  node& n(size_t i) { return nodes_[i]->n; }
  sim_yarl& sys(size_t i) { return nodes_[i]->sys; }
  uint32_t address(size_t i) const { return nodes_[i]->address; }
  std::optional<size_t> index_of(uint32_t address) const;
  // The node's own working directory (log, routes, gateway file).
  const std::string& dir(size_t i) const { return nodes_[i]->n.dir; }
  void write_file(size_t i, const std::string& name, const std::string& content);

  // Starts every node not yet started, each at its own phase of the two
  // second grid, running the world between starts. False when a start-up
  // ended a process (its exit_status says how). between reports progress:
  // it must not change the nodes.
  bool start(const std::function<void(size_t started)>& between = {});
  // Starts one node now.
  bool start_node(size_t i);
  // A fresh daemon on a silenced or stopped node, started now: new state,
  // the same address, directory and options; the kernel keeps the routes
  // the previous one left, as after a crash. Counters carry over.
  bool restart_node(size_t i);

  // The medium. hears(to, from): a datagram sent by from reaches to.
  void link(size_t a, size_t b);
  void unlink(size_t a, size_t b);
  // to hears from, and from no longer hears to.
  void one_way(size_t from, size_t to);
  bool hears(size_t to, size_t from) const {
    return std::binary_search(hearers_[from].begin(), hearers_[from].end(), static_cast<uint32_t>(to));
  }
  void apply(const graph& g);  // links every edge of g
  // The node stops sending, receiving and running, as after a crash.
  void silence(size_t i);
  // The node's link goes down or comes up (down: nothing reaches it, and its
  // kernel drops its routes unannounced); its address changes to another on
  // the same network, or goes (a null text).
  void set_link(size_t i, bool up) { at(i).sys.set_link(up); }
  void change_address(size_t i, const char* address_text);
  // Links heard both ways between nodes that are not silent.
  graph true_graph() const;

  // A datagram from outside the mesh (a tool), delivered after the delay;
  // arrival is the device it comes in on (0 unknown, sim_yarl::SIM_LOOPBACK_INDEX for
  // a tool on the node's own host).
  void inject(size_t to, uint32_t from_address, uint16_t from_port, std::vector<uint8_t> bytes,
              int arrival = 0);
  // Datagrams sent to no node's daemon port (replies to tools).
  std::vector<sim_datagram> outside;

  // Time.
  uint64_t now() const { return clock_.ms; }
  void run_until(uint64_t ms);
  void run_for(uint64_t ms) { run_until(now() + ms); }
  // Calls job(k) for every k in [0, count) on the world's threads (all on
  // this one when it has none); job must touch only what k alone owns.
  template <typename Job>
  void parallel_for(size_t count, Job& job) {
    if (pool_ && count > 1) {
      pool_->run(count, job);
    } else {
      for (size_t k = 0; k < count; ++k) job(k);
    }
  }
  // Milliseconds whose due nodes ran on several threads.
  uint64_t parallel_steps() const { return parallel_steps_; }
  // Runs until every running node's routes (table and kernel, metrics
  // included) match the true graph, checking every step_ms; the time it
  // took, or nothing.
  std::optional<uint64_t> run_until_converged(uint64_t timeout_ms, uint64_t step_ms = 200);

  // What the nodes believe.
  uint8_t status_of(size_t i, size_t j) const;     // j in i's neighbor table, 0 if absent
  bool is_mpr_selector(size_t i, size_t j) const;  // j chose i as MPR
  route_map table_routes(size_t i) const;          // n.routing_table, own address left out
  route_map kernel_routes(size_t i) const;         // host routes of the sim kernel
  // Differences with the true graph, one line each; empty when they match.
  // The kernel metric is the hop count; kernel_metric false leaves it out.
  std::string route_errors(size_t i, bool kernel_metric = true) const;
  std::string route_errors(bool kernel_metric = true) const;  // every running node
  std::string route_errors(size_t i, const shortest_paths& sp, bool kernel_metric) const;
  std::string name(uint32_t address) const;  // "n3(10.0.0.4)" or the dotted address

 private:
  // One delivery: the receiver, the next delivery of the same receiver and
  // millisecond (a chain per receiver, in no order until read), and the
  // datagram, lent: the world keeps every datagram on the air until its last
  // delivery has been read, so its receivers share it without counting.
  static constexpr uint32_t NO_ARRIVAL = UINT32_MAX;
  struct arrival {
    uint32_t to;
    uint32_t next;
    const sim_datagram* d;
  };
  // The deliveries due at one millisecond, in the order they were sent.
  struct delivery_slot {
    uint64_t at = std::numeric_limits<uint64_t>::max();  // none
    std::unique_ptr<arrival[]> arrivals;
    uint32_t count = 0, filled = 0, room = 0;  // placed, written, allocated
    std::vector<uint32_t> first;  // per receiver: its chain's head
    std::vector<uint8_t> marked;  // per receiver: something arrives
  };
  // A datagram put on the air in this step and where its deliveries go:
  // receivers to[0, count) (or the one `single`), placed from `place` on.
  struct airing {
    const sim_datagram* d;
    const uint32_t* to;
    uint32_t single;
    uint32_t count;
    // Without jitter: the slot and the first position, the rest follow;
    // with it: the index of the first (slot, position) in placed_.
    uint32_t slot;
    uint32_t place;
  };

  std::unique_ptr<sim_node> make_node(size_t i, const std::string& address_text);
  void send_from(size_t from, const sim_datagram& d);
  // Puts a node's datagram on the air (the world's thread, in the order one
  // thread would send them): counts it, draws each delivery's delay and
  // places it in its slot. write_airings then fills the slots, side by side
  // when there are many.
  void sort_out(size_t from, sim_node::sending& x) const;
  void transmit(size_t from, std::shared_ptr<const sim_datagram> d);
  void air(const sim_datagram* d, const uint32_t* to, uint32_t single, uint32_t count);
  void write_airings();
  void write_airing(const airing& a);
  delivery_slot& slot_for(uint64_t at);
  // The datagrams whose last delivery is read give their memory back.
  void retire_aired();
  // The wake-up heap: when each node must run next (its tick, a deadline,
  // or now for waiting input). Entries that no longer match wake_at_ are
  // stale and skipped. Rebuilt at each run_until, since tests change nodes
  // between runs; within a run only a node's own step moves its wake-up.
  void queue_wakeup(size_t i, uint64_t when);
  void rebuild_wakeups();
  // rebuild false: only the world's own steps have changed the nodes since
  // the last run, so their queued wake-ups still hold (a node left stuck
  // forces the rebuild all the same).
  void run(uint64_t until, bool rebuild);
  bool runnable(size_t i) const { return nodes_[i]->running && !nodes_[i]->silent; }
  // One due node's turn: run_node reads and changes only the node itself
  // (any thread); finish_node puts its sends on the air and queues its next
  // wake-up (the world's thread, in node order).
  enum : uint8_t { RAN = 1, PROGRESS = 2, STUCK = 4 };
  void take_arrivals(size_t i, delivery_slot* now);  // this step's datagrams into its inbox
  uint8_t run_node(size_t i);
  // The end of a turn on the node's thread, and on the world's.
  struct turn {
    uint64_t wake = 0;
    uint32_t sends = 0;
    uint8_t outcome = 0;
    bool queue = false;  // wake is its next wake-up
  };
  void settle_node(size_t i, turn& t);
  void finish_node(size_t i, const turn& t);

  sim_world_options options_;
  std::string mask_;
  sim_clock clock_;
  std::string root_;
  std::vector<std::unique_ptr<sim_node>> nodes_;
  std::map<uint32_t, size_t> by_address_;
  std::vector<std::vector<uint32_t>> hearers_;  // [from] -> nodes that hear it, ascending
  // Deliveries by millisecond, a ring longer than the longest delay.
  std::vector<delivery_slot> slots_;
  uint64_t min_delay_ = 1, max_delay_ = 1;
  // Datagrams on the air that no node keeps, by the millisecond they were
  // sent.
  std::deque<std::pair<uint64_t, std::vector<std::shared_ptr<const sim_datagram>>>> aired_;
  std::vector<airing> airings_;  // of the step under way
  std::vector<std::pair<uint32_t, uint32_t>> placed_;  // (slot, position) of jittered deliveries
  size_t airing_receivers_ = 0;
  using wakeup = std::pair<uint64_t, size_t>;
  // A node's every turn queues a wake-up and leaves its earlier ones stale
  // until they reach the top; in a busy mesh they would pile up to many per
  // node. Past twice the node count the stale ones are dropped: each valid
  // entry is the pair wake_at_ holds, so the pops that count are the same.
  struct wakeup_heap : std::priority_queue<wakeup, std::vector<wakeup>, std::greater<wakeup>> {
    template <typename Stale>
    void drop(Stale stale) {
      c.erase(std::remove_if(c.begin(), c.end(), stale), c.end());
      std::make_heap(c.begin(), c.end(), comp);
    }
  };
  wakeup_heap wakeups_;
  void push_wakeup(size_t i, uint64_t when);
  std::vector<uint64_t> wake_at_;  // UINT64_MAX: not queued
  std::vector<uint8_t> due_now_;   // marks the nodes already in this step's list
  bool stuck_since_rebuild_ = false;
  std::mt19937 jitter_;
  uint64_t jitter_mod_ = 0;  // for the remainder of a draw by jitter + 1
  std::unique_ptr<worker_pool> pool_;  // none with one thread
  std::vector<turn> turns_;            // of each due node in a step
  // Nodes whose next turn calculates routes, the longest part of a step:
  // they are handed out first, so that the step does not wait for one
  // taken last.
  std::vector<uint8_t> heavy_;
  std::vector<uint32_t> order_;
  uint64_t parallel_steps_ = 0;
};

}  // namespace kelp::sim
