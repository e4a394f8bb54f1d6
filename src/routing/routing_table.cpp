// The routing table, rebuilt from scratch breadth-first: first the symmetric
// neighbors, then level by level the destinations that each reached last hop
// advertises. The first route found to a destination stays, so the walk
// orders below decide ties.
#include "routing/routing_table.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

#include "daemon/node.hpp"
#include "routing/kernel_routes.hpp"
#include "routing/tc.hpp"

namespace kelp {

namespace {

// Blocks aligned to their size, carved from larger slabs: one aligned
// allocation per slab keeps the allocator from splitting its free memory
// for every block. Freed blocks wait for the next table of any thread.
struct block_pool {
  static constexpr size_t SLAB_BLOCKS = 64;
  std::mutex lock;
  std::vector<void*> free;
};
block_pool& blocks() {
  static block_pool* pool = new block_pool;  // lives as long as its blocks
  return *pool;
}
// A few blocks at hand in each thread, which frees as many as it takes in a
// calculation, so that most takes need no lock.
constexpr size_t KEPT_BLOCKS = 32;
struct kept_blocks {
  void* at[KEPT_BLOCKS];
  size_t size = 0;
  ~kept_blocks() {
    block_pool& p = blocks();
    const std::lock_guard<std::mutex> hold(p.lock);
    p.free.insert(p.free.end(), at, at + size);
  }
};
thread_local kept_blocks kept;

}  // namespace

void* route_table::take_block() {
  if (kept.size) return kept.at[--kept.size];
  block_pool& p = blocks();
  {
    const std::lock_guard<std::mutex> hold(p.lock);
    if (!p.free.empty()) {
      void* b = p.free.back();
      p.free.pop_back();
      return b;
    }
  }
  auto* slab = static_cast<char*>(::operator new(CHUNK_BYTES * block_pool::SLAB_BLOCKS, std::align_val_t{CHUNK_BYTES}));
  const std::lock_guard<std::mutex> hold(p.lock);
  p.free.reserve(p.free.size() + block_pool::SLAB_BLOCKS);
  for (size_t i = 1; i < block_pool::SLAB_BLOCKS; ++i) p.free.push_back(slab + i * CHUNK_BYTES);
  return slab;
}

void route_table::chunk_free::operator()(chunk* c) const {
  c->~chunk();
  if (kept.size < KEPT_BLOCKS) {
    kept.at[kept.size++] = c;
    return;
  }
  block_pool& p = blocks();
  const std::lock_guard<std::mutex> hold(p.lock);
  p.free.push_back(c);
}

// What may allocate comes first: when it throws, the table is as it was.
void route_table::next_block() {
  if (!hops_) hops_ = std::make_unique<route_next_hops>();
  const size_t block = size_ / CHUNK;
  if (block >= chunks_.size()) {
    chunks_.reserve(chunks_.size() + 1);
    void* raw = take_block();
    chunks_.emplace_back(new (raw) chunk{hops_.get(), {}});
  }
  tail_ = chunks_[block]->entries;
  tail_end_ = tail_ + CHUNK;
}

// The byte that names next_hop in this table; a hop past those a byte
// names is kept aside for the field.
uint8_t route_table::name_next_hop(route_next_hops& h, const route_next_hop& field, uint32_t next_hop) {
  uint8_t& recent = h.recent[route_next_hops::recent_slot(next_hop)];
  auto named = [&](size_t i) {
    h.last = next_hop;
    h.last_index = recent = static_cast<uint8_t>(i);
    return h.last_index;
  };
  if (recent != route_next_hops::WIDE && h.named[recent] == next_hop) return named(recent);
  for (size_t i = 0; i < h.named.size(); ++i)
    if (h.named[i] == next_hop) return named(i);
  if (h.named.size() < route_next_hops::NAMED) {
    h.named.push_back(next_hop);
    return named(h.named.size() - 1);
  }
  h.wide[&field] = next_hop;
  return route_next_hops::WIDE;
}

namespace {
thread_local std::vector<uint32_t> kept_walk;
thread_local bool kept_walk_busy = false;
}  // namespace

// Buckets ascending, newest first within each: a counting sort.
route_table::walk_scratch::walk_scratch(const route_table& t) : kept(!kept_walk_busy) {
  if (kept) {
    positions.swap(kept_walk);
    kept_walk_busy = true;
  }
  uint32_t starts[HASHSIZE + 1] = {};
  t.each_from(0, [&](size_t, const route_entry* e) { ++starts[route_bucket(e->address) + 1]; });
  for (int b = 0; b < HASHSIZE; ++b) starts[b + 1] += starts[b];
  positions.resize(t.size_);
  // Newest first within a bucket: each bucket is filled from its end.
  t.each_from(0, [&](size_t p, const route_entry* e) {
    positions[--starts[route_bucket(e->address) + 1]] = static_cast<uint32_t>(p);
  });
}

route_table::walk_scratch::~walk_scratch() {
  if (!kept) return;
  positions.swap(kept_walk);
  kept_walk_busy = false;
}

route_entry* route_table::below(uint32_t position, int bucket) const {
  while (position-- > 0)
    if (route_entry* e = at(position); route_bucket(e->address) == bucket) return e;
  return nullptr;
}

uint32_t route_table::position_of(const route_entry* e) const {
  for (size_t c = 0; c < chunks_.size(); ++c)
    if (e >= chunks_[c]->entries && e < chunks_[c]->entries + CHUNK)
      return static_cast<uint32_t>(c * CHUNK + static_cast<size_t>(e - chunks_[c]->entries));
  return 0;
}

namespace {

// A slot's home among count slots, from the hash's high bits; the tag in
// the slot comes from its low bits.
size_t home(uint32_t h, size_t count) { return static_cast<size_t>((uint64_t{h} * count) >> 32); }

}  // namespace

uint32_t* route_table::find(uint32_t address) const {
  if (slots_.empty()) return nullptr;
  const uint32_t h = static_cast<uint32_t>(index_mix(address));
  const uint32_t tag = tag_of(h);
  const size_t count = slots_.size();
  for (size_t i = home(h, count);;) {
    uint32_t& s = slots_[i];
    if (!s) return &s;
    if ((s & ~position_mask_) == tag && at((s & position_mask_) - 1)->address == address) return &s;
    if (++i == count) i = 0;
  }
}

// Sized for the addresses to come at two thirds full; positions get the
// bits they need, the hash the rest.
void route_table::rebuild_index(size_t addresses) const {
  const int position_bits = std::min(32, static_cast<int>(std::bit_width(size_ * 2 + 64)));
  std::vector<uint32_t> bigger(addresses * 3 / 2 + 16);
  bigger.swap(slots_);
  const uint32_t old_mask = position_mask_;
  position_mask_ = position_bits == 32 ? ~0u : (1u << position_bits) - 1;
  for (uint32_t s : bigger)
    if (s) {
      const uint32_t position = (s & old_mask) - 1;
      const uint32_t address = at(position)->address;
      *find(address) = tag_of(static_cast<uint32_t>(index_mix(address))) | (position + 1);
    }
}

// The index stays at most three quarters full. A calculation adds
// thousands of routes in a row; indexing them in one loop lets their cache
// misses overlap.
void route_table::index_rest() const {
  const size_t most = used_ + (size_ - indexed_);
  if (most * 4 > slots_.size() * 3 || size_ > position_mask_) rebuild_index(most);
  each_from(indexed_, [&](size_t p, const route_entry* e) {
    const uint32_t address = e->address;
    uint32_t* s = find(address);
    if (!*s) ++used_;
    // The newest is the first of its bucket.
    *s = tag_of(static_cast<uint32_t>(index_mix(address))) | static_cast<uint32_t>(p + 1);
  });
  indexed_ = size_;
}

route_entry* route_table::lookup_beyond_guess(uint32_t address) const {
  // Exact only while no address repeats: then the entry found is the one.
  // A few entries ahead too, so that a walk that skips one (the node's own
  // address) stays on track, and at the start, where a new walk begins.
  // The guess is kept as its block and place too: positions are counted
  // through the blocks, with no division.
  auto scan = [&](size_t from, size_t block, size_t in) -> route_entry* {
    for (size_t p = from, end = std::min(size_, from + GUESS_AHEAD); p < end; ++p) {
      route_entry* e = &chunks_[block]->entries[in];
      if (++in == CHUNK) {
        ++block;
        in = 0;
      }
      if (e->address == address) {
        guess_ = p + 1;
        guess_block_ = block;
        guess_in_ = in;
        return e;
      }
    }
    return nullptr;
  };
  if (unique_) {
    if (route_entry* e = scan(guess_, guess_block_, guess_in_)) return e;
    if (route_entry* e = scan(0, 0, 0)) return e;
  }
  index_all();
  const uint32_t* s = find(address);
  if (!s || !*s) return nullptr;
  guess_ = *s & position_mask_;
  guess_block_ = guess_ / CHUNK;
  guess_in_ = guess_ % CHUNK;
  return at(static_cast<uint32_t>(guess_ - 1));
}

uint32_t route_table::count(uint32_t address) const {
  uint32_t c = 0;
  for (size_t p = 0; p < size_; ++p) c += at(static_cast<uint32_t>(p))->address == address;
  return c;
}

void route_table::move_all_to(route_table& other) {
  other.clear();
  chunks_.swap(other.chunks_);
  hops_.swap(other.hops_);
  slots_.swap(other.slots_);
  std::swap(size_, other.size_);
  std::swap(position_mask_, other.position_mask_);
  std::swap(used_, other.used_);
  std::swap(indexed_, other.indexed_);
  std::swap(guess_, other.guess_);
  std::swap(guess_block_, other.guess_block_);
  std::swap(guess_in_, other.guess_in_);
  std::swap(tail_, other.tail_);
  std::swap(tail_end_, other.tail_end_);
  std::swap(unique_, other.unique_);
}

void route_table::recycle_all() {
  if (used_) std::fill(slots_.begin(), slots_.end(), 0u);
  size_ = 0;
  tail_ = tail_end_ = nullptr;
  used_ = 0;
  indexed_ = 0;
  guess_ = guess_block_ = guess_in_ = 0;
  unique_ = false;
  if (hops_) {
    hops_->named.clear();
    if (!hops_->wide.empty()) std::unordered_map<const void*, uint32_t>().swap(hops_->wide);
    hops_->last_index = route_next_hops::WIDE;
    std::fill(std::begin(hops_->recent), std::end(hops_->recent), route_next_hops::WIDE);
  }
}

void route_table::clear() {
  recycle_all();
  decltype(chunks_)().swap(chunks_);
  std::vector<uint32_t>().swap(slots_);
  position_mask_ = 0;
}

namespace {

// The hash's bytes as they lie in memory, least significant first; the
// integers are formatted only when someone reads the stream.
void print_lookup_hash(node& n, uint32_t address) {
  if (n.out.is_null()) return;
  const uint32_t hash = address_hash(address);
  n.out.printf("hash:%u.%u.%u.%u", hash & 0xff, (hash >> 8) & 0xff, (hash >> 16) & 0xff, hash >> 24);
}

// A route still to be expanded and the links of its destination as a last
// hop.
struct pending_route {
  const route_entry* route;
  uint32_t link_at;
  uint32_t link_count;
};

// What the expansion reads per advertised link lies in flat arrays; what it
// waits on is the block of links of each route's destination, on the heap.
// Fetching the blocks some routes ahead of the walk, which takes a level
// from its back, overlaps the misses.
constexpr size_t LINKS_AHEAD = 8;

// The records of the numbers a level reached are fetched this many ahead of
// their routes.
constexpr size_t RECORDS_AHEAD = 8;

}  // namespace

route_entry* olsr_lookup_routing_table(node& n, uint32_t address) {
  print_lookup_hash(n, address);
  return n.routing_table.lookup(address);
}

route_entry* olsr_insert_routing_table(node& n, uint32_t destination, uint32_t next_hop, uint16_t hop_count) {
  route_entry* e = n.routing_table.add(destination, next_hop, hop_count);
  olsr_note_new_route(n, *e);  // the kernel update looks only at what changed
  return e;
}

void olsr_mirror_routing_table(node& n) { n.routing_table.move_all_to(n.old_routing_table); }

// The old table is needed only while the next one is built: its memory goes
// back rather than sit beside the live table until the next calculation.
void olsr_free_routing_table(routing_table_t& table) { table.clear(); }

void olsr_print_routing_table(node& n, const routing_table_t& table) {
  if (n.out.is_null()) return;
  n.out.printf("ROUTING TABLE\n");
  n.out.printf("DESTINATION       NEXT HOP\n");
  table.for_each([&](const route_entry& r) {
    n.out.printf("%s            ", address_text(r.destination()).s);
    n.out.printf("%s           \n ", address_text(r.next_hop).s);
  });
}

void olsr_calculate_routing_table(node& n) {
  ++n.route_calculations;
  olsr_mirror_routing_table(n);
  if (n.debug_level) {
    n.out.printf(">>>>State of the tables after mirror copy\n");
    n.out.printf("The new routing table is:\n");
    olsr_print_routing_table(n, n.routing_table);
    n.out.printf("The old routing table is:\n");
    olsr_print_routing_table(n, n.old_routing_table);
    n.out.printf("**************************************\n");
  }

  // Numbers of the topology routed in this calculation carry its stamp, so
  // that the membership test of the expansion needs no table lookup; it
  // prints what the lookup would. Each level is kept in creation order and
  // expanded from its back, which is the front of a list built by
  // prepending.
  ++n.route_generation;
  topology_id_table& ids = n.topology_ids;
  const uint8_t stamp = ids.next_stamp();
  uint8_t* routed = ids.stamps.data();
  const bool quiet = n.out.is_null();  // printing cannot change it
  std::vector<pending_route> level;
  std::vector<pending_route> next_level;
  // The deepest route, for the forwarding of TC copies; the last level
  // expanded holds it.
  uint16_t deepest = 0;

  // Every route below has an address of its own: the topology's are
  // stamped, 0.0.0.0 comes last, and two neighbors of one address (which
  // their table never holds) would be seen here.
  n.routing_table.expect_unique(true);
  bool repeated = false;
  std::vector<uint32_t> unnumbered;  // neighbors the topology does not know
  n.neighbor_table.for_each([&](const neighbor_entry& nb) {
    // 0.0.0.0 names the default route in this table, never a host.
    if (!is_symmetric(nb.status) || nb.address == 0) return;
    const route_entry* r = n.routing_table.add(nb.address, nb.address, 1);
    pending_route p{r, 0, 0};
    // Only a last hop has links; a destination alone has none.
    if (const uint32_t id = ids.find_id(nb.address); id != topology_id_table::none) {
      const topology_entry* e = &ids.at(id);
      p.link_at = e->link_at;
      p.link_count = e->link_count;
      repeated = repeated || routed[id] == stamp;
      routed[id] = stamp;
    } else {
      unnumbered.push_back(nb.address);
    }
    level.push_back(p);
    deepest = 1;
  });
  std::sort(unnumbered.begin(), unnumbered.end());
  if (repeated || std::adjacent_find(unnumbered.begin(), unnumbered.end()) != unnumbered.end())
    n.routing_table.expect_unique(false);

  // The link block's words are 16 or 32 bits wide: one walk for each.
  // Quiet, a level goes in two passes that make the same routes in the same
  // order: a scan of its routes' links for the numbers not routed yet,
  // which makes no call, then the routes of those numbers, whose records
  // are fetched some ahead.
  std::vector<uint32_t> fresh;
  std::vector<uint32_t> ends;
  ids.with_link_words([&](const auto* words) {
    while (!level.empty()) {
      next_level.clear();
      const uint16_t hops = static_cast<uint16_t>(level.back().route->hop_count + 1);
      auto route_to = [&](uint32_t id, uint32_t next_hop) {
        const topology_entry& to = ids.at(id);
        if (to.address == 0) return;
        const route_entry* added = n.routing_table.add(to.address, next_hop, hops);
        next_level.push_back({added, to.link_at, to.link_count});
        deepest = hops;
        if (n.debug_level) n.out.printf("Insertion from the topology/////////////////\n");
      };
      if (!quiet) {  // each look prints, between the insertions
        for (size_t k = level.size(); k-- > 0;) {
          const pending_route& p = level[k];
          const route_entry* r = p.route;
          if (n.debug_level) n.out.printf("%s+++++++++++ last hop\n", address_text(r->destination()).s);
          const uint32_t next_hop = n.routing_table.next_hop(*r);
          const auto* links = words + p.link_at;
          for (size_t j = p.link_count; j-- > 0;) {  // newest first, as the list is walked
            const uint32_t id = links[j];
            print_lookup_hash(n, ids.address(id));
            if (routed[id] == stamp) continue;
            routed[id] = stamp;
            route_to(id, next_hop);
          }
        }
        level.swap(next_level);
        continue;
      }
      // The numbers each route reached end at ends[k] in fresh.
      if (ends.size() < level.size()) ends.resize(level.size());
      size_t count = 0;
      for (size_t k = level.size(); k-- > 0;) {
        if (k >= LINKS_AHEAD) __builtin_prefetch(words + level[k - LINKS_AHEAD].link_at);
        const pending_route& p = level[k];
        const auto* links = words + p.link_at;
        if (fresh.size() < count + p.link_count) fresh.resize(std::max(fresh.size() * 2, count + p.link_count));
        uint32_t* found = fresh.data();
        for (size_t j = p.link_count; j-- > 0;) {  // newest first, as the list is walked
          const uint32_t id = links[j];
          if (routed[id] == stamp) continue;
          routed[id] = stamp;
          found[count++] = id;
        }
        ends[k] = static_cast<uint32_t>(count);
      }
      for (size_t k = level.size(), f = 0; k-- > 0;) {
        const uint32_t next_hop = n.routing_table.next_hop(*level[k].route);
        for (; f < ends[k]; ++f) {
          if (f + RECORDS_AHEAD < count) __builtin_prefetch(&ids.at(fresh[f + RECORDS_AHEAD]));
          route_to(fresh[f], next_hop);
        }
      }
      level.swap(next_level);
    }
  });

  // The kernel update looks only at what changed: the routes are compared
  // with the old table's in the order they were made.
  olsr_note_new_routes(n);

  if (n.default_router != 0) {
    if (const route_entry* r = olsr_lookup_routing_table(n, n.default_router))
      olsr_insert_routing_table(n, 0, r->next_hop, r->hop_count);
  }

  n.route_depth = deepest;
  n.route_depth_of = n.route_calculations;

  olsr_check_gateway_records(n);
  olsr_update_kernel_routes(n, n.old_routing_table, n.routing_table);

  if (n.debug_level) {
    olsr_print_routing_table(n, n.routing_table);
    n.out.printf("The old routing table is:\n");
    olsr_print_routing_table(n, n.old_routing_table);
  }
  olsr_free_routing_table(n.old_routing_table);
}

}  // namespace kelp
