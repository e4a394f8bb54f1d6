// The routing table: shortest-hop routes computed breadth-first from the
// symmetric neighbors through the topology table.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/address.hpp"
#include "base/table.hpp"

namespace kelp {

struct node;

// The destination is the address; 0.0.0.0 for the default route.
// Packed: a table holds a route per node of the mesh, and x86 reads the
// unaligned fields at little cost.
struct __attribute__((packed)) route_entry {
  uint32_t address = 0;  // network order
  uint32_t next_hop = 0;
  uint16_t hop_count = 0;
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
};
static_assert(sizeof(route_entry) == 11);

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
    const uint32_t position = static_cast<uint32_t>(size_);
    // What may allocate comes first: when it throws, the table is as it was.
    if ((position >> CHUNK_BITS) >= chunks_.size()) [[unlikely]]
      add_chunk();
    route_entry* e = at(position);
    *e = route_entry{};
    e->address = destination;
    e->next_hop = next_hop;
    e->hop_count = hop_count;
    ++size_;
    return e;
  }
  // For tables built by hand: the entry's fields are copied in.
  std::unique_ptr<route_entry> make_entry() const { return std::make_unique<route_entry>(); }
  route_entry* insert(std::unique_ptr<route_entry> e) {
    route_entry* r = add(e->address, e->next_hop, e->hop_count);
    r->kernel_mark = e->kernel_mark;
    return r;
  }

  // The entry where the last lookup left off is tried inline: the kernel
  // update's looks into the old table mostly find it there.
  route_entry* lookup(uint32_t address) const {
    if (unique_ && guess_ < size_)
      if (route_entry* e = at(static_cast<uint32_t>(guess_)); e->address == address) {
        ++guess_;
        return e;
      }
    return lookup_beyond_guess(address);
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
    for (size_t p = 0; p < size_; ++p) f(*at(static_cast<uint32_t>(p)));
  }
  // The same from position first, with the entry of other at the same
  // position beside each (null past other's end): two tables filled in
  // nearly the same order are compared block by block.
  template <class F>
  void for_each_in_order_beside(size_t first, const route_table& other, F&& f) const {
    for (size_t p = first; p < size_;) {
      route_entry* block = chunks_[p >> CHUNK_BITS].get();
      const size_t end = std::min(size_, (p | (CHUNK - 1)) + 1);
      route_entry* beside_block = p < other.size_ ? other.chunks_[p >> CHUNK_BITS].get() : nullptr;
      const size_t beside_end = std::min(end, other.size_);
      for (; p < end; ++p)
        f(block[p & (CHUNK - 1)], p < beside_end ? &beside_block[p & (CHUNK - 1)] : nullptr);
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
    return chunks_.size() * CHUNK * sizeof(route_entry) + slots_.capacity() * sizeof(uint32_t);
  }

 private:
  static constexpr size_t GUESS_AHEAD = 4;
  // Small blocks: most of a table's memory is in use even in small meshes.
  static constexpr uint32_t CHUNK_BITS = 6;
  static constexpr uint32_t CHUNK = 1u << CHUNK_BITS;
  uint32_t count(uint32_t address) const;  // entries with the address
  void add_chunk();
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
  route_entry* at(uint32_t position) const {
    return &chunks_[position >> CHUNK_BITS][position & (CHUNK - 1)];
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
  std::vector<std::unique_ptr<route_entry[]>> chunks_;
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
  bool unique_ = false;
};

using routing_table_t = route_table;

void olsr_calculate_routing_table(node& n);
route_entry* olsr_lookup_routing_table(node& n, uint32_t address);
route_entry* olsr_insert_routing_table(node& n, uint32_t destination, uint32_t next_hop, uint16_t hop_count);
void olsr_mirror_routing_table(node& n);
void olsr_free_routing_table(routing_table_t& table);
void olsr_print_routing_table(node& n, const routing_table_t& table);

}  // namespace kelp
