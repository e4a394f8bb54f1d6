// The duplicate table: one entry per accepted TC, never refreshed, aged out
// by the tick from the front of the table. A TC is recorded only after the
// check failed, so every (originator, number) pair is held at most once:
// either in its originator's window or on its own.
#include "routing/duplicate_table.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "base/serial.hpp"
#include "base/table.hpp"
#include "daemon/node.hpp"

namespace kelp {

namespace {

uint16_t behind(uint16_t last, uint16_t seq) { return static_cast<uint16_t>(last - seq); }

bool in_window(const duplicate_window& w, uint16_t seq) {
  const uint16_t d = behind(w.last, seq);
  return d < DUPLICATE_WINDOW && (w.seen >> d & 1u);
}

enum class indexed { yes, no_memory, too_many };

// Moves the window's newest number to seq, which the serial order takes as
// newer (or as a restart of the sender). The numbers that fall out of the
// window are indexed on their own; the map is filled first, so that running
// out of memory leaves everything as it was.

indexed advance(duplicate_table_t& t, duplicate_index_t& index, duplicate_window& w, uint16_t seq) {
  const int held = std::popcount(w.seen);
  uint32_t pos = w.newest;
  int leaving = 0;
  for (int i = 0; i < held; ++i) {
    const duplicate_entry& e = t.at(pos);
    leaving += behind(seq, e.seq_nu) >= DUPLICATE_WINDOW;
    pos -= e.older;
  }
  if (w.outside + leaving > UINT16_MAX) return indexed::too_many;
  pos = w.newest;
  try {
    for (int i = 0; i < held; ++i) {
      duplicate_entry& e = t.at(pos);
      if (behind(seq, e.seq_nu) >= DUPLICATE_WINDOW)
        index.outside.emplace(duplicate_key(e.address, e.seq_nu), pos);
      pos -= e.older;
    }
  } catch (const std::bad_alloc&) {
    pos = w.newest;
    for (int i = 0; i < held; ++i) {
      duplicate_entry& e = t.at(pos);
      if (behind(seq, e.seq_nu) >= DUPLICATE_WINDOW) index.outside.erase(duplicate_key(e.address, e.seq_nu));
      pos -= e.older;
    }
    return indexed::no_memory;
  }
  // The entries that stay are linked past the ones that leave; a step back
  // spans fewer entries than the table holds.
  uint32_t seen = 0;
  duplicate_entry* kept = nullptr;  // the last entry that stays
  uint32_t kept_pos = 0;
  pos = w.newest;
  for (int i = 0; i < held; ++i) {
    duplicate_entry& e = t.at(pos);
    const uint32_t next = pos - e.older;
    const uint16_t d = behind(seq, e.seq_nu);
    if (d >= DUPLICATE_WINDOW) {
      e.outside = 1;
      ++w.outside;
      if (kept)
        kept->older = (kept_pos - next) & duplicate_table_t::MOST;
      else
        w.newest = next;
    } else {
      seen |= 1u << d;
      kept = &e;
      kept_pos = pos;
    }
    pos = next;
  }
  w.seen = seen;
  w.last = seq;
  return indexed::yes;
}

// Puts the entry at pos into the window, whose range covers its number.
void chain(duplicate_table_t& t, duplicate_window& w, uint32_t pos) {
  duplicate_entry& e = t.at(pos);
  e.older = (pos - w.newest) & duplicate_table_t::MOST;  // ends the chain when the window held nothing
  w.newest = pos;
  w.seen |= 1u << behind(w.last, e.seq_nu);
}

// Indexes the entry at pos: in its originator's window when its number
// fits, on its own otherwise. Nothing changes when it fails.
indexed index_entry(duplicate_table_t& t, duplicate_index_t& index, duplicate_window& w, uint32_t pos) {
  duplicate_entry& e = t.at(pos);
  const uint16_t seq = e.seq_nu;
  if (w.seen == 0) {
    // Nothing in the window: it starts again at this number.
    w.last = seq;
  } else if (seq_supersedes(w.last, seq)) {
    if (indexed r = advance(t, index, w, seq); r != indexed::yes) return r;
  } else if (behind(w.last, seq) >= DUPLICATE_WINDOW) {
    if (w.outside == UINT16_MAX) return indexed::too_many;
    try {
      index.outside.emplace(duplicate_key(e.address, seq), pos);
    } catch (const std::bad_alloc&) {
      return indexed::no_memory;
    }
    e.outside = 1;
    ++w.outside;
    return indexed::yes;
  }
  chain(t, w, pos);
  return indexed::yes;
}

}  // namespace

namespace {

int64_t microseconds(const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

}  // namespace

timeval duplicate_table_t::expiry(const duplicate_entry& e) const {
  const int64_t us = base_ + e.expiry;
  int64_t sec = us / 1000000, usec = us % 1000000;
  if (usec < 0) {
    usec += 1000000;
    --sec;
  }
  return {static_cast<int32_t>(sec), static_cast<int32_t>(usec)};
}

uint32_t duplicate_table_t::push_back(duplicate_entry e, const timeval& expiry) {
  const int64_t us = microseconds(expiry);
  if (entries_.empty())
    base_ = us;
  else if (us - base_ > int64_t{UINT32_MAX})
    rebase(us);
  e.expiry = static_cast<uint32_t>(us - base_);
  entries_.push_back(e);
  return static_cast<uint32_t>(first_ + entries_.size() - 1);
}

// The base follows the oldest entry. Only entries that expired long before
// the clock's present can lie more than 32 bits before the newest: they are
// moved up to a time that is past all the same (the hold time is seconds),
// which no tick to come tells apart.
void duplicate_table_t::rebase(int64_t expiry) {
  const int64_t oldest = base_ + entries_.front().expiry;
  const int64_t base = std::max(oldest, expiry - int64_t{UINT32_MAX});
  for (duplicate_entry& e : entries_) {
    const int64_t at = base_ + e.expiry;
    e.expiry = at < base ? 0 : static_cast<uint32_t>(at - base);
  }
  base_ = base;
}

uint16_t duplicate_table_t::hold_last_hop(uint32_t address) {
  // The TCs of one datagram come from one neighbor.
  if (recent_hop_ < hops_.size() && hops_[recent_hop_].entries && hops_[recent_hop_].address == address) {
    ++hops_[recent_hop_].entries;
    return recent_hop_;
  }
  if (auto it = hop_numbers_.find(address); it != hop_numbers_.end()) {
    ++hops_[it->second].entries;
    return recent_hop_ = it->second;
  }
  if (free_hops_.empty() && hops_.size() >= HOPS) return NO_HOP;
  // Room first, so that the release never allocates.
  if (free_hops_.empty()) {
    hops_.reserve(hops_.size() + 1);
    free_hops_.reserve(hops_.size() + 1);
  }
  const uint16_t number = free_hops_.empty() ? static_cast<uint16_t>(hops_.size()) : free_hops_.back();
  hop_numbers_.emplace(address, number);
  if (free_hops_.empty())
    hops_.emplace_back();
  else
    free_hops_.pop_back();
  hops_[number] = {address, 1};
  return recent_hop_ = number;
}

void duplicate_table_t::release_last_hop(uint16_t number) {
  held_hop& h = hops_[number];
  if (--h.entries) return;
  hop_numbers_.erase(h.address);
  free_hops_.push_back(number);
}

size_t duplicate_index_t::size() const {
  size_t held = 0;
  for (const duplicate_window& w : slots_) held += static_cast<size_t>(std::popcount(w.seen)) + w.outside;
  return held;
}

// From the hash's high bits: the slot count needs not be a power of two.
size_t duplicate_index_t::home(uint32_t address) const {
  return static_cast<size_t>((uint64_t{static_cast<uint32_t>(index_mix(address))} * slots_.size()) >> 32);
}

duplicate_window* duplicate_index_t::find(uint32_t address) {
  if (slots_.empty()) return nullptr;
  const size_t count = slots_.size();
  for (size_t i = home(address);;) {
    duplicate_window& w = slots_[i];
    if (!w.used()) return nullptr;
    if (w.address == address) return &w;
    if (++i == count) i = 0;
  }
}

duplicate_window& duplicate_index_t::find_or_add(uint32_t address) {
  if (duplicate_window* w = find(address)) return *w;
  if ((used_ + 1) * 5 > slots_.size() * 4) grow();
  const size_t count = slots_.size();
  size_t i = home(address);
  while (slots_[i].used())
    if (++i == count) i = 0;
  slots_[i] = duplicate_window{};
  slots_[i].address = address;
  ++used_;
  return slots_[i];
}

// Allocates before anything moves.
void duplicate_index_t::grow() {
  std::vector<duplicate_window> bigger(slots_.empty() ? 16 : slots_.size() + slots_.size() / 4);
  bigger.swap(slots_);
  const size_t count = slots_.size();
  for (const duplicate_window& w : bigger) {
    if (!w.used()) continue;
    size_t i = home(w.address);
    while (slots_[i].used())
      if (++i == count) i = 0;
    slots_[i] = w;
  }
}

// Backward-shift deletion: a window after the hole that its probe from
// home would no longer reach moves into it, so probes need no tombstones.
void duplicate_index_t::erase(duplicate_window* w) {
  const size_t count = slots_.size();
  auto distance = [count](size_t from, size_t to) { return to >= from ? to - from : to + count - from; };
  size_t hole = static_cast<size_t>(w - slots_.data());
  for (size_t j = hole;;) {
    if (++j == count) j = 0;
    if (!slots_[j].used()) break;
    if (distance(home(slots_[j].address), j) >= distance(hole, j)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = duplicate_window{};
  --used_;
}

void duplicate_index_t::clear() {
  std::vector<duplicate_window>().swap(slots_);
  std::unordered_map<uint64_t, uint32_t>().swap(outside);
  used_ = 0;
}

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc) {
  duplicate_window* w = n.duplicate_index.find(tc.tc_originator);
  if (!w) return nullptr;
  duplicate_entry* e = nullptr;
  if (in_window(*w, tc.tc_seq)) {
    uint32_t pos = w->newest;
    for (int i = std::popcount(w->seen); i > 0 && !e; --i) {
      duplicate_entry& c = n.duplicate_table.at(pos);
      if (c.seq_nu == tc.tc_seq) e = &c;
      pos -= c.older;
    }
  } else if (w->outside) {
    auto it = n.duplicate_index.outside.find(duplicate_key(tc.tc_originator, tc.tc_seq));
    if (it != n.duplicate_index.outside.end()) e = &n.duplicate_table.at(it->second);
  }
  if (e && n.debug_level)
    n.out.printf(
        "THIS TC MESSAGE IS IN THE DUPLICATE TABLE YET seq_nu of this message is %d  and in the TC Table "
        "is %d\n",
        tc.tc_seq, e->seq_nu);
  return e;
}

duplicate_entry* olsr_insert_duplicate_table(node& n, const tc_message& tc) {
  duplicate_table_t& t = n.duplicate_table;
  if (at_cap(n, cap_kind::duplicates, t.size()) ||
      at_share(n, cap_kind::duplicates, share_kind::duplicates, tc.tc_lasthop))
    return nullptr;
  // Beyond what the entries can number (far above the cap's default).
  if (t.size() >= duplicate_table_t::MOST) {
    ++n.drops.at_cap;
    return nullptr;
  }
  duplicate_entry e;
  e.seq_nu = tc.tc_seq;
  e.address = tc.tc_originator;
  timeval expiry = time_add(n.now, n.duplicate_hold_time);
  // Ageing takes entries from the front: one whose expiry would come before
  // the last one's (a clock set back) waits for that one.
  if (!t.empty() && time_expired(expiry, t.expiry(t.back()))) expiry = t.expiry(t.back());
  uint16_t hop;
  try {
    hop = t.hold_last_hop(tc.tc_lasthop);
  } catch (const std::bad_alloc&) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  // As many neighbors at once as the numbers go: only a flood of
  // identities comes near it.
  if (hop == duplicate_table_t::NO_HOP) {
    ++n.drops.at_cap;
    return nullptr;
  }
  e.last_hop = hop & (duplicate_table_t::HOPS - 1);
  uint32_t pos;
  duplicate_window* w;
  try {
    pos = t.push_back(e, expiry);
  } catch (const std::bad_alloc&) {
    t.release_last_hop(hop);
    ++n.drops.out_of_memory;
    return nullptr;
  }
  try {
    w = &n.duplicate_index.find_or_add(tc.tc_originator);
  } catch (const std::bad_alloc&) {
    t.pop_back();
    t.release_last_hop(hop);
    ++n.drops.out_of_memory;
    return nullptr;
  }
  // Only an advance or an entry of its own can fail, and neither happens to
  // a window that was new.
  if (indexed r = index_entry(t, n.duplicate_index, *w, pos); r != indexed::yes) {
    t.pop_back();
    t.release_last_hop(hop);
    ++(r == indexed::too_many ? n.drops.at_cap : n.drops.out_of_memory);
    return nullptr;
  }
  n.shares.add(tc.tc_lasthop, share_kind::duplicates);
  return &t.at(pos);
}

void olsr_timeout_duplicate_table(node& n) {
  duplicate_table_t& t = n.duplicate_table;
  while (!t.empty() && time_expired(t.expiry(t.front()), n.now)) {
    duplicate_entry& e = t.front();
    duplicate_window* w = n.duplicate_index.find(e.address);
    if (w) {
      if (e.outside) {
        n.duplicate_index.outside.erase(duplicate_key(e.address, e.seq_nu));
        --w->outside;
      } else {
        // The chain runs from the last accepted to the first: the oldest
        // entry is its end, which the shorter count leaves behind.
        w->seen &= ~(1u << behind(w->last, e.seq_nu));
      }
      if (!w->used()) n.duplicate_index.erase(w);
    }
    n.shares.remove(t.last_hop(e), share_kind::duplicates);
    t.release_last_hop(e.last_hop);
    t.pop_front();
  }
}

void olsr_free_duplicate_table(node& n) {
  n.duplicate_index.clear();
  n.duplicate_table.clear();
  n.shares.remove_all(share_kind::duplicates);
}

}  // namespace kelp
