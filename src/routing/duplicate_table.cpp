// The duplicate table: compact windows per originator, numbers on their own
// where a window cannot hold them, and generations that expire whole. A TC
// is recorded only after the check failed, so every (originator, number)
// pair is held at most once: in its originator's window or on its own.
#include "routing/duplicate_table.hpp"

#include <algorithm>
#include <new>

#include "base/serial.hpp"
#include "base/table.hpp"
#include "daemon/node.hpp"

namespace kelp {

namespace {

using window = duplicate_index_t::window;
using single = duplicate_index_t::single;
using slot = duplicate_index_t::slot;

constexpr int SLOTS = duplicate_index_t::SLOTS;
constexpr int BUCKET = duplicate_index_t::BUCKET;
constexpr uint8_t FREE = DUPLICATE_GENERATIONS;

slot make_slot(uint8_t gen, uint16_t below, uint8_t hops = 0) {
  return {hops, static_cast<uint8_t>(gen | below << 5)};
}

int held_slots(const window& w) {
  int k = 0;
  while (k < SLOTS && w.slots[k].gen() != FREE) ++k;
  return k;
}

int64_t microseconds(const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

// Numbers accepted this far apart share no generation, ticks or not: a
// generation expires with its last number, so none is held longer than this
// past its own expiry, and then only when a tick falls in between.
constexpr int64_t GENERATION_SPAN_US = 1000000;

size_t grown(size_t slots) { return slots < 16 ? 16 : slots + slots / 4; }

}  // namespace

// From the hash's high bits: the slot count needs not be a power of two.
size_t duplicate_index_t::home(uint32_t key, size_t slots) const {
  return static_cast<size_t>((uint64_t{static_cast<uint32_t>(index_mix(key))} * slots) >> 32);
}

// The home bucket, and in it the slot a window takes when free, where a
// lookup looks first.
void duplicate_index_t::home_slot(uint32_t address, size_t buckets, size_t& b, int& first) const {
  const uint64_t at = uint64_t{static_cast<uint32_t>(index_mix(address))} * buckets;
  b = static_cast<size_t>(at >> 32);
  first = static_cast<int>(((at & UINT32_MAX) * BUCKET) >> 32);
}

namespace {

uint32_t single_key(uint32_t address, uint16_t seq) { return address ^ (uint32_t{seq} * 0x9e3779b1u); }

}  // namespace

void duplicate_index_t::originator_bits::set(uint32_t address) {
  const uint32_t bit = static_cast<uint32_t>(index_mix(address)) >> 24;
  words[bit >> 6] |= uint64_t{1} << (bit & 63);
}

bool duplicate_index_t::originator_bits::has(uint32_t address) const {
  const uint32_t bit = static_cast<uint32_t>(index_mix(address)) >> 24;
  return words[bit >> 6] >> (bit & 63) & 1u;
}

// Drops the slots of retired generations; slot 0 holds the newest number
// again, which becomes the window's last.
void duplicate_index_t::purge(window& w) const {
  int k = 0;
  for (int i = 0; i < SLOTS; ++i) {
    const slot s = w.slots[i];
    if (s.gen() == FREE) break;
    if (is_alive(s.gen())) w.slots[k++] = s;
  }
  for (int i = k; i < SLOTS; ++i) w.slots[i] = slot{};
  if (k == 0) return;
  const uint16_t shift = w.slots[0].below();
  if (!shift) return;
  w.last = static_cast<uint16_t>(w.last - shift);
  for (int i = 0; i < k; ++i) w.slots[i].meta = static_cast<uint8_t>(w.slots[i].meta - (shift << 5));
}

bool duplicate_index_t::empty(const window& w) const {
  for (const slot& s : w.slots)
    if (is_alive(s.gen())) return false;
  return true;
}

window* duplicate_index_t::find_window(uint32_t address) {
  const size_t count = buckets_.size();
  if (!count) return nullptr;
  size_t b;
  int first;
  home_slot(address, count, b, first);
  if (buckets_[b].windows[first].address == address) return &buckets_[b].windows[first];
  // Every bucket may have been passed once full: a lookup visits each at
  // most once.
  for (size_t left = count; left--;) {
    bucket& k = buckets_[b];
#pragma GCC unroll 5
    for (window& w : k.windows)
      if (w.address == address) return &w;
    if (!k.passed) return nullptr;
    if (++b == count) b = 0;
  }
  return nullptr;
}

// Room was made: never allocates.
window& duplicate_index_t::place(const window& w) {
  const size_t count = buckets_.size();
  size_t b;
  int first;
  home_slot(w.address, count, b, first);
  if (!buckets_[b].windows[first].address) {
    buckets_[b].windows[first] = w;
    ++windows_used_;
    return buckets_[b].windows[first];
  }
  for (;;) {
    bucket& k = buckets_[b];
    for (window& free : k.windows)
      if (!free.address) {
        free = w;
        ++windows_used_;
        return free;
      }
    ++k.passed;
    if (++b == count) b = 0;
  }
}

window& duplicate_index_t::window_for(uint32_t address) {
  if (window* w = find_window(address)) return *w;
  // Growing by a sixteenth: windows are most of what the table holds.
  if ((windows_used_ + 1) * 20 > buckets_.size() * BUCKET * 19)
    rehash_windows((buckets_.size() + std::max<size_t>(4, buckets_.size() / 16)) * BUCKET);
  window w;
  w.address = address;
  return place(w);
}

single* duplicate_index_t::find_single(uint32_t address, uint16_t seq) {
  const size_t count = singles_.size();
  if (!count) return nullptr;
  for (size_t i = home(single_key(address, seq), count);;) {
    single& s = singles_[i];
    if (!s.address) return nullptr;
    if (s.address == address && s.seq == seq) return &s;
    if (++i == count) i = 0;
  }
}

void duplicate_index_t::reserve_singles(size_t more) {
  if ((singles_used_ + more) * 5 > singles_.size() * 4) {
    size_t slots = grown(singles_.size());
    while ((singles_used_ + more) * 5 > slots * 4) slots = grown(slots);
    rehash_singles(slots);
  }
}

// Room was reserved: never allocates.
void duplicate_index_t::put_single(uint32_t address, uint16_t seq, uint8_t hops, uint8_t gen) {
  const size_t count = singles_.size();
  size_t i = home(single_key(address, seq), count);
  for (;; i = i + 1 == count ? 0 : i + 1) {
    single& s = singles_[i];
    if (!s.address) break;
    // One of a retired generation, not yet swept.
    if (s.address == address && s.seq == seq) {
      s.hops = hops;
      s.gen = gen;
      return;
    }
  }
  singles_[i] = {address, seq, hops, gen};
  ++singles_used_;
  with_singles_.set(address);
  next_with_singles_.set(address);
}

// Allocates before anything moves; what retired generations left stays
// behind, and the sweeps have then passed over everything.
void duplicate_index_t::rehash_windows(size_t slots) {
  page_array<bucket> next;
  next.resize((slots + BUCKET - 1) / BUCKET);
  next.swap(buckets_);
  windows_used_ = 0;
  for (bucket& k : next)
    for (window& w : k.windows) {
      if (!w.address) continue;
      purge(w);
      if (!empty(w)) place(w);
    }
  windows_cursor_ = 0;
  windows_passes_ += 2;
}

void duplicate_index_t::rehash_singles(size_t slots) {
  std::vector<single> next(slots);
  next.swap(singles_);
  singles_used_ = 0;
  with_singles_ = next_with_singles_ = {};
  for (const single& s : next) {
    if (!s.address || !is_alive(s.gen)) continue;
    with_singles_.set(s.address);
    next_with_singles_.set(s.address);
    size_t i = home(single_key(s.address, s.seq), slots);
    while (singles_[i].address)
      if (++i == slots) i = 0;
    singles_[i] = s;
    ++singles_used_;
  }
  singles_cursor_ = 0;
  singles_passes_ += 2;
}

// The buckets it went past no longer count it.
void duplicate_index_t::erase_window(size_t b, int slot) {
  window& w = buckets_[b].windows[slot];
  const size_t count = buckets_.size();
  for (size_t k = home(w.address, count); k != b; k = k + 1 == count ? 0 : k + 1) --buckets_[k].passed;
  w = window{};
  --windows_used_;
}

void duplicate_index_t::erase_single(size_t i) {
  const size_t count = singles_.size();
  const size_t freed = shift_into_gap(
      count, i, [&](size_t j) { return singles_[j].address != 0; },
      [&](size_t j) { return home(single_key(singles_[j].address, singles_[j].seq), count); },
      [&](size_t to, size_t from) { singles_[to] = singles_[from]; });
  singles_[freed] = single{};
  --singles_used_;
}

std::optional<duplicate_entry> duplicate_index_t::find(uint32_t address, uint16_t seq) {
  if (window* w = find_window(address)) {
    const uint16_t d = static_cast<uint16_t>(w->last - seq);
    if (d <= REACH)
      for (slot& s : w->slots) {
        if (s.gen() == FREE) break;
        if (s.below() == d) {
          if (is_alive(s.gen())) return std::optional<duplicate_entry>(std::in_place, address, seq, s.hops);
          break;
        }
      }
  }
  if (singles_used_ && with_singles_.has(address))
    if (single* s = find_single(address, seq); s && is_alive(s->gen))
      return std::optional<duplicate_entry>(std::in_place, address, seq, s->hops);
  return std::nullopt;
}

duplicate_entry duplicate_index_t::add(uint32_t address, uint16_t seq, uint8_t gen) {
  window& w = window_for(address);
  purge(w);
  // At most every slot and the new number leave for the side table.
  if (held_slots(w)) reserve_singles(SLOTS + 1);
  int k = held_slots(w);
  if (k == 0) {
    w.last = seq;
    w.slots[0] = make_slot(gen, 0);
    return {address, seq, w.slots[0].hops};
  }
  if (seq != w.last && seq_supersedes(w.last, seq)) {
    // The window moves up to seq: what falls below its reach, and the
    // oldest when every slot is taken, is held on its own.
    const uint16_t up = static_cast<uint16_t>(seq - w.last);
    slot kept[SLOTS];
    int n = 0;
    for (int i = 0; i < k; ++i) {
      const slot s = w.slots[i];
      const uint32_t below = uint32_t{s.below()} + up;
      if (below > REACH || n == SLOTS - 1)
        put_single(address, static_cast<uint16_t>(w.last - s.below()), s.hops, s.gen());
      else
        kept[n++] = make_slot(s.gen(), static_cast<uint16_t>(below), s.hops);
    }
    w.last = seq;
    w.slots[0] = make_slot(gen, 0);
    for (int i = 0; i < SLOTS - 1; ++i) w.slots[i + 1] = i < n ? kept[i] : slot{};
    return {address, seq, w.slots[0].hops};
  }
  const uint16_t d = static_cast<uint16_t>(w.last - seq);
  int at = 0;
  while (at < k && w.slots[at].below() < d) ++at;
  if (d > REACH || at == SLOTS) {
    put_single(address, seq, 0, gen);
    return {address, seq, find_single(address, seq)->hops};
  }
  if (k == SLOTS) {
    const slot& oldest = w.slots[SLOTS - 1];
    put_single(address, static_cast<uint16_t>(w.last - oldest.below()), oldest.hops, oldest.gen());
    --k;
  }
  for (int i = k; i > at; --i) w.slots[i] = w.slots[i - 1];
  w.slots[at] = make_slot(gen, d);
  return {address, seq, w.slots[at].hops};
}

void duplicate_index_t::sweep(bool all) {
  {
    const size_t count = buckets_.size() * BUCKET;
    size_t todo = all ? count : (count + SWEEP_TICKS - 1) / SWEEP_TICKS;
    if (all) windows_cursor_ = 0;
    for (; todo && windows_cursor_ < count; ++windows_cursor_, --todo) {
      const size_t b = windows_cursor_ / BUCKET;
      const int at = static_cast<int>(windows_cursor_ % BUCKET);
      window& w = buckets_[b].windows[at];
      if (!w.address) continue;
      purge(w);
      if (empty(w)) erase_window(b, at);
    }
    if (windows_cursor_ >= count) {
      windows_cursor_ = 0;
      windows_passes_ += all ? 2 : 1;
      if (buckets_.size() > (16 + BUCKET - 1) / BUCKET && windows_used_ * 10 < count * 3)
        rehash_windows(std::max<size_t>(16, windows_used_ * 3 / 2));
    }
  }
  const size_t count = singles_.size();
  size_t todo = all ? count : (count + SWEEP_TICKS - 1) / SWEEP_TICKS;
  if (all) singles_cursor_ = 0;
  while (todo && singles_cursor_ < count) {
    single& s = singles_[singles_cursor_];
    if (s.address && !is_alive(s.gen)) {
      erase_single(singles_cursor_);
      continue;
    }
    if (s.address) next_with_singles_.set(s.address);
    ++singles_cursor_;
    --todo;
  }
  if (singles_cursor_ >= count) {
    // A pass began at slot 0 and took every entry that stayed or came.
    with_singles_ = next_with_singles_;
    next_with_singles_ = {};
    singles_cursor_ = 0;
    singles_passes_ += all ? 2 : 1;
    if (count > 16 && singles_used_ * 10 < count * 3) rehash_singles(std::max<size_t>(16, singles_used_ * 3 / 2));
  }
}

size_t duplicate_index_t::size() const {
  size_t held = 0;
  for (const bucket& k : buckets_)
    for (const window& w : k.windows)
      if (w.address)
        for (const slot& s : w.slots) held += is_alive(s.gen());
  for (const single& s : singles_) held += s.address && is_alive(s.gen);
  return held;
}

size_t duplicate_index_t::originators() const {
  size_t held = 0;
  for (const bucket& k : buckets_)
    for (const window& w : k.windows) held += w.address && !empty(w);
  return held;
}

void duplicate_index_t::clear() {
  found.reset();
  buckets_.reset();
  std::vector<single>().swap(singles_);
  with_singles_ = next_with_singles_ = {};
  windows_used_ = singles_used_ = 0;
  windows_cursor_ = singles_cursor_ = 0;
  windows_passes_ = singles_passes_ = 0;
  alive = 0;
}

uint8_t duplicate_table_t::current(node& n) {
  if (open_ >= 0) {
    const int64_t since = microseconds(n.now) - microseconds(open_since_);
    if (since >= 0 && since < GENERATION_SPAN_US) return static_cast<uint8_t>(open_);
    open_ = -1;
  }
  timeval expiry = time_add(n.now, n.duplicate_hold_time);
  int newest = count_ ? order_[(first_ + count_ - 1) % DUPLICATE_GENERATIONS] : -1;
  // Generations retire from the oldest: one whose expiry would come before
  // the last one's (a clock set back) waits for that one.
  if (newest >= 0 && time_expired(expiry, gens_[newest].expiry)) expiry = gens_[newest].expiry;
  auto take = [&]() -> int {
    for (int id = 0; id < DUPLICATE_GENERATIONS; ++id)
      if (gens_[id].is == generation::state::free) return id;
    return -1;
  };
  int id = take();
  if (id < 0) {
    // Ticks far closer than the hold time: the whole index is swept now.
    n.duplicate_index.sweep(true);
    free_cleared(n.duplicate_index);
    id = take();
  }
  if (id < 0) {
    // Every id holds numbers: the newest generation takes these too, and
    // holds them all a little longer.
    if (newest < 0) return FREE;
    gens_[newest].expiry = expiry;
    return static_cast<uint8_t>(newest);
  }
  generation& g = gens_[id];
  open_since_ = n.now;
  g.expiry = expiry;
  g.numbers = 0;
  g.by_neighbor.clear();
  g.is = generation::state::alive;
  order_[(first_ + count_) % DUPLICATE_GENERATIONS] = static_cast<uint8_t>(id);
  ++count_;
  n.duplicate_index.alive |= 1u << id;
  open_ = id;
  return static_cast<uint8_t>(id);
}

size_t duplicate_table_t::make_room(uint8_t gen, uint32_t neighbor) {
  auto& by = gens_[gen].by_neighbor;
  // The TCs of one datagram come from one neighbor.
  for (size_t i = by.size(); i-- > 0;)
    if (by[i].first == neighbor) return i;
  by.emplace_back(neighbor, 0);
  return by.size() - 1;
}

void duplicate_table_t::count(node& n, uint8_t gen, size_t room) {
  generation& g = gens_[gen];
  ++g.by_neighbor[room].second;
  ++g.numbers;
  ++held_;
  n.shares.add(g.by_neighbor[room].first, share_kind::duplicates);
}

void duplicate_table_t::age(node& n) {
  open_ = -1;
  while (count_ && time_expired(gens_[order_[first_]].expiry, n.now)) {
    const uint8_t id = order_[first_];
    generation& g = gens_[id];
    for (const auto& [neighbor, numbers] : g.by_neighbor) n.shares.remove(neighbor, share_kind::duplicates, numbers);
    held_ -= g.numbers;
    g.numbers = 0;
    // A flood of neighbor identities leaves no list behind.
    if (g.by_neighbor.capacity() > 64) std::vector<std::pair<uint32_t, uint32_t>>().swap(g.by_neighbor);
    g.by_neighbor.clear();
    g.is = generation::state::retired;
    g.retired_at = n.duplicate_index.passes();
    n.duplicate_index.alive &= ~(1u << id);
    first_ = (first_ + 1) % DUPLICATE_GENERATIONS;
    --count_;
  }
  n.duplicate_index.sweep(false);
  free_cleared(n.duplicate_index);
}

// A retired id is taken again once two full passes of each table began
// after it retired: no slot names it any more.
void duplicate_table_t::free_cleared(const duplicate_index_t& index) {
  for (generation& g : gens_)
    if (g.is == generation::state::retired && index.passes().windows - g.retired_at.windows >= 2 &&
        index.passes().singles - g.retired_at.singles >= 2)
      g.is = generation::state::free;
}

void duplicate_table_t::clear() {
  for (generation& g : gens_) g = generation{};
  first_ = count_ = 0;
  held_ = 0;
  open_ = -1;
}

duplicate_entry* olsr_check_duplicate_table(node& n, const tc_message& tc) {
  auto& found = n.duplicate_index.found;
  found.reset();
  if (auto f = n.duplicate_index.find(tc.tc_originator, tc.tc_seq)) found.emplace(*f);
  if (!found) return nullptr;
  if (n.debug_level)
    n.out.printf(
        "THIS TC MESSAGE IS IN THE DUPLICATE TABLE YET seq_nu of this message is %d  and in the TC Table "
        "is %d\n",
        tc.tc_seq, found->seq_nu);
  return &*found;
}

duplicate_entry* olsr_insert_duplicate_table(node& n, const tc_message& tc) {
  duplicate_table_t& t = n.duplicate_table;
  if (at_cap(n, cap_kind::duplicates, t.size()) ||
      at_share(n, cap_kind::duplicates, share_kind::duplicates, tc.tc_lasthop))
    return nullptr;
  const uint8_t gen = t.current(n);
  // 0.0.0.0 marks a free slot and is no node's address.
  if (gen == FREE || tc.tc_originator == 0) {
    ++n.drops.at_cap;
    return nullptr;
  }
  auto& found = n.duplicate_index.found;
  found.reset();
  try {
    const size_t room = t.make_room(gen, tc.tc_lasthop);
    found.emplace(n.duplicate_index.add(tc.tc_originator, tc.tc_seq, gen));
    t.count(n, gen, room);
  } catch (const std::bad_alloc&) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  return &*found;
}

void olsr_timeout_duplicate_table(node& n) { n.duplicate_table.age(n); }

void olsr_free_duplicate_table(node& n) {
  n.duplicate_index.clear();
  n.duplicate_table.clear();
  n.shares.remove_all(share_kind::duplicates);
}

}  // namespace kelp
