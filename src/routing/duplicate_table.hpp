// The duplicate table: (originator, sequence number) of TCs already accepted,
// held for duplicate_hold_time so that copies are neither processed nor
// forwarded again.
//
// Two parts. The table proper keeps one entry per accepted TC in the order
// of acceptance, which is the order of expiry, so ageing takes entries from
// its front and never walks the others. The index keeps per originator one
// window: its newest number and a bitmap of the numbers just below it, with
// the entries of those numbers chained through the table. A number that
// lies outside its originator's window (a sender that restarted, or
// forged numbers) is indexed on its own. Both parts find exactly the
// (originator, number) pairs accepted and not yet aged out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"

namespace kelp {

struct node;
struct tc_message;

struct duplicate_entry {
  uint32_t expiry = 0;   // microseconds after the table's base
  uint32_t address = 0;  // the originator
  // How many positions back the next entry of the window's chain lies.
  uint32_t older : 24 = 0;
  // The hop count of the copy this node retransmitted (0: none yet).
  uint32_t forwarded_hop_count : 8 = 0;
  uint16_t seq_nu = 0;
  // The number of the neighbor it came from, whose share it takes.
  uint16_t last_hop : 14 = 0;
  // Refused as older than what the originator sent before; a later copy is
  // retransmitted only when it came a shorter way.
  uint16_t too_old : 1 = 0;
  uint16_t outside : 1 = 0;  // indexed on its own, not in the window
};

// Entries by position: positions count up from the first entry ever held
// (modulo 2^32) and stay with an entry while it lives. A deque keeps the
// entries where they are while others come and go at its ends, so a pointer
// to an entry stays valid until the entry ages out.
class duplicate_table_t {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  duplicate_entry& at(uint32_t pos) { return entries_[static_cast<uint32_t>(pos - first_)]; }
  duplicate_entry& front() { return entries_.front(); }
  duplicate_entry& back() { return entries_.back(); }
  timeval expiry(const duplicate_entry& e) const;
  // Appends e, which expires at expiry, no earlier than the last entry,
  // and returns its position.
  uint32_t push_back(duplicate_entry e, const timeval& expiry);
  void pop_back() { entries_.pop_back(); }
  void pop_front() {
    entries_.pop_front();
    ++first_;
  }
  void clear() {
    std::deque<duplicate_entry>().swap(entries_);
    first_ = 0;
    std::vector<held_hop>().swap(hops_);
    std::vector<uint16_t>().swap(free_hops_);
    std::unordered_map<uint32_t, uint16_t>().swap(hop_numbers_);
  }

  // Entries name the neighbor they came from by a number, held while an
  // entry names it. NO_HOP when all numbers are taken; nothing changes when
  // it fails.
  static constexpr uint16_t NO_HOP = 0xffff;
  static constexpr uint16_t HOPS = 1u << 14;
  // The chain's steps back are 24 bits: at most this many entries.
  static constexpr size_t MOST = (1u << 24) - 1;
  uint16_t hold_last_hop(uint32_t address);
  void release_last_hop(uint16_t number);
  uint32_t last_hop(const duplicate_entry& e) const { return hops_[e.last_hop].address; }

 private:
  struct held_hop {
    uint32_t address = 0;
    uint32_t entries = 0;
  };
  // Moves the base so that an entry expiring at expiry (in microseconds)
  // fits in 32 bits after it.
  void rebase(int64_t expiry);
  std::deque<duplicate_entry> entries_;
  uint32_t first_ = 0;
  // Expiries are kept in microseconds after this one. Entries span the
  // hold time, far less than the 71 minutes 32 bits hold.
  int64_t base_ = 0;
  std::vector<held_hop> hops_;  // by number
  std::vector<uint16_t> free_hops_;
  std::unordered_map<uint32_t, uint16_t> hop_numbers_;
  uint16_t recent_hop_ = 0;  // the number last held, if it still names a neighbor
};

// Bit d of a window's seen: number last - d is held, for d below this.
constexpr uint16_t DUPLICATE_WINDOW = 32;

struct duplicate_window {
  uint32_t address = 0;
  uint32_t newest = 0;  // position of the chain's first entry
  uint32_t seen = 0;    // one bit per held number of the window
  uint16_t last = 0;
  // Numbers of this originator indexed on their own; only a forger could
  // come near the limit, and is then refused.
  uint16_t outside = 0;
  // A window exists while it holds a number.
  bool used() const { return seen != 0 || outside != 0; }
};
static_assert(sizeof(duplicate_window) == 16);
static_assert(sizeof(duplicate_entry) == 16);

inline uint64_t duplicate_key(uint32_t originator, uint16_t seq) {
  return (static_cast<uint64_t>(originator) << 16) | seq;
}

class duplicate_index_t {
 public:
  // The (originator, number) pairs the index finds.
  size_t size() const;
  size_t originators() const { return used_; }

  duplicate_window* find(uint32_t address);
  // A window for the address, empty when new. Allocates before anything
  // changes: when it throws, the index is as it was.
  duplicate_window& find_or_add(uint32_t address);
  // Removes a window that holds nothing any more.
  void erase(duplicate_window* w);
  void clear();

  // Numbers outside their window, by duplicate_key, with their position.
  std::unordered_map<uint64_t, uint32_t> outside;

 private:
  size_t home(uint32_t address) const;
  void grow();
  // Open addressing with linear probing, at most four fifths full; grows
  // by a quarter, so that it stays close to the windows held.
  std::vector<duplicate_window> slots_;
  size_t used_ = 0;
};

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc);
// Null when the entry could not be recorded (the table's cap, memory): the
// caller must then drop the TC, which would otherwise escape suppression.
// The entry stays where it is until it ages out.
duplicate_entry* olsr_insert_duplicate_table(node& n, const tc_message& tc);
// Empties the table and its index.
void olsr_free_duplicate_table(node& n);
void olsr_timeout_duplicate_table(node& n);

}  // namespace kelp
