// Lists and the 32-bucket hash table that every table of the daemon uses.
//
// Buckets are circular doubly linked lists with sentinel heads; new entries
// go to the front of bucket (hash & 31) and whole-table walks take buckets 0
// to 31, each from its head. That order is observable (addresses in a HELLO,
// MPR and route tie-breaks), so it is kept exactly. Beside the buckets an
// index by address answers lookups in constant time: with 32 chains a route
// calculation over thousands of nodes would otherwise be quadratic. The index
// returns the entry the bucket walk would find first: entries of one address
// share a bucket, so the first of them in the walk is the newest still there.
// A table that is rebuilt over and over (the routing table) recycles its
// entries instead of returning them to the heap each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "base/address.hpp"
#include "base/time.hpp"

namespace kelp {

constexpr int HASHSIZE = 32;
constexpr uint32_t HASHMASK = HASHSIZE - 1;

struct list_links {
  list_links* fwd = nullptr;
  list_links* back = nullptr;
};

// Inserts e right after pred in pred's circular list.
inline void insque(list_links* e, list_links* pred) {
  e->back = pred;
  e->fwd = pred->fwd;
  pred->fwd = e;
  e->fwd->back = e;
}

// Unlinks e; its own links are left as they were.
inline void remque(list_links* e) {
  e->back->fwd = e->fwd;
  e->fwd->back = e->back;
}

struct hashed_entry : list_links {
  uint32_t hash = 0;
  uint32_t address = 0;  // network byte order
};

// Spreads an address over the slots of an open-addressed index: addresses
// of one mesh differ in their low bytes only.
inline size_t index_mix(uint32_t a) {
  a ^= a >> 16;
  a *= 0x85ebca6bu;
  a ^= a >> 13;
  a *= 0xc2b2ae35u;
  a ^= a >> 16;
  return a;
}

// Backward-shift deletion in a linear-probing index of `size` slots, of any
// size: the entries after slot i that would be cut off from their home slot
// move up, so probe chains need no tombstones. used(j) tells a slot in use,
// home(j) its entry's home slot, move(to, from) moves an entry. Returns the
// slot left free, for the caller to clear.
template <class Used, class Home, class Move>
size_t shift_into_gap(size_t size, size_t i, Used used, Home home, Move move) {
  for (size_t j = i;;) {
    if (++j == size) j = 0;
    if (!used(j)) return i;
    const size_t k = home(j);
    if ((j > i && (k <= i || k > j)) || (j < i && k <= i && k > j)) {
      move(i, j);
      i = j;
    }
  }
}

// The same in an index of a power of two slots, where home(j) is the
// entry's hash and its low bits the home slot.
template <class Used, class Home, class Move>
size_t backward_shift(size_t size, size_t i, Used used, Home home, Move move) {
  const size_t m = size - 1;
  return shift_into_gap(
      size, i, used, [&](size_t j) { return static_cast<size_t>(home(j)) & m; }, move);
}

template <class E>
class hash_table {
  static_assert(std::is_base_of_v<hashed_entry, E>, "entries begin with the hashed header");

 public:
  hash_table() {
    for (auto& h : heads_) h.fwd = h.back = &h;
  }
  ~hash_table() { clear(); }
  hash_table(const hash_table&) = delete;
  hash_table& operator=(const hash_table&) = delete;

  // Takes ownership; stores the hash and puts the entry first in its bucket.
  // Growing the index is the only step that allocates, and it comes first:
  // when it throws, the table is as it was and the entry goes with owned.
  E* insert(std::unique_ptr<E> owned) {
    slot& s = find_or_add(owned->address);
    E* e = owned.release();
    e->hash = address_hash(e->address);
    insque(e, &heads_[e->hash & HASHMASK]);
    s.first = e;  // the newest is the first of its bucket
    ++s.count;
    ++size_;
    return e;
  }
  E* insert(E* e) { return insert(std::unique_ptr<E>(e)); }
  // The same for entries made from network input: null, with the entry
  // released and the table unchanged, when memory runs out.
  E* try_insert(std::unique_ptr<E> owned) noexcept {
    try {
      return insert(std::move(owned));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  E* try_insert(E* e) noexcept { return try_insert(std::unique_ptr<E>(e)); }

  // A fresh entry for insert(): one kept by recycle_all(), reset to its
  // initial state, or a new one.
  std::unique_ptr<E> make_entry() {
    if (!spares_) return std::make_unique<E>();
    E* e = static_cast<E*>(spares_);
    spares_ = e->fwd;
    if (spares_) __builtin_prefetch(spares_, 1);  // written by the next call
    *e = E{};
    return std::unique_ptr<E>(e);
  }

  // The entry the bucket walk finds first for this address, or null.
  E* lookup(uint32_t address) const {
    const slot* s = find(address);
    return s ? s->first : nullptr;
  }

  // Unlinks the entry and hands it back to the caller.
  std::unique_ptr<E> unlink(E* e) {
    slot* s = find(e->address);
    if (s) {
      if (--s->count == 0) {
        erase_slot(s);
      } else if (s->first == e) {
        // Entries of one address share the bucket: the next of them in the
        // walk comes after e.
        E* n = next(e);
        while (n && n->address != e->address) n = next(n);
        s->first = n;
      }
    }
    remque(e);
    --size_;
    return std::unique_ptr<E>(e);
  }
  void erase(E* e) { unlink(e); }

  // Makes e the first of its bucket, where a fresh insertion would put it.
  void move_to_front(E* e) {
    remque(e);
    insque(e, &heads_[e->hash & HASHMASK]);
    if (slot* s = find(e->address)) s->first = e;
  }

  // Walk primitives: first entry of a bucket and the successor of an entry,
  // null at the end of the bucket.
  E* first(int bucket) const {
    list_links* l = heads_[bucket].fwd;
    return l == &heads_[bucket] ? nullptr : static_cast<E*>(l);
  }
  E* next(const E* e) const {
    list_links* l = e->fwd;
    return l == &heads_[e->hash & HASHMASK] ? nullptr : static_cast<E*>(l);
  }

  // Calls f(address, first, count) for every address in the table, in no
  // particular order; first is what lookup(address) returns and count the
  // number of entries with that address. A scan of the flat index, for when
  // the walk order does not matter: it costs no chase through the chains.
  template <class F>
  void for_each_address(F&& f) const {
    for (const slot& s : slots_)
      if (s.count) f(s.address, s.first, s.count);
  }

  // Walks buckets 0 to 31, each from its head; the successor is taken before
  // f runs, so f may erase the entry it is given.
  template <class F>
  void for_each(F&& f) {
    for (int b = 0; b < HASHSIZE; ++b) {
      for (E* e = first(b); e;) {
        E* succ = next(e);
        f(*e);
        e = succ;
      }
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (int b = 0; b < HASHSIZE; ++b)
      for (const E* e = first(b); e; e = next(e)) f(*e);
  }

  // Moves every bucket's chain, in order, into the same bucket of an empty
  // table, leaving this one empty. The tables swap their spare entries: the
  // other table's come here, where the next inserts will be made.
  void move_all_to(hash_table& other) {
    for (int b = 0; b < HASHSIZE; ++b) splice(heads_[b], other.heads_[b]);
    std::swap(spares_, other.spares_);
    other.slots_.swap(slots_);
    std::swap(other.used_, used_);
    other.size_ = size_;
    clear_slots();
    size_ = 0;
  }

  // Empties the table like clear() but keeps the entries for make_entry().
  void recycle_all() {
    for (int b = 0; b < HASHSIZE; ++b) {
      list_links& h = heads_[b];
      if (h.fwd == &h) continue;
      h.back->fwd = spares_;
      spares_ = h.fwd;
      h.fwd = h.back = &h;
    }
    clear_slots();
    size_ = 0;
  }

  // Releases every entry, spares included.
  void clear() {
    for (int b = 0; b < HASHSIZE; ++b) release(heads_[b]);
    while (spares_) {
      E* e = static_cast<E*>(spares_);
      spares_ = e->fwd;
      delete e;
    }
    clear_slots();
    size_ = 0;
  }

  size_t size() const { return size_; }
  // Distinct addresses; fewer than size() when some address has several entries.
  size_t addresses() const { return used_; }
  bool empty() const { return size_ == 0; }
  const list_links& head(int bucket) const { return heads_[bucket]; }

 private:
  // Appends the whole chain of list from to list to, leaving from empty.
  static void splice(list_links& from, list_links& to) {
    if (from.fwd == &from) return;
    list_links* first = from.fwd;
    list_links* last = from.back;
    first->back = to.back;
    to.back->fwd = first;
    last->fwd = &to;
    to.back = last;
    from.fwd = from.back = &from;
  }
  static void release(list_links& h) {
    while (h.fwd != &h) {
      E* e = static_cast<E*>(h.fwd);
      remque(e);
      delete e;
    }
  }

  list_links heads_[HASHSIZE];
  // Entries kept by recycle_all(): a stack linked through fwd, ended by null.
  list_links* spares_ = nullptr;
  struct slot {
    uint32_t address = 0;
    uint32_t count = 0;  // 0: free
    E* first = nullptr;
  };
  const slot* find(uint32_t address) const {
    if (slots_.empty()) return nullptr;
    size_t m = slots_.size() - 1;
    for (size_t i = index_mix(address) & m;; i = (i + 1) & m) {
      const slot& s = slots_[i];
      if (s.count == 0) return nullptr;
      if (s.address == address) return &s;
    }
  }
  slot* find(uint32_t address) {
    return const_cast<slot*>(static_cast<const hash_table*>(this)->find(address));
  }
  slot& find_or_add(uint32_t address) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    size_t m = slots_.size() - 1;
    for (size_t i = index_mix(address) & m;; i = (i + 1) & m) {
      slot& s = slots_[i];
      if (s.count == 0) {
        s.address = address;
        ++used_;
        return s;
      }
      if (s.address == address) return s;
    }
  }
  // Allocates before anything moves: when that throws, the index is intact.
  void grow() {
    std::vector<slot> bigger(slots_.empty() ? 8 : slots_.size() * 2);  // most tables of a node are small
    bigger.swap(slots_);
    const size_t m = slots_.size() - 1;
    for (const slot& s : bigger) {
      if (!s.count) continue;
      size_t i = index_mix(s.address) & m;
      while (slots_[i].count) i = (i + 1) & m;
      slots_[i] = s;
    }
  }
  void erase_slot(slot* s) {
    const size_t i = backward_shift(
        slots_.size(), static_cast<size_t>(s - slots_.data()), [&](size_t j) { return slots_[j].count != 0; },
        [&](size_t j) { return index_mix(slots_[j].address); },
        [&](size_t to, size_t from) { slots_[to] = slots_[from]; });
    slots_[i] = slot{};
    --used_;
  }
  void clear_slots() {
    if (used_ == 0) return;  // free slots are already zero
    for (slot& s : slots_) s = slot{};
    used_ = 0;
  }
  std::vector<slot> slots_;
  size_t used_ = 0;
  size_t size_ = 0;
};

}  // namespace kelp
