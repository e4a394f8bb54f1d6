// The duplicate table: (originator, sequence number) of TCs already accepted,
// held for duplicate_hold_time so that copies are neither processed nor
// forwarded again.
//
// Two parts. The index keeps per originator one compact window: its newest
// number and up to three held numbers just below it, each with the hop count
// it was retransmitted with and the generation it was accepted in. A number
// that does not fit (a fourth one, one far from the window: a sender that
// restarted, or forged numbers) is held on its own in a side table.
//
// The table proper keeps the generations: the numbers accepted between two
// ticks share one, which expires with the last of them, so that ageing
// retires a whole generation at once, with what each neighbor put into it,
// and never walks the numbers. The index forgets the numbers of a retired
// generation at once (a number is held only while its generation lives) and
// frees their room by sweeping a part of itself at each tick; a
// generation's id is taken again only once the sweeps have passed over
// everything that may still name it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/page_array.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct tc_message;

// A held number as the table found it, valid until the table next changes.
// The hop count it was retransmitted with (0: not yet) is where the number
// is held: writing it changes the table.
struct duplicate_entry {
  duplicate_entry(uint32_t a, uint16_t s, uint8_t& hops) : address(a), seq_nu(s), forwarded_hop_count(hops) {}
  uint32_t address;
  uint16_t seq_nu;
  uint8_t& forwarded_hop_count;
};

// A hop count no copy can beat: what a TC refused as older than what its
// originator sent before is given, so that no copy of it goes out.
constexpr uint8_t NEVER_RETRANSMITTED = 255;

// Generation ids are five bits; this one marks a free slot of a window.
constexpr uint8_t DUPLICATE_GENERATIONS = 31;

class duplicate_index_t {
 public:
  // The (originator, number) pairs held.
  size_t size() const;
  size_t originators() const;
  // The room its two tables take.
  size_t bytes() const { return buckets_.capacity() * sizeof(bucket) + singles_.capacity() * sizeof(single); }
  void clear();

  // One slot of a window: the hop count, then the generation (low five
  // bits) and how far below the window's newest number it lies (high three).
  struct slot {
    uint8_t hops = 0;
    uint8_t meta = DUPLICATE_GENERATIONS;
    uint8_t gen() const { return meta & 31; }
    uint8_t below() const { return meta >> 5; }
  };
  static constexpr int SLOTS = 3;
  static constexpr uint16_t REACH = 7;  // how far below the newest a slot may lie
  struct window {
    uint32_t address = 0;  // 0: unused (never an originator)
    uint16_t last = 0;     // the newest number, slot 0's when it holds one
    slot slots[SLOTS];     // by distance below last, free ones at the end
  };
  // Windows in buckets of one cache line each. A window goes to the first
  // bucket from its home that has room; a bucket counts the windows that
  // went past it, so a lookup stops at the first bucket nothing passed, and
  // removing a window moves none of the others.
  static constexpr int BUCKET = 5;
  struct alignas(64) bucket {
    window windows[BUCKET];
    uint32_t passed = 0;
  };
  // A number held on its own.
  struct single {
    uint32_t address = 0;  // 0: unused
    uint16_t seq = 0;
    uint8_t hops = 0;
    uint8_t gen = DUPLICATE_GENERATIONS;
  };

  // Generations whose numbers are held, one bit per id.
  uint32_t alive = 0;
  bool is_alive(uint8_t gen) const { return gen < DUPLICATE_GENERATIONS && (alive >> gen & 1u); }

  // The held number, or nullopt.
  std::optional<duplicate_entry> find(uint32_t address, uint16_t seq);
  // What the last check or insertion found, for its caller to hold.
  std::optional<duplicate_entry> found;
  // Records a number not held, of generation gen. Allocates before anything
  // changes: when it throws, the index is as it was.
  duplicate_entry add(uint32_t address, uint16_t seq, uint8_t gen);

  // Part of the sweep: frees what retired generations left, a share of the
  // slots at each call so that every slot is passed within SWEEP_TICKS
  // calls; all of them when all is true.
  static constexpr size_t SWEEP_TICKS = 2;
  void sweep(bool all);
  // Full passes the sweeps have made over each table (a change of size
  // passes over everything).
  struct passes_made {
    uint32_t windows = 0, singles = 0;  // they wrap: only differences count
  };
  passes_made passes() const { return {windows_passes_, singles_passes_}; }

 private:
  window* find_window(uint32_t address);
  window& window_for(uint32_t address);
  window& place(const window& w);
  single* find_single(uint32_t address, uint16_t seq);
  void put_single(uint32_t address, uint16_t seq, uint8_t hops, uint8_t gen);
  void reserve_singles(size_t more);
  void purge(window& w) const;
  bool empty(const window& w) const;
  size_t home(uint32_t address, size_t slots) const;
  void home_slot(uint32_t address, size_t buckets, size_t& b, int& first) const;
  void rehash_windows(size_t slots);
  void rehash_singles(size_t slots);
  void erase_window(size_t b, int slot);
  void erase_single(size_t i);
  // Buckets probed in turn, their windows at most nineteen twentieths taken; the
  // side table is open addressing with linear probing, at most four fifths
  // full.
  page_array<bucket> buckets_;
  size_t windows_used_ = 0;
  std::vector<single> singles_;
  size_t singles_used_ = 0;
  // Originators that may have numbers on their own, one bit per hash, so
  // that a number missing from its window seldom costs a second lookup.
  // The sweep builds the next set from what it passes and what comes
  // meanwhile, and takes it at the end of each pass.
  struct originator_bits {
    uint64_t words[4] = {};
    void set(uint32_t address);
    bool has(uint32_t address) const;
  };
  originator_bits with_singles_, next_with_singles_;
  size_t windows_cursor_ = 0, singles_cursor_ = 0;
  uint32_t windows_passes_ = 0, singles_passes_ = 0;
};
static_assert(sizeof(duplicate_index_t::window) == 12);
static_assert(sizeof(duplicate_index_t::bucket) == 64);
static_assert(sizeof(duplicate_index_t::single) == 8);

// The generations: when they expire and what each neighbor put into them.
class duplicate_table_t {
 public:
  // The numbers held.
  size_t size() const { return held_; }
  bool empty() const { return held_ == 0; }
  void clear();

  struct generation {
    timeval expiry{};
    uint32_t numbers = 0;
    enum class state : uint8_t { free, alive, retired } is = state::free;
    duplicate_index_t::passes_made retired_at;  // the index's passes when it retired
    std::vector<std::pair<uint32_t, uint32_t>> by_neighbor;  // neighbor, numbers
  };

  // The generation a number accepted now joins, opened when needed; an
  // expiry never comes before the last one's (a clock set back), so that
  // generations retire in order. DUPLICATE_GENERATIONS when every id is
  // taken.
  uint8_t current(node& n);
  // Room for a number of generation gen from the neighbor, then the count
  // itself: only the first allocates, and changes nothing that counts.
  size_t make_room(uint8_t gen, uint32_t neighbor);
  void count(node& n, uint8_t gen, size_t room);
  // Retires the generations expired by now and frees the ids the sweeps
  // have cleared.
  void age(node& n);

 private:
  void free_cleared(const duplicate_index_t& index);
  generation gens_[DUPLICATE_GENERATIONS];
  uint8_t order_[DUPLICATE_GENERATIONS] = {};  // ids open or alive, oldest first
  int first_ = 0, count_ = 0;
  size_t held_ = 0;
  int open_ = -1;  // the id numbers join until the next tick
  timeval open_since_{};  // when the first of them came
};

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc);
// Null when the entry could not be recorded (the table's cap, memory): the
// caller must then drop the TC, which would otherwise escape suppression.
// The entry stays valid until the table next changes.
duplicate_entry* olsr_insert_duplicate_table(node& n, const tc_message& tc);
// Empties the table and its index.
void olsr_free_duplicate_table(node& n);
void olsr_timeout_duplicate_table(node& n);

}  // namespace kelp
