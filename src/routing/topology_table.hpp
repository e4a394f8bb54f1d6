// The topology table: for every TC originator (last hop) the destinations it
// advertised. Every address the table holds, as a last hop, a destination or
// both, has a dense number while it is held, and one flat record per number
// carries both parts; links are lists of numbers in one shared block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/page_array.hpp"
#include "base/table.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct tc_message;

// What the table knows of one address. The last-hop part is valid while
// is_last_hop(), the destination part while is_dest(); the record stays put
// (records live in fixed blocks) until neither part is held. 22 bytes,
// aligned to 2: the table holds one per address of the mesh. Its number is
// not kept: the index gives it (topology_id_table::id_of).
struct [[gnu::packed, gnu::aligned(2)]] topology_entry {
  static constexpr uint32_t none = UINT32_MAX;
  static constexpr uint8_t last_hop_role = 1;
  static constexpr uint8_t dest_role = 2;
  static constexpr uint32_t via_bits = 12;
  static constexpr uint16_t no_via = (1u << via_bits) - 1;
  static constexpr uint32_t listed_bits = 12;
  static constexpr uint32_t order_bits = 18;

  uint32_t address = 0;  // network byte order
  // As a last hop, its links: link_count numbers of destinations, oldest
  // first, at link_at in the table's link block.
  uint32_t link_at : 24 = 0;
  uint32_t roles : 2 = 0;
  uint32_t order_high : 6 = 0;
  uint16_t link_count = 0;  // read with the two above by the calculation
  uint16_t mssn = 0;
  // Microseconds after the table's base (expiry() reads it as a time). A
  // free number chains the free ones through it.
  uint32_t expiry_us = 0;
  // The neighbor whose TC created it, by its number in the table (via()):
  // its share holds the entry and its links.
  uint16_t via_number : via_bits = 0;
  uint16_t order_a : 4 = 0;
  // As a destination, the neighbor whose share holds it; no_via while
  // none does.
  uint16_t dest_via_number : via_bits = no_via;
  uint16_t order_b : 4 = 0;
  // As a destination: how many last hops list it.
  uint16_t listed_by : listed_bits = 0;
  uint16_t order_c : 4 = 0;
  // The walk order of last hops (the pieces above): address_hash bucket,
  // then the newest inserted first (larger order).

  bool is_last_hop() const { return roles & last_hop_role; }
  bool is_dest() const { return roles & dest_role; }
  uint32_t listed() const { return listed_by; }
  uint32_t order() const {
    return uint32_t{order_high} << 12 | uint32_t{order_a} << 8 | uint32_t{order_b} << 4 | order_c;
  }
  void set_order(uint32_t o) {
    order_high = (o >> 12) & 63;
    order_a = (o >> 8) & 15;
    order_b = (o >> 4) & 15;
    order_c = o & 15;
  }
};
static_assert(sizeof(topology_entry) == 22 && alignof(topology_entry) == 2);
static_assert(topology_entry::order_bits == 6 + 4 + 4 + 4);

// The last hop and the destination of one address are the same record.
using top_last = topology_entry;
using dest_topo = topology_entry;

// A last hop's links, newest first, as the calculation and the prints walk
// them; the words are 16 or 32 bits wide.
class link_range {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = uint32_t;
    const_iterator() = default;
    const_iterator(const void* first, size_t i, bool wide) : first_(first), i_(i), wide_(wide) {}
    uint32_t operator*() const {
      return wide_ ? static_cast<const uint32_t*>(first_)[i_ - 1]
                   : static_cast<const uint16_t*>(first_)[i_ - 1];
    }
    const_iterator& operator++() {
      --i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      --i_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const void* first_ = nullptr;
    size_t i_ = 0;
    bool wide_ = false;
  };
  link_range(const void* first, size_t count, bool wide) : first_(first), count_(count), wide_(wide) {}
  const_iterator begin() const { return {first_, count_, wide_}; }
  const_iterator end() const { return {first_, 0, wide_}; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  const void* first_;
  size_t count_;
  bool wide_;
};

// The numbers, their records, the index by address, the link block and
// the numbers of the neighbors that entries came through. Entries are
// created and deleted only through the olsr_* functions below, which also
// keep the links, counts and shares.
class topology_id_table {
 public:
  static constexpr uint32_t none = topology_entry::none;
  static constexpr int CHUNK_BITS = 5;
  static constexpr uint32_t CHUNK = 1u << CHUNK_BITS;
  // What the record's fields hold: beyond them the table refuses, as it
  // does out of memory (the caps lie far below).
  // Walk orders are numbered again from 1 when they run out: half of them
  // stay for the stamps between.
  static constexpr size_t MOST_LAST_HOPS = size_t{1} << (topology_entry::order_bits - 1);
  static constexpr size_t MOST_LINKS = UINT16_MAX;  // of one last hop
  static constexpr size_t MOST_LISTED = (1u << topology_entry::listed_bits) - 1;  // last hops of one destination
  static constexpr size_t MOST_LINK_WORDS = size_t{1} << 24;  // the block, free runs included
  static constexpr uint16_t NO_VIA = topology_entry::no_via;
  // The link block keeps a thirty-second of the lists to spare, and is packed
  // when its free runs hold that much: replacements mostly settle in place,
  // so the packing stays rare.
  static constexpr size_t LINK_ROOM = 32;

  topology_id_table() = default;
  topology_id_table(const topology_id_table&) = delete;
  topology_id_table& operator=(const topology_id_table&) = delete;

  // The record of address in whatever part it is held, or null; its
  // number, or none.
  topology_entry* find(uint32_t address) const {
    const uint32_t id = find_id(address);
    return id == none ? nullptr : &at(id);
  }
  uint32_t find_id(uint32_t address) const;
  // The number of a held record.
  uint32_t id_of(const topology_entry& e) const { return find_id(e.address); }
  topology_entry& at(uint32_t id) const { return chunks_[id >> CHUNK_BITS][id & (CHUNK - 1)]; }
  top_last* last_hop(uint32_t id) const {
    topology_entry& e = at(id);
    return e.is_last_hop() ? &e : nullptr;
  }
  dest_topo* dest(uint32_t id) const {
    topology_entry& e = at(id);
    return e.is_dest() ? &e : nullptr;
  }
  uint32_t address(uint32_t id) const { return at(id).address; }

  // The link block, in words of 16 bits while every number fits one and of
  // 32 after: f is called with a pointer to the words, valid until the next
  // change of any list.
  template <class F>
  decltype(auto) with_link_words(F&& f) const {
    return wide_ ? f(static_cast<const uint32_t*>(wide_words_.data()))
                 : f(static_cast<const uint16_t*>(narrow_words_.data()));
  }
  uint32_t link_word(size_t at) const { return wide_ ? wide_words_[at] : narrow_words_[at]; }
  link_range links(const topology_entry& e) const {
    return wide_ ? link_range(wide_words_.data() + e.link_at, e.link_count, true)
                 : link_range(narrow_words_.data() + e.link_at, e.link_count, false);
  }
  bool wide_links() const { return wide_; }

  // A stamp not yet in stamps[] (which has one per number): the route
  // calculation marks the numbers it reached with it, a TC update the
  // destinations its last hop lists. Apart from the records: the
  // calculation tests one per link and reads a record only for a new
  // route.
  uint8_t next_stamp();
  std::vector<uint8_t> stamps;

  size_t last_hops() const { return last_hops_; }
  size_t dests() const { return dests_; }
  size_t numbers() const { return made_; }  // numbers ever made (held or free)
  size_t free_numbers() const { return free_count_; }

  // A fresh record for address, and its number in id; null out of memory.
  topology_entry* acquire(uint32_t address, uint32_t& id);
  // Frees the number once neither part is held.
  void release_if_unused(topology_entry& e);
  void clear();

  // Roles, with their counts.
  void set_role(topology_entry& e, uint8_t role);
  void clear_role(topology_entry& e, uint8_t role);

  // The neighbor a last hop came through, and the one whose share holds a
  // destination (0 while it has none).
  uint32_t via(const topology_entry& e) const { return vias_[e.via_number].address; }
  uint32_t dest_via(const topology_entry& e) const {
    return e.dest_via_number != NO_VIA ? vias_[e.dest_via_number].address : 0;
  }
  // The number of neighbor, held once more; NO_VIA (nothing held) when all
  // numbers are taken or out of memory.
  uint16_t hold_via(uint32_t neighbor);
  void release_via(uint16_t number);
  // The last hop's via becomes the destination's, in place of any it had.
  void set_dest_via(topology_entry& d, const topology_entry& t);
  void drop_dest_via(topology_entry& d);

  // Links of e, in runs without room to spare at the end of the block:
  // push one (false out of memory or at MOST_LINKS, nothing changed).
  bool push_link(topology_entry& e, uint32_t id);
  // Gives e a fresh empty list at the end of the block, with room for
  // `room` links; false, with e unchanged, out of memory.
  bool fresh_links(topology_entry& e, size_t room);
  // The run of count links at `at` that e's list replaced is free. A new
  // list no longer than it, and last in the block, moves back into it
  // instead: the block does not grow by the replacement.
  void free_run(topology_entry& e, uint32_t at, uint32_t count);
  void free_links(topology_entry& e);
  // Packs the link block when its free runs hold more than a thirty-second as
  // much as the lists (or always); true when it did. Moves every list
  // (link_words() changes).
  bool compact_links(bool always = false);
  size_t link_block_words() const { return wide_ ? wide_words_.size() : narrow_words_.size(); }
  size_t free_link_words() const { return free_words_; }

  // Expiry of last hops.
  void set_expiry(topology_entry& e, const timeval& expiry);
  timeval expiry(const topology_entry& e) const;
  // Numbers of the last hops expired at now, in walk order, in out.
  void expired(const timeval& now, std::vector<uint32_t>& out);

  // Puts e first among the last hops of its bucket, where a fresh one goes.
  void stamp_order(topology_entry& e);
  // Numbers of all last hops in walk order.
  void walk_order(std::vector<uint32_t>& out) const;

  // Scratch space for walks, kept between calls.
  std::vector<uint32_t> scratch;

 private:
  struct held_via {
    uint32_t address = 0;
    uint32_t refs = 0;  // records that name it; 0: free
  };
  template <class W>
  bool room_for_links(page_array<W>& words, size_t more);
  template <class W>
  bool push_link_in(page_array<W>& words, topology_entry& e, uint32_t id);
  template <class W>
  bool compact_links_in(page_array<W>& words);
  template <class W>
  void free_run_in(page_array<W>& words, topology_entry& e, uint32_t at, uint32_t count);
  bool widen_links();
  void sort_walk_order(std::vector<uint32_t>& ids) const;
  template <class S>
  uint32_t find_in(const std::vector<S>& index, uint32_t address) const;
  template <class S>
  void index_put(std::vector<S>& index, uint32_t address, uint32_t id);
  template <class S>
  void index_take(std::vector<S>& index, uint32_t address, uint32_t id);
  template <class From, class To>
  void rehash(const std::vector<From>& from, std::vector<To>& to);
  size_t index_size() const { return index_wide_ ? wide_index_.size() : narrow_index_.size(); }
  void index_add(uint32_t address, uint32_t id);
  void index_remove(uint32_t address, uint32_t id);
  void index_grow();
  void rebase(int64_t expiry_us);

  // Chunks are allocated GROUP at a time: five chunks of records come within
  // two per cent of an allocator size class, where one alone wastes a tenth.
  static constexpr uint32_t GROUP = 5;
  std::vector<topology_entry*> chunks_;
  std::vector<std::unique_ptr<topology_entry[]>> groups_;
  uint32_t made_ = 0;
  uint32_t free_head_ = none;
  size_t free_count_ = 0;
  size_t last_hops_ = 0;
  size_t dests_ = 0;
  uint8_t stamp_ = 0;
  uint32_t order_ = 0;

  std::vector<uint16_t> narrow_index_;  // tag | number + 1; 0: free
  std::vector<uint32_t> wide_index_;
  bool index_wide_ = false;
  uint32_t index_mask_ = 0;  // the low bits of a slot that hold a number + 1
  size_t index_used_ = 0;

  page_array<uint16_t> narrow_words_;
  page_array<uint32_t> wide_words_;
  bool wide_ = false;
  size_t free_words_ = 0;

  std::vector<held_via> vias_;  // by number
  std::vector<uint16_t> free_vias_;
  std::unordered_map<uint32_t, uint16_t> via_numbers_;

  // Expiries are kept in microseconds after this one: last hops span the
  // hold time, far less than the 71 minutes 32 bits hold.
  int64_t base_us_ = 0;
  // No last hop expires before this (in microseconds): ageing looks at
  // them only once the clock has passed it. Refreshes only move expiries
  // later, and an earlier one (the clock went back) moves it down.
  int64_t next_due_us_ = INT64_MAX;
};

// The two tables as the rest of the daemon sees them: counts, lookups and
// walks over the one store.
class top_last_table_t {
 public:
  explicit top_last_table_t(topology_id_table& s) : s_(&s) {}
  size_t size() const { return s_->last_hops(); }
  bool empty() const { return size() == 0; }
  top_last* lookup(uint32_t address) const {
    topology_entry* e = s_->find(address);
    return e && e->is_last_hop() ? e : nullptr;
  }
  // Buckets of the address hash 0 to 31, each newest first; f may delete
  // the last hop it is given.
  template <class F>
  void for_each(F&& f) const {
    std::vector<uint32_t> ids;
    s_->walk_order(ids);
    for (uint32_t id : ids)
      if (top_last* t = s_->last_hop(id)) f(*t);
  }

 private:
  topology_id_table* s_;
};

class dest_topo_table_t {
 public:
  explicit dest_topo_table_t(topology_id_table& s) : s_(&s) {}
  size_t size() const { return s_->dests(); }
  bool empty() const { return size() == 0; }
  dest_topo* lookup(uint32_t address) const {
    topology_entry* e = s_->find(address);
    return e && e->is_dest() ? e : nullptr;
  }
  // In number order.
  template <class F>
  void for_each(F&& f) const {
    for (uint32_t id = 0; id < s_->numbers(); ++id)
      if (dest_topo* d = s_->dest(id)) f(*d);
  }

 private:
  topology_id_table* s_;
};

top_last* olsr_lookup_last_topology_table(const node& n, uint32_t address);
dest_topo* olsr_lookup_dest_topology_table(node& n, uint32_t address);
// Returns the destination of T with that address, or null.
dest_topo* olsr_in_list_dest_topo(node& n, top_last* t, uint32_t address);
// Null at the last hops' cap or out of memory.
top_last* olsr_insert_last_topology_table(node& n, const tc_message& tc);
// Null out of memory.
dest_topo* olsr_insert_dest_topology_table(node& n, uint32_t address);
// Addresses that can never be a destination, and those beyond the caps
// (destinations per last hop, in total, links in total), are skipped.
void olsr_update_last_topology_table(node& n, top_last* t, const tc_message& tc);
// A TC with a newer number replaces what its originator advertised: as a
// deletion of the last hop and a fresh insertion would, but the records and
// links of what stays are kept. Null, with the last hop deleted, when the
// replacement is refused (the sender's share is full).
top_last* olsr_replace_last_topology_table(node& n, top_last* t, const tc_message& tc);
void olsr_delete_last_topology_table(node& n, top_last* t);
// Empties both tables and the count of their links.
void olsr_free_topology_table(node& n);
void olsr_timeout_topology_table(node& n);
void olsr_print_topology_table(node& n);

}  // namespace kelp
