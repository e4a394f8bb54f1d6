// The routing table: shortest-hop routes computed breadth-first from the
// symmetric neighbors through the topology table.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/address.hpp"
#include "base/table.hpp"

namespace kelp {

struct node;
class route_table;

// The next hops of one table: its routes go through the few neighbors, so
// an entry names its next hop by a byte; past NAMED of them, by the wide
// mark and a side store.
struct route_next_hops {
  static constexpr uint8_t WIDE = 255;
  static constexpr size_t NAMED = WIDE;
  std::vector<uint32_t> named;
  std::unordered_map<const void*, uint32_t> wide;  // by the entry's field
  uint32_t last = 0;  // the last one named, which the next add likely repeats
  uint8_t last_index = WIDE;
  // Where some named lately are, by a hash of the address; WIDE: none.
  static constexpr size_t RECENT = 16;
  uint8_t recent[RECENT] = {WIDE, WIDE, WIDE, WIDE, WIDE, WIDE, WIDE, WIDE,
                            WIDE, WIDE, WIDE, WIDE, WIDE, WIDE, WIDE, WIDE};
  static size_t recent_slot(uint32_t hop) { return (hop * 0x9e3779b1u) >> 28; }
};

// A route's next hop, read as the address. It lives only in a table's
// blocks, which find the table's next hops from its own address; it cannot
// be copied out, as a copy would lose them.
class route_next_hop {
 public:
  route_next_hop(const route_next_hop&) = delete;
  route_next_hop& operator=(const route_next_hop&) = delete;
  operator uint32_t() const { return value(); }
  uint32_t value() const;
  // Names another next hop (the field is in a table, as all are).
  route_next_hop& operator=(uint32_t next_hop);

 private:
  friend class route_table;
  friend struct route_entry;
  route_next_hop() = default;
  uint8_t index_ = 0;
};

// A route as a table built by hand is given it.
struct route_fields {
  uint32_t address = 0;  // network order
  uint32_t next_hop = 0;
  uint16_t hop_count = 0;
  bool kernel_mark = false;
};

// The destination is the address; 0.0.0.0 for the default route.
// Eight bytes: a table holds a route per node of the mesh. Entries exist
// only in a table's blocks (see route_next_hop).
struct route_entry {
  uint32_t address = 0;  // network order
  uint16_t hop_count = 0;
  route_next_hop next_hop;
  // Scratch of the kernel update: set on a route it found new or changed
  // while it collects them in the walk's order.
  bool kernel_mark : 1 = false;
  // The route is in the kernel as this entry wishes it, with no call owed:
  // the entry stands for its kernel record, which is then not kept. held:
  // the kernel view saw the route there (on_link: as a route without a
  // gateway).
  bool kernel_folded : 1 = false;
  bool kernel_held : 1 = false;
  bool kernel_held_on_link : 1 = false;
  uint32_t destination() const { return address; }

 private:
  friend class route_table;
  route_entry() = default;
};
static_assert(sizeof(route_entry) == 8);

// The bucket of the 32-bucket walk: the low bits of the address's hash.
inline int route_bucket(uint32_t address) { return static_cast<int>(address_hash(address) & HASHMASK); }

// The table is rebuilt whole at every calculation, so its entries lie in
// blocks in the order of insertion, with an index by address beside them
// that is built only when a lookup needs it. Entries carry no bucket link:
// a walk in bucket order sorts the positions by bucket when it starts. A node keeps one table between
// calculations: the old one lives only while the next is built. Walks keep the order of the
// 32-bucket tables (buckets 0 to 31, newest first within a bucket, bucket of
// address_hash), which decides what is printed and the order of the kernel
// calls; a lookup returns the entry such a walk finds first.
class route_table {
 public:
  route_table() = default;
  route_table(const route_table&) = delete;
  route_table& operator=(const route_table&) = delete;

  // Appends a route; the pointer holds until the table is emptied. Inline:
  // a calculation adds every route of the table.
  route_entry* add(uint32_t destination, uint32_t next_hop, uint16_t hop_count) {
    if (tail_ == tail_end_) [[unlikely]]
      next_block();
    route_entry* e = tail_;
    route_next_hops& h = *hops_;
    const uint8_t index = h.last_index != route_next_hops::WIDE && h.last == next_hop
                              ? h.last_index
                              : name_next_hop(h, e->next_hop, next_hop);
    ++tail_;
    e->address = destination;
    e->hop_count = hop_count;
    e->next_hop.index_ = index;
    e->kernel_mark = e->kernel_folded = e->kernel_held = e->kernel_held_on_link = false;
    ++size_;
    return e;
  }
  // For tables built by hand: the entry's fields are copied in.
  std::unique_ptr<route_fields> make_entry() const { return std::make_unique<route_fields>(); }
  route_entry* insert(std::unique_ptr<route_fields> e) {
    route_entry* r = add(e->address, e->next_hop, e->hop_count);
    r->kernel_mark = e->kernel_mark;
    return r;
  }

  // The entry where the last lookup left off is tried inline: the kernel
  // update's looks into the old table mostly find it there.
  route_entry* lookup(uint32_t address) const {
    if (unique_ && guess_ < size_)
      if (route_entry* e = &chunks_[guess_block_]->entries[guess_in_]; e->address == address) {
        ++guess_;
        if (++guess_in_ == CHUNK) {
          ++guess_block_;
          guess_in_ = 0;
        }
        return e;
      }
    return lookup_beyond_guess(address);
  }
  // The next hop of one of this table's entries: what reading the field
  // gives, without finding the table through the entry's block.
  uint32_t next_hop(const route_entry& e) const {
    const uint8_t i = e.next_hop.index_;
    return i != route_next_hops::WIDE ? hops_->named[i] : hops_->wide.at(&e.next_hop);
  }
  // The entry lookup returns, found through its bucket and not the index:
  // for rare looks that should not build the index.
  route_entry* lookup_in_bucket(uint32_t address) const {
    for (size_t p = size_; p-- > 0;)
      if (route_entry* e = at(static_cast<uint32_t>(p)); e->address == address) return e;
    return nullptr;
  }
  // Every address is added once (see expect_unique).
  bool unique() const { return unique_; }
  // Calls f(entry) for every entry in the order of insertion.
  template <class F>
  void for_each_in_order(F&& f) const {
    each_from(0, [&](size_t, route_entry* e) { f(*e); });
  }
  // The same from position first, with the entry of other at the same
  // position beside each (null past other's end): two tables filled in
  // nearly the same order are compared block by block.
  template <class F>
  void for_each_in_order_beside(size_t first, const route_table& other, F&& f) const {
    for (size_t block = first / CHUNK, in = first % CHUNK, p = first; p < size_; ++block, in = 0) {
      route_entry* entries = chunks_[block]->entries;
      route_entry* beside = p < other.size_ ? other.chunks_[block]->entries : nullptr;
      const size_t end = std::min(size_, p + (CHUNK - in));
      const size_t beside_end = std::min(end, other.size_);
      for (; p < end; ++p, ++in) f(entries[in], p < beside_end ? &beside[in] : nullptr);
    }
  }
  // The adds to come, until the table is emptied, name each address once
  // (the calculation's do): looks in the order of insertion then need no
  // index at all. False withdraws the promise.
  void expect_unique(bool unique) { unique_ = unique; }

  // One bucket's walk, a scan of the table per step: for rare looks; whole
  // walks take for_each.
  route_entry* first(int bucket) const { return below(static_cast<uint32_t>(size_), bucket); }
  route_entry* next(const route_entry* e) const { return below(position_of(e), route_bucket(e->address)); }
  // Calls f(entry) in the walk's order; f may change the entries but not
  // add any.
  template <class F>
  void for_each(F&& f) {
    const walk_scratch order(*this);
    for (uint32_t p : order.positions) f(*at(p));
  }
  template <class F>
  void for_each(F&& f) const {
    const walk_scratch order(*this);
    for (uint32_t p : order.positions) f(static_cast<const route_entry&>(*at(p)));
  }
  // Calls f(address, first, count) for every address, in no particular
  // order; first is what lookup(address) returns.
  template <class F>
  void for_each_address(F&& f) const {
    if (unique_) {
      for (size_t p = 0; p < size_; ++p)
        f(at(static_cast<uint32_t>(p))->address, at(static_cast<uint32_t>(p)), 1u);
      return;
    }
    index_all();
    for (uint32_t s : slots_)
      if (s) {
        route_entry* e = at((s & position_mask_) - 1);
        f(e->address, e, used_ == size_ ? 1u : count(e->address));
      }
  }

  // Empties other (giving its memory back) and swaps the tables: this one
  // is left empty, other holds what this one held, in the same order.
  void move_all_to(route_table& other);
  // Empties the table; its memory is kept for the next calculation.
  void recycle_all();
  // Empties the table and gives its memory back.
  void clear();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Fewer than size() when an address repeats.
  size_t addresses() const {
    if (unique_) return size_;
    index_all();
    return used_;
  }
  size_t capacity_bytes() const {
    return chunks_.size() * CHUNK_BYTES + slots_.capacity() * sizeof(uint32_t) +
           (hops_ ? sizeof(route_next_hops) + hops_->named.capacity() * sizeof(uint32_t) +
                        hops_->wide.size() * 32
                  : 0);
  }

 private:
  static constexpr size_t GUESS_AHEAD = 4;
  friend class route_next_hop;
  // Small blocks, so that most of a table's memory is in use even in small
  // meshes, aligned to their size: an entry finds its block's header, and
  // through it the table's next hops, from its own address.
  static constexpr size_t CHUNK_BYTES = 1024;
  struct chunk {
    route_next_hops* hops;
    route_entry entries[(CHUNK_BYTES - sizeof(route_next_hops*)) / sizeof(route_entry)];
  };
  static_assert(sizeof(chunk) <= CHUNK_BYTES);
  static constexpr uint32_t CHUNK = sizeof(chunk::entries) / sizeof(route_entry);
  struct chunk_free {
    void operator()(chunk* c) const;
  };
  static route_next_hops& hops_of(const void* field) {
    return *reinterpret_cast<const chunk*>(reinterpret_cast<uintptr_t>(field) & ~(CHUNK_BYTES - 1))->hops;
  }
  static uint8_t name_next_hop(route_next_hops& h, const route_next_hop& field, uint32_t next_hop);
  uint32_t count(uint32_t address) const;  // entries with the address
  route_entry* lookup_beyond_guess(uint32_t address) const;
  // The positions in the walk's order, in a buffer the thread keeps for
  // the next walk (a walk within a walk takes one of its own).
  struct walk_scratch {
    explicit walk_scratch(const route_table& t);
    ~walk_scratch();
    walk_scratch(const walk_scratch&) = delete;
    walk_scratch& operator=(const walk_scratch&) = delete;
    std::vector<uint32_t> positions;
    bool kept;
  };
  // The newest entry of the bucket below the position.
  route_entry* below(uint32_t position, int bucket) const;
  uint32_t position_of(const route_entry* e) const;
  route_entry* at(uint32_t position) const { return &chunks_[position / CHUNK]->entries[position % CHUNK]; }
  // Calls f(position, entry) from the position to the end, block by block.
  template <class F>
  void each_from(size_t from, F&& f) const {
    for (size_t block = from / CHUNK, in = from % CHUNK, p = from; p < size_; ++block, in = 0)
      for (route_entry* e = chunks_[block]->entries; in < CHUNK && p < size_; ++in, ++p) f(p, e + in);
  }
  // The index slot of the address, or the free one where it would go.
  uint32_t* find(uint32_t address) const;
  void rebuild_index(size_t addresses) const;
  uint32_t tag_of(uint32_t hash) const {
    // The mask is low bits only, so its width is its count of ones; the
    // width needs no call where the machine has no instruction for the count.
    const int position_bits = static_cast<int>(std::bit_width(position_mask_));
    return position_bits >= 32 ? 0 : hash << position_bits;
  }
  // The index is brought up to date at the first look after the adds: a
  // calculation adds thousands of routes in a row, and indexing them in one
  // loop lets their cache misses overlap.
  void index_all() const {
    if (indexed_ < size_) index_rest();
  }
  void index_rest() const;

  // Entries in blocks that never move: pointers into the table stay valid
  // while it grows.
  std::vector<std::unique_ptr<chunk, chunk_free>> chunks_;
  std::unique_ptr<route_next_hops> hops_;  // moves with the blocks
  // Where the next add goes, and the end of its block.
  route_entry* tail_ = nullptr;
  route_entry* tail_end_ = nullptr;
  void next_block();
  static void* take_block();
  size_t size_ = 0;
  // Index slots, open addressing with linear probing: the position + 1 of
  // the newest entry with an address in the low bits, bits of the
  // address's hash above them, so that most probes that miss read no
  // entry; 0 is a free slot.
  mutable std::vector<uint32_t> slots_;
  mutable uint32_t position_mask_ = 0;
  mutable size_t used_ = 0;     // slots in use
  mutable size_t indexed_ = 0;  // entries the index holds: the first ones
  // Where the next lookup is likely to find its address: looks that follow
  // the order of insertion (the kernel update comparing the new table with
  // the old one, which a calculation filled in nearly the same order) find
  // it without the index.
  mutable size_t guess_ = 0;
  mutable size_t guess_block_ = 0, guess_in_ = 0;  // its block and place there
  bool unique_ = false;
};

inline uint32_t route_next_hop::value() const {
  const route_next_hops& h = route_table::hops_of(this);
  return index_ != route_next_hops::WIDE ? h.named[index_] : h.wide.at(this);
}

inline route_next_hop& route_next_hop::operator=(uint32_t next_hop) {
  route_next_hops& h = route_table::hops_of(this);
  if (index_ == route_next_hops::WIDE) h.wide.erase(this);
  index_ = route_table::name_next_hop(h, *this, next_hop);
  return *this;
}

using routing_table_t = route_table;

void olsr_calculate_routing_table(node& n);
route_entry* olsr_lookup_routing_table(node& n, uint32_t address);
route_entry* olsr_insert_routing_table(node& n, uint32_t destination, uint32_t next_hop, uint16_t hop_count);
void olsr_mirror_routing_table(node& n);
void olsr_free_routing_table(routing_table_t& table);
void olsr_print_routing_table(node& n, const routing_table_t& table);

}  // namespace kelp
