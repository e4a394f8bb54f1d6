/*
 * Runs a mesh of daemon nodes as a discrete-event simulation on one shared clock. Each pass of the
 * run loop jumps to the earliest delivery or wake-up, gives the due nodes their turns, on a worker
 * pool when there are enough of them, and then puts what they sent on the air in node order. Sends
 * are placed in a ring of per-millisecond slots, first reserved by the world's thread, then
 * filled, so a seed gives the same run for any thread count. Raw datagram pointers in the slots
 * stay valid because the sender's list or the world's own keeps the datagrams until the longest
 * delay has passed. The remaining code builds and restarts nodes, edits who hears whom, and
 * compares node and kernel routes with shortest paths.
 */
#include "sim/sim_world.hpp"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <tuple>

#include "daemon/changes.hpp"
#include "daemon/startup.hpp"
#include "daemon/timer.hpp"

namespace kelp::sim {

namespace {

constexpr uint16_t DAEMON_PORT = 698;
constexpr uint32_t HOST_MASK = 0xffffffffu;
// Start phases spread over the tick grid; 7919 is prime to 2000, so the
// first 2000 nodes all get a phase of their own.
constexpr uint64_t PHASE_STRIDE = 7919;
// Fewer nodes due than this run on the world's thread: waking the workers
// would cost more than it saves.
constexpr size_t PARALLEL_MIN_DUE = 4;
constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();

std::string dotted(uint32_t address) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{address};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Reads a big-endian 16-bit value: bytes 01 2c give 300. There is no bounds check, so the caller
// must know that at + 1 lies inside the buffer.
uint16_t word(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

std::vector<wire_message> messages_of(const sim_datagram& d) {
  std::vector<wire_message> out;
  const std::vector<uint8_t>& b = d.bytes;
  // Messages start after 4 bytes of packet header. A 24-byte datagram holding one message of size
  // 20 is read at 4, and at becomes 24, which ends the loop.
  for (size_t at = 4; at + 4 <= b.size();) {
    size_t size = word(b, at + 2);
    // The size counts the message's own 4 leading bytes, so anything smaller is malformed; a size
    // of 0 would also keep the loop on the same spot for good.
    if (size < 4 || at + size > b.size()) break;
    out.push_back({b[at], std::vector<uint8_t>(b.begin() + at, b.begin() + at + size)});
    at += size;
  }
  return out;
}

std::vector<std::pair<uint8_t, uint32_t>> hello_links(const wire_message& m) {
  std::vector<std::pair<uint8_t, uint32_t>> out;
  const std::vector<uint8_t>& b = m.bytes;
  // The first link block begins at byte 8 of the message. A block has its type in byte 0, its size
  // in bytes 2 and 3 and addresses from byte 4, so a block of size 12 lists two addresses.
  for (size_t at = 8; at + 4 <= b.size();) {
    size_t size = word(b, at + 2);
    if (size < 4 || at + size > b.size()) break;
    for (size_t a = at + 4; a + 4 <= at + size; a += 4) {
      uint32_t address;
      // The bytes are copied as they are: the address stays in network order, like sim_node's
      // address, and needs no alignment in the buffer.
      std::memcpy(&address, &b[a], 4);
      out.emplace_back(b[at], address);
    }
    at += size;
  }
  return out;
}

size_t count_messages(const std::vector<sim_datagram>& sent, uint8_t type) {
  size_t count = 0;
  for (const sim_datagram& d : sent)
    for (const wire_message& m : messages_of(d)) count += m.type == type;
  return count;
}

sim_world::sim_world(size_t count, sim_world_options options)
    : options_(std::move(options)), jitter_(options_.seed) {
  // The nodes made below take a pointer to this clock, so it has its starting time before the
  // first of them exists.
  clock_.ms = options_.origin_ms;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelp-sim-XXXXXX").string();
  // mkdtemp writes the final name into tmpl. If it fails, root_ stays empty, the nodes get no
  // directory of their own and there is nothing to remove later.
  if (::mkdtemp(tmpl.data())) root_ = tmpl;

  bool wide = count > 253;
  mask_ = !options_.netmask.empty() ? options_.netmask : wide ? "255.255.0.0" : "255.255.255.0";
  hearers_.resize(count);
  if (options_.threads > 1) pool_ = std::make_unique<worker_pool>(options_.threads);
  // Nodes due in the same millisecond run side by side because nothing one
  // sends reaches another before the next.
  min_delay_ = std::max<uint64_t>(options_.delivery_delay_ms, 1);
  max_delay_ = min_delay_ + options_.delivery_jitter_ms;
  // The ring is the smallest power of two above the longest delay, so a mask can pick the slot and
  // two pending milliseconds cannot share one. A delay of 1 with jitter 10 gives a longest delay
  // of 11 and 16 slots.
  size_t ring = 2;
  while (ring <= max_delay_) ring *= 2;
  slots_.resize(ring);
  // The remainder of a 32-bit draw by multiplications (exact for every
  // divisor below 2^32): a division per delivery is a large part of the
  // world's own serial work.
  const uint64_t divisor = options_.delivery_jitter_ms + 1;
  // Stays 0 without jitter or when the divisor does not fit in 32 bits; air() then takes the plain
  // remainder for a divisor that is too large.
  if (options_.delivery_jitter_ms && divisor <= UINT32_MAX) jitter_mod_ = UINT64_MAX / divisor + 1;
  // Nodes beyond the given addresses get default ones. In a wide mesh, i = 299 gives 300 >> 8 = 1
  // and 300 & 255 = 44, hence 10.0.1.44.
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    if (i < options_.addresses.size())
      text = options_.addresses[i];
    else if (wide)
      text = "10.0." + std::to_string((i + 1) >> 8) + "." + std::to_string((i + 1) & 255);
    else
      text = "10.0.0." + std::to_string(i + 1);
    auto s = make_node(i, text);
    if (!root_.empty()) {
      s->n.dir = root_ + "/n" + std::to_string(i);
      std::filesystem::create_directory(s->n.dir);
    }
    by_address_[s->address] = i;
    nodes_.push_back(std::move(s));
  }
}

// Builds a node that is not started and not yet in nodes_ or by_address_; the constructor and
// restart_node place it.
std::unique_ptr<sim_node> sim_world::make_node(size_t i, const std::string& address_text) {
  uint32_t mask_bits = ::inet_addr(mask_.c_str());
  auto s = std::make_unique<sim_node>(&clock_);
  s->address_text = address_text;
  s->address = ::inet_addr(s->address_text.c_str());
  s->broadcast = s->address | ~mask_bits;
  s->sys.self_driving = false;
  s->sys.discard_file_writes = !options_.capture;
  s->sys.keep_sent = options_.record;
  s->sys.keep_route_calls = options_.record;
  s->sys.own_address = s->address;
  // Each node draws its own jitter, the same on every run of a seed.
  s->sys.random_state = (static_cast<uint64_t>(options_.seed) << 32 | (i + 1)) * 0x9e3779b97f4a7c15ull;
  s->sys.add_device("sim0", s->address_text.c_str(), mask_.c_str());
  // The callback holds the world's address and the node's index rather than the node, so it still
  // fits after restart_node puts another object at the same index.
  s->sys.on_send = [this, i](const sim_datagram& d) { send_from(i, d); };
  s->n.out = options_.capture ? stream::capturing() : stream::null_sink();
  s->n.err = options_.capture ? stream::capturing() : stream::null_sink();
  s->n.route_delay_ms = options_.route_delay_ms;
  s->options = options_.options;
  return s;
}

namespace {

void close_files(sim_node& s) {
  // The daemon keeps these open for its whole life; here many lives end
  // in one process. An open trace file is closed by the node itself.
  for (int* h : {&s.n.log.log_handle, &s.n.routes_handle}) {
    // The handle is set to -1 afterwards, so a second call for the same node does not close a
    // descriptor number that may by then belong to someone else.
    if (*h >= 0) s.sys.close_handle(*h);
    *h = -1;
  }
}

}  // namespace

// Files are closed through each node's own layer, so this comes before the nodes are freed, and
// the directories go last. The error_code form of remove_all reports a failed removal without
// throwing out of the destructor.
sim_world::~sim_world() {
  for (auto& s : nodes_) close_files(*s);
  nodes_.clear();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

std::optional<size_t> sim_world::index_of(uint32_t address) const {
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return std::nullopt;
  return it->second;
}

void sim_world::write_file(size_t i, const std::string& name, const std::string& content) {
  std::ofstream f(dir(i) + "/" + name, std::ios::binary | std::ios::trunc);
  f << content;
}

void sim_world::remove_files() {
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  // With root_ empty, the destructor and a second call skip the removal.
  root_.clear();
}

// Sorts the nodes by start time and runs the world up to each one. With a 2000 ms tick, node 1
// starts at phase 7919 % 2000 = 1919 and node 2 at 1838, so node 2 starts first. Nodes already
// running, or whose start-up ended earlier, are left out.
bool sim_world::start(const std::function<void(size_t started)>& between) {
  std::vector<std::pair<uint64_t, size_t>> order;
  uint64_t base = now() + 1;
  for (size_t i = 0; i < size(); ++i)
    if (!at(i).running && !at(i).exit_status) order.emplace_back(base + (i * PHASE_STRIDE) % TICK_MS, i);
  std::sort(order.begin(), order.end());
  bool ok = true;
  size_t started = 0;
  bool first = true;
  for (auto [when, i] : order) {
    // Between starts only the starts change the nodes: each queues its own
    // wake-up instead of a rebuild over every node, which would make the
    // start of a large mesh quadratic.
    run(when, first);
    first = false;
    // start_node stands before ok so that it is still called after an earlier node has failed.
    ok = start_node(i) && ok;
    // Relies on the first run() above having rebuilt, which gives wake_at_ its size.
    queue_wakeup(i, next_wakeup_ms(at(i).n));
    if (between) between(++started);
  }
  return ok;
}

bool sim_world::start_node(size_t i) {
  sim_node& s = at(i);
  std::vector<std::string> args{"kelpd", "-z", "-i", "sim0"};
  args.insert(args.end(), s.options.begin(), s.options.end());
  std::optional<int> status = olsr_startup(s.n, args);
  // A status means that start-up ended the process. The node then stays not running, and start()
  // will not try it again because exit_status is set.
  if (status) {
    s.exit_status = status;
    return false;
  }
  // Nothing is written into the routes file after start-up, and a node
  // whose writes are thrown away has no use for the descriptor: one open
  // file per node, not two, lets ten thousand nodes run under the usual
  // limit of open files.
  if (!options_.capture && s.n.routes_handle >= 0) {
    s.sys.close_handle(s.n.routes_handle);
    s.n.routes_handle = -1;
  }
  s.running = true;
  return true;
}

// Builds a new node beside the old one, moves over what must survive and then replaces it. The
// silent flag and exit status begin afresh, as do the tables and the inbox.
bool sim_world::restart_node(size_t i) {
  std::unique_ptr<sim_node>& old = nodes_[i];
  close_files(*old);
  auto s = make_node(i, old->address_text);
  s->n.dir = old->n.dir;
  s->options = old->options;
  s->sys.routes = std::move(old->sys.routes);
  // Its last datagrams may still be on their way.
  for (auto& [ms, d] : old->on_air) {
    if (aired_.empty() || aired_.back().first != ms)
      aired_.emplace_back(ms, std::vector<std::shared_ptr<const sim_datagram>>{});
    aired_.back().second.push_back(std::move(d));
  }
  s->received = old->received;
  s->sent_datagrams = old->sent_datagrams;
  s->sent_bytes = old->sent_bytes;
  old = std::move(s);
  return start_node(i);
}

namespace {

// Keeps the list ascending and free of duplicates. hears() searches it by bisection, and a
// receiver listed twice would get each broadcast twice.
void add_hearer(std::vector<uint32_t>& v, size_t i) {
  const uint32_t x = static_cast<uint32_t>(i);
  auto it = std::lower_bound(v.begin(), v.end(), x);
  if (it == v.end() || *it != x) v.insert(it, x);
}

void remove_hearer(std::vector<uint32_t>& v, size_t i) {
  const uint32_t x = static_cast<uint32_t>(i);
  auto it = std::lower_bound(v.begin(), v.end(), x);
  if (it != v.end() && *it == x) v.erase(it);
}

}  // namespace

void sim_world::link(size_t a, size_t b) {
  add_hearer(hearers_[a], b);
  add_hearer(hearers_[b], a);
}

void sim_world::unlink(size_t a, size_t b) {
  remove_hearer(hearers_[a], b);
  remove_hearer(hearers_[b], a);
}

void sim_world::one_way(size_t from, size_t to) {
  add_hearer(hearers_[from], to);
  remove_hearer(hearers_[to], from);
}

// Adds links to those that exist; links absent from g are not removed.
void sim_world::apply(const graph& g) {
  for (auto [a, b] : g.edges()) link(a, b);
}

void sim_world::silence(size_t i) { at(i).silent = true; }

void sim_world::change_address(size_t i, const char* address_text) {
  sim_node& s = at(i);
  // The old address is the map key, so the entry must go before s.address is overwritten. A node
  // left without an address is not indexed again, and datagrams to its old address then count as
  // outside.
  by_address_.erase(s.address);
  s.sys.set_address("sim0", address_text, mask_.c_str());
  s.address_text = address_text ? address_text : "";
  s.address = address_text ? ::inet_addr(address_text) : 0;
  s.broadcast = s.address | ~::inet_addr(mask_.c_str());
  if (address_text) by_address_[s.address] = i;
}

graph sim_world::true_graph() const {
  graph g(size());
  for (size_t a = 0; a < size(); ++a) {
    if (at(a).silent) continue;
    // The list says who hears a; hears(a, b) asks for the other direction. A one-way link
    // therefore gives no edge.
    for (size_t b : hearers_[a])
      if (!at(b).silent && hears(a, b)) g.add_edge(a, b);
  }
  return g;
}

void sim_world::inject(size_t to, uint32_t from_address, uint16_t from_port, std::vector<uint8_t> bytes,
                       int arrival) {
  sim_datagram d;
  d.from.sin_family = AF_INET;
  d.from.sin_port = htons(from_port);
  d.from.sin_addr.s_addr = from_address;
  d.to.sin_family = AF_INET;
  d.to.sin_port = htons(DAEMON_PORT);
  d.to.sin_addr.s_addr = address(to);
  d.bytes = std::move(bytes);
  d.arrival = arrival;
  auto shared = std::make_shared<const sim_datagram>(std::move(d));
  // Places and writes the delivery at once, since no step is under way to do it. With jitter on,
  // this takes one draw, which shifts the delays of all later deliveries.
  air(shared.get(), nullptr, static_cast<uint32_t>(to), 1);
  write_airings();
  if (aired_.empty() || aired_.back().first != now())
    aired_.emplace_back(now(), std::vector<std::shared_ptr<const sim_datagram>>{});
  aired_.back().second.push_back(std::move(shared));
}

void sim_world::send_from(size_t from, const sim_datagram& d) {
  sim_node& s = *nodes_[from];
  auto shared = std::make_shared<const sim_datagram>(d);
  // During its turn a node may be on a worker thread, where it must not touch the slots or the
  // jitter generator, so the send waits in its outbox. Sends outside a turn, such as those of
  // start-up, go on the air directly.
  if (s.deferring) {
    s.outbox.push_back({std::move(shared)});
  } else {
    transmit(from, std::move(shared));
    write_airings();
  }
}

// Decides the receivers and changes nothing but x, so that turns on several threads can call it
// together. A count left at 0 with outside false means the datagram is lost: a known node that
// does not hear the sender.
void sim_world::sort_out(size_t from, sim_node::sending& x) const {
  const sim_datagram& d = *x.d;
  uint32_t to = d.to.sin_addr.s_addr;
  if (ntohs(d.to.sin_port) != DAEMON_PORT) {
    x.outside = true;
    return;
  }
  if (to == INADDR_BROADCAST || to == at(from).broadcast) {
    const std::vector<uint32_t>& h = hearers_[from];
    // Points into the hearer list itself instead of copying it. The links must not change until
    // write_airings has used the pointer.
    x.to = h.data();
    x.count = static_cast<uint32_t>(h.size());
    return;
  }
  std::optional<size_t> j = index_of(to);
  if (!j) {
    x.outside = true;
    return;
  }
  if (hears(*j, from)) {
    x.single = static_cast<uint32_t>(*j);
    x.count = 1;
  }
}

// The undeferred path: it does in one go what settle_node and finish_node share out for a node's
// turn. A change to the counters or the routing of sends belongs in both.
void sim_world::transmit(size_t from, std::shared_ptr<const sim_datagram> d) {
  if (at(from).silent) return;
  // Counted before the receivers are known, so a datagram that nobody hears still counts as sent.
  ++at(from).sent_datagrams;
  at(from).sent_bytes += d->bytes.size();
  sim_node::sending x{std::move(d)};
  sort_out(from, x);
  if (x.outside) {
    outside.push_back(*x.d);
    return;
  }
  if (!x.count) return;
  air(x.d.get(), x.to, x.single, x.count);
  if (aired_.empty() || aired_.back().first != now())
    aired_.emplace_back(now(), std::vector<std::shared_ptr<const sim_datagram>>{});
  aired_.back().second.push_back(std::move(x.d));
}

sim_world::delivery_slot& sim_world::slot_for(uint64_t at) {
  // With 16 slots, millisecond 10011 falls in slot 10011 & 15 = 11. Pending deliveries lie at most
  // max_delay_ ahead, less than one lap of the ring.
  delivery_slot& s = slots_[at & (slots_.size() - 1)];
  if (s.at != at) {
    // The ring is longer than the longest delay: the slot is free.
    s.at = at;
    s.count = s.filled = 0;
    // The per-receiver arrays are made once, at the slot's first use. Later uses find them reset,
    // because take_arrivals clears each head it reads and take_marked clears the marks.
    if (s.first.empty()) {
      s.first.assign(size(), NO_ARRIVAL);
      s.marked.assign(size(), 0);
    }
  }
  return s;
}

// Reserves places but writes no delivery: write_airings must follow before the clock reaches the
// slots. It belongs to the world's thread, as it moves the generator and the slot counts.
void sim_world::air(const sim_datagram* d, const uint32_t* to, uint32_t single, uint32_t count) {
  if (count == 0) return;
  airing a{d, to, single, count, 0, 0};
  const uint64_t mask = slots_.size() - 1;
  if (!options_.delivery_jitter_ms) {
    delivery_slot& s = slot_for(now() + min_delay_);
    a.slot = static_cast<uint32_t>(s.at & mask);
    // Without jitter all receivers share one slot, so a single block of count positions is enough
    // and nothing goes into placed_.
    a.place = s.count;
    s.count += count;
  } else {
    // The draws are the one part that must go in order, one per delivery.
    a.place = static_cast<uint32_t>(placed_.size());
    const uint64_t divisor = options_.delivery_jitter_ms + 1;
    for (uint32_t q = 0; q < count; ++q) {
      // With divisor 3, jitter_mod_ is 6148914691236517206. For a draw of 5 the product wraps at
      // 64 bits to 12297829382473034414; times 3 and shifted down by 64 bits that gives 2, which
      // is 5 % 3. The wrap is part of the method.
      const uint64_t draw = jitter_();
      const uint64_t extra =
          jitter_mod_ ? static_cast<uint64_t>((static_cast<__uint128_t>(jitter_mod_ * draw) * divisor) >> 64)
                      : draw % divisor;
      delivery_slot& s = slot_for(now() + min_delay_ + extra);
      placed_.emplace_back(static_cast<uint32_t>(s.at & mask), s.count++);
    }
  }
  airings_.push_back(a);
  airing_receivers_ += count;
}

// Fills the places reserved for one airing. No two airings share a position, so plain writes
// suffice for the entries; the chain heads and marks are shared between senders and need the
// atomics.
void sim_world::write_airing(const airing& a) {
  for (uint32_t q = 0; q < a.count; ++q) {
    const uint32_t to = a.to ? a.to[q] : a.single;
    uint32_t slot = a.slot, position = a.place + q;
    if (options_.delivery_jitter_ms) std::tie(slot, position) = placed_[a.place + q];
    delivery_slot& s = slots_[slot];
    arrival& e = s.arrivals[position];
    e.to = to;
    e.d = a.d;
    // Senders of a step are written side by side: a receiver's chain grows
    // from several threads.
    e.next = std::atomic_ref<uint32_t>(s.first[to]).exchange(position, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(s.marked[to]).store(1, std::memory_order_relaxed);
  }
}

void sim_world::write_airings() {
  if (airings_.empty()) return;
  // All growth happens before any delivery is written, because the writers may run on several
  // threads and hold places in these arrays. With room 4 and count 5 the new room is max(5, 8) =
  // 8. Only the filled entries have contents worth copying.
  for (delivery_slot& s : slots_) {
    if (s.at == NONE || s.count <= s.room) continue;
    const uint32_t room = std::max(s.count, s.room * 2);
    std::unique_ptr<arrival[]> grown(new arrival[room]);
    if (s.filled) std::memcpy(grown.get(), s.arrivals.get(), s.filled * sizeof(arrival));
    s.arrivals = std::move(grown);
    s.room = room;
  }
  auto job = [this](size_t k) { write_airing(airings_[k]); };
  // One airing is the unit of work, so a single broadcast stays on this thread however many hear
  // it.
  if (pool_ && airing_receivers_ >= options_.parallel_min_deliveries && airings_.size() > 1)
    pool_->run(airings_.size(), job);
  else
    for (size_t k = 0; k < airings_.size(); ++k) job(k);
  for (delivery_slot& s : slots_)
    if (s.at != NONE) s.filled = s.count;
  airings_.clear();
  placed_.clear();
  airing_receivers_ = 0;
}

// The comparison is strict: with a longest delay of 11, a datagram sent at 100 may be read at 111
// and is released from 112 on.
void sim_world::retire_aired() {
  while (!aired_.empty() && aired_.front().first + max_delay_ < now()) aired_.pop_front();
}

void sim_world::queue_wakeup(size_t i, uint64_t when) {
  if (!runnable(i)) {
    wake_at_[i] = std::numeric_limits<uint64_t>::max();
    return;
  }
  // Unread input makes the node due at once, whatever its timers say.
  if (at(i).sys.pending_input()) when = std::min(when, now());
  if (wake_at_[i] == when) return;
  push_wakeup(i, when);
}

void sim_world::push_wakeup(size_t i, uint64_t when) {
  // The heap cannot move an entry, so the new time is recorded here and a new pair pushed; an
  // older pair with another time no longer matches and is skipped when it surfaces.
  wake_at_[i] = when;
  wakeups_.push({when, i});
  // For 10 nodes the clean-up begins above 84 entries. The added 64 keeps small worlds from
  // sweeping the heap at nearly each push.
  if (wakeups_.size() > 2 * size() + 64)
    wakeups_.drop([this](const wakeup& w) { return wake_at_[w.second] != w.first; });
}

void sim_world::rebuild_wakeups() {
  wakeups_ = {};
  wake_at_.assign(size(), std::numeric_limits<uint64_t>::max());
  due_now_.assign(size(), 0);
  heavy_.resize(size(), 0);
  stuck_since_rebuild_ = false;
  for (size_t i = 0; i < size(); ++i) queue_wakeup(i, next_wakeup_ms(at(i).n));
}

namespace {

// The nodes marked in either list, in index order, the marks cleared.
void take_marked(std::vector<uint8_t>& a, std::vector<uint8_t>& b, std::vector<size_t>& out) {
  const size_t n = a.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Joins eight marks from each list in one word so that unmarked stretches cost a single test.
    uint64_t x, y;
    std::memcpy(&x, &a[i], 8);
    std::memcpy(&y, &b[i], 8);
    uint64_t w = x | y;
    if (!w) continue;
    std::memset(&a[i], 0, 8);
    std::memset(&b[i], 0, 8);
    // Each mark is 0 or 1, so a marked byte has one bit set, and w &= w - 1 removes one node at a
    // time. On a little-endian machine, marks at bytes 2 and 5 are bits 16 and 40, and dividing by
    // 8 gives 2 and 5 back.
    for (; w; w &= w - 1) out.push_back(i + static_cast<size_t>(__builtin_ctzll(w)) / 8);
  }
  for (; i < n; ++i)
    if (a[i] | b[i]) {
      a[i] = b[i] = 0;
      out.push_back(i);
    }
}

}  // namespace

void sim_world::run_until(uint64_t until) { run(until, true); }

// Handles all events up to and including until, then leaves the clock there. Each pass finds the
// next time, collects the due nodes, runs their turns and sends what they produced.
void sim_world::run(uint64_t until, bool rebuild) {
  if (rebuild || stuck_since_rebuild_) rebuild_wakeups();
  std::vector<size_t> due;
  for (;;) {
    uint64_t next = NONE;
    for (const delivery_slot& s : slots_) next = std::min(next, s.at);
    while (!wakeups_.empty() && wake_at_[wakeups_.top().second] != wakeups_.top().first) wakeups_.pop();
    if (!wakeups_.empty()) next = std::min(next, wakeups_.top().first);
    if (next > until) break;
    // A wake-up may lie in the past, for instance a deadline that a test has set; it runs now, and
    // the clock does not go back.
    clock_.ms = std::max(clock_.ms, next);
    retire_aired();

    // A delivery makes its receiver due now without a trip through the
    // heap. The datagrams go into the inboxes as each receiver's turn
    // comes (on its thread).
    delivery_slot* arriving = &slots_[now() & (slots_.size() - 1)];
    if (arriving->at != now()) arriving = nullptr;
    const bool delivered = arriving != nullptr;

    // The nodes with an event now, in index order as a scan would run them.
    due.clear();
    while (!wakeups_.empty() && wakeups_.top().first <= now()) {
      auto [when, i] = wakeups_.top();
      wakeups_.pop();
      // A pair may also be in the heap twice with the same time. Clearing wake_at_ below makes the
      // second one stale.
      if (wake_at_[i] != when) continue;
      wake_at_[i] = std::numeric_limits<uint64_t>::max();
      if (!due_now_[i]) {
        due_now_[i] = 1;
        due.push_back(i);
      }
    }
    if (delivered) {
      // The list so far is dropped because due_now_ holds the same nodes; take_marked merges them
      // with the receivers, already in index order, and clears both sets of marks.
      due.clear();
      take_marked(arriving->marked, due_now_, due);
    } else {
      for (size_t i : due) due_now_[i] = 0;
      std::sort(due.begin(), due.end());
    }
    // Any later wake-up still queued is stale: the run sets the next.
    for (size_t i : due) wake_at_[i] = std::numeric_limits<uint64_t>::max();

    bool progress = false;
    turns_.assign(due.size(), turn{});
    // One whole turn, in the order it needs: input first, then the daemon with its sends held
    // back, then the sorting out of those sends. Through k it writes only to its own node and its
    // own entry in turns_.
    auto turn_of = [this, &due, arriving](size_t k) {
      sim_node& s = at(due[k]);
      take_arrivals(due[k], arriving);
      s.deferring = true;
      turns_[k].outcome = run_node(due[k]);
      s.deferring = false;
      settle_node(due[k], turns_[k]);
    };
    if (pool_ && due.size() >= PARALLEL_MIN_DUE) {
      // Nodes interact only through deliveries, which take at least a
      // millisecond: the nodes due now cannot affect each other, and the
      // order they are handed out in changes nothing.
      order_.clear();
      for (size_t k = 0; k < due.size(); ++k)
        if (heavy_[due[k]]) order_.push_back(static_cast<uint32_t>(k));
      for (size_t k = 0; k < due.size(); ++k)
        if (!heavy_[due[k]]) order_.push_back(static_cast<uint32_t>(k));
      auto job = [&](size_t k) { turn_of(order_[k]); };
      pool_->run(due.size(), job);
      ++parallel_steps_;
    } else {
      for (size_t k = 0; k < due.size(); ++k) turn_of(k);
    }
    // Frees the slot once all turns have read it. Left set, it would be found as the next event
    // again and the loop would stay at this millisecond.
    if (arriving) arriving->at = NONE;
    // What they sent goes on the air in node order, as one thread sends it.
    for (size_t k = 0; k < due.size(); ++k) {
      progress = progress || (turns_[k].outcome & PROGRESS);
      stuck_since_rebuild_ = stuck_since_rebuild_ || (turns_[k].outcome & STUCK);
      finish_node(due[k], turns_[k]);
    }
    write_airings();
    // A pass that found nothing to do moves the clock by hand, so the loop cannot repeat the same
    // millisecond forever.
    if (!progress && !delivered && due.empty()) {
      if (now() >= until) break;
      ++clock_.ms;
    }
  }
  clock_.ms = std::max(clock_.ms, until);
}

void sim_world::take_arrivals(size_t i, delivery_slot* arriving) {
  if (!arriving) return;
  uint32_t k = arriving->first[i];
  if (k == NO_ARRIVAL) return;
  // The head is reset before the check for a node that cannot receive, so that the slot is clean
  // for its next use either way.
  arriving->first[i] = NO_ARRIVAL;
  // The chain is in the order the deliveries were written; the inbox takes
  // them in the order they were sent.
  thread_local std::vector<uint32_t> order;
  order.clear();
  for (; k != NO_ARRIVAL; k = arriving->arrivals[k].next) order.push_back(k);
  std::reverse(order.begin(), order.end());
  // Positions follow the sending order. Written on one thread, 3, 8 and 9 chain as 9, 8, 3 and are
  // sorted once reversed, so this insertion sort has little to do; it matters when several threads
  // wrote the chain.
  for (size_t a = 1; a < order.size(); ++a)
    for (size_t b = a; b > 0 && order[b - 1] > order[b]; --b) std::swap(order[b - 1], order[b]);
  sim_node& s = at(i);
  // A node that cannot receive loses what arrived for it.
  if (runnable(i) && s.sys.link_up)
    for (uint32_t a : order) {
      s.sys.inbox.push_back(inbox_datagram::lent(arriving->arrivals[a].d));
      ++s.received;
    }
}

uint8_t sim_world::run_node(size_t i) {
  if (!runnable(i)) return 0;
  sim_node& s = at(i);
  uint8_t outcome = RAN;
  // Only when the node has an event: its tick or a deadline is due or a
  // datagram waits. A call that changes neither (an injected select
  // failure) leaves the rest to a later millisecond.
  while (next_wakeup_ms(s.n) <= now() || s.sys.pending_input()) {
    uint64_t wake = next_wakeup_ms(s.n), tick = s.n.next_tick;
    size_t waiting = s.sys.pending_input();
    main_loop_once(s.n);
    // The same wake-up, tick and amount of waiting input mean that the call achieved nothing, and
    // repeating it now could loop without end.
    if (next_wakeup_ms(s.n) == wake && s.n.next_tick == tick && s.sys.pending_input() == waiting) {
      outcome |= STUCK;
      break;
    }
    outcome |= PROGRESS;
  }
  return outcome;
}

void sim_world::settle_node(size_t i, turn& t) {
  sim_node& s = at(i);
  // What a node left unread outlives the world's hold on it.
  for (inbox_datagram& e : s.sys.inbox)
    if (!e.d) {
      e.d = std::make_shared<const sim_datagram>(*e.p);
      e.p = e.d.get();
    }
  if (!(t.outcome & RAN)) return;
  // Every delivery of what it sent before this is read by now.
  size_t gone = 0;
  while (gone < s.on_air.size() && s.on_air[gone].first + max_delay_ < now()) ++gone;
  s.on_air.erase(s.on_air.begin(), s.on_air.begin() + static_cast<std::ptrdiff_t>(gone));
  if (!s.silent) {
    for (sim_node::sending& x : s.outbox) {
      ++s.sent_datagrams;
      s.sent_bytes += x.d->bytes.size();
      sort_out(i, x);
      // The slots will hold only a raw pointer, and finish_node empties the outbox, so this copy
      // of the shared pointer keeps the datagram alive until its deliveries are read.
      if (x.count || x.outside) s.on_air.emplace_back(now(), x.d);
    }
  }
  // Counted for a silent node as well, so that finish_node still empties its outbox.
  t.sends = static_cast<uint32_t>(s.outbox.size());
  heavy_[i] = s.n.route_deadline_ms != 0;
  if (t.outcome & STUCK) {
    // At least one millisecond ahead, since a wake-up that is still due would bring the node back
    // at the same time.
    t.wake = std::max(next_wakeup_ms(s.n), now() + 1);
    t.queue = true;
  } else if (runnable(i)) {
    t.wake = next_wakeup_ms(s.n);
    if (s.sys.pending_input()) t.wake = std::min(t.wake, now());
    t.queue = t.wake != std::numeric_limits<uint64_t>::max();
  }
}

// Called in index order on the world's thread, which fixes the order of the jitter draws and of
// the outside list whatever thread ran the turn.
void sim_world::finish_node(size_t i, const turn& t) {
  if (!(t.outcome & RAN)) return;
  if (t.sends) {
    sim_node& s = at(i);
    if (!s.silent)
      for (const sim_node::sending& x : s.outbox) {
        if (x.outside)
          outside.push_back(*x.d);
        else
          air(x.d.get(), x.to, x.single, x.count);
      }
    s.outbox.clear();
  }
  wake_at_[i] = std::numeric_limits<uint64_t>::max();
  if (t.queue) {
    push_wakeup(i, t.wake);
  }
}

// The true graph is taken once, at the start, so links must stay as they are meanwhile. Time is
// tested between steps: with a timeout of 500 and steps of 200, the last check comes at 600, and a
// match there still counts. step_ms must be above 0 for the clock to advance.
std::optional<uint64_t> sim_world::run_until_converged(uint64_t timeout_ms, uint64_t step_ms) {
  uint64_t start = now();
  shortest_paths sp(true_graph());
  for (;;) {
    bool ok = true;
    for (size_t i = 0; i < size() && ok; ++i)
      if (runnable(i) && !route_errors(i, sp, true).empty()) ok = false;
    if (ok) return now() - start;
    if (now() - start >= timeout_ms) return std::nullopt;
    run_for(step_ms);
  }
}

uint8_t sim_world::status_of(size_t i, size_t j) const {
  const neighbor_entry* e = at(i).n.neighbor_table.lookup(address(j));
  return e ? e->status : 0;
}

bool sim_world::is_mpr_selector(size_t i, size_t j) const {
  return at(i).n.mpr_selector_table.lookup(address(j)) != nullptr;
}

route_map sim_world::table_routes(size_t i) const {
  route_map m;
  at(i).n.routing_table.for_each([&](const route_entry& r) {
    if (r.destination() != address(i)) m[r.destination()] = {r.next_hop, r.hop_count};
  });
  return m;
}

route_map sim_world::kernel_routes(size_t i) const {
  route_map m;
  for (const auto& [key, r] : at(i).sys.routes) {
    auto [dst, mask] = key;
    // Keeps host routes and the default route; other masks, such as that of the local network,
    // have no counterpart in the table.
    if (mask != HOST_MASK && !(dst == 0 && mask == 0)) continue;
    // Routes to neighbors are on-link: no gateway, or the node's own.
    uint32_t via = r.gw == 0 || r.gw == address(i) ? dst : r.gw;
    m[dst] = {via, r.metric};
  }
  return m;
}

std::string sim_world::name(uint32_t address) const {
  std::optional<size_t> i = index_of(address);
  return i ? "n" + std::to_string(*i) + "(" + dotted(address) + ")" : dotted(address);
}

// Checks both ways: first each other node against the expected path, then each route against the
// known nodes. A default route in the kernel has destination 0, which is no node, so it is
// reported too.
std::string sim_world::route_errors(size_t i, const shortest_paths& sp, bool kernel_metric) const {
  std::string out;
  auto compare = [&](const char* what, const route_map& m, bool check_hops) {
    std::string who = name(address(i)) + " " + what;
    for (size_t j = 0; j < size(); ++j) {
      if (j == i) continue;
      int d = sp.hops(i, j);
      auto it = m.find(address(j));
      // Silent nodes have no edges in the true graph, so a route still kept to one of them is an
      // error here.
      if (d == UNREACHABLE) {
        if (it != m.end())
          out +=
              who + ": route to unreachable " + name(address(j)) + " via " + name(it->second.next_hop) + "\n";
        continue;
      }
      if (it == m.end()) {
        out += who + ": no route to " + name(address(j)) + " (" + std::to_string(d) + " hops)\n";
        continue;
      }
      std::optional<size_t> via = index_of(it->second.next_hop);
      if (!via || !sp.valid_next_hop(i, *via, j))
        out += who + ": " + name(address(j)) + " via " + name(it->second.next_hop) +
               ", not on a shortest path\n";
      if (check_hops && it->second.hops != d)
        out += who + ": " + name(address(j)) + " in " + std::to_string(it->second.hops) + " hops, not " +
               std::to_string(d) + "\n";
    }
    for (const auto& [dst, r] : m) {
      if (dst == address(i))
        out += who + ": route to itself via " + name(r.next_hop) + "\n";
      else if (!index_of(dst))
        out += who + ": route to " + name(dst) + " via " + name(r.next_hop) + ", not a node\n";
    }
  };
  compare("table", table_routes(i), true);
  compare("kernel", kernel_routes(i), kernel_metric);
  return out;
}

std::string sim_world::route_errors(size_t i, bool kernel_metric) const {
  shortest_paths sp(true_graph());
  return route_errors(i, sp, kernel_metric);
}

std::string sim_world::route_errors(bool kernel_metric) const {
  // The shortest paths are worked out once and shared by all nodes, rather than once per node as
  // the single-node form would do.
  shortest_paths sp(true_graph());
  std::string out;
  for (size_t i = 0; i < size(); ++i)
    if (runnable(i)) out += route_errors(i, sp, kernel_metric);
  return out;
}

}  // namespace kelp::sim
