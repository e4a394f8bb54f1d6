// The topology table: last hops (TC originators) and the destinations they
// advertise. A destination lives as long as one last hop lists it; deleting
// a last hop releases the destinations it was the only one to list.
#include "routing/topology_table.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "daemon/node.hpp"

namespace kelp {

// --- the store ---------------------------------------------------------

// An index slot holds its number + 1 in the low bits (enough for the
// index's size, which is more than numbers ever held) and bits of the
// address's hash above them: a probe reads a record only when those match.
// The index is sized to fit rather than to a power of two: an address's
// home is its hash scaled to the size. A slot takes 2 bytes up to 65535
// slots, 4 beyond. 0 is a free slot.
namespace {

uint32_t home_of(uint32_t h, size_t size) {
  return static_cast<uint32_t>((uint64_t{h} * size) >> 32);
}

// The low bits that hold a number + 1 in an index of this size: numbers
// fill at most three quarters of it, so a number + 1 is below the size.
uint32_t number_mask(size_t size) {
  return static_cast<uint32_t>((uint64_t{1} << std::bit_width(size - 1)) - 1);
}

}  // namespace

template <class S>
uint32_t topology_id_table::find_in(const std::vector<S>& index, uint32_t address) const {
  const uint32_t size = static_cast<uint32_t>(index.size());
  if (size == 0) return none;
  const uint32_t m = index_mask_;
  const uint32_t h = static_cast<uint32_t>(index_mix(address));
  const uint32_t tag = static_cast<S>(h & ~m);
  for (uint32_t i = home_of(h, size);;) {
    const uint32_t s = index[i];
    if (s == 0) return none;
    if ((s & ~m) == tag) {
      const uint32_t id = (s & m) - 1;
      if (at(id).address == address) return id;
    }
    if (++i == size) i = 0;
  }
}

uint32_t topology_id_table::find_id(uint32_t address) const {
  return index_wide_ ? find_in(wide_index_, address) : find_in(narrow_index_, address);
}

template <class S>
void topology_id_table::index_put(std::vector<S>& index, uint32_t address, uint32_t id) {
  const size_t size = index.size();
  const uint32_t m = number_mask(size);
  const uint32_t h = static_cast<uint32_t>(index_mix(address));
  size_t i = home_of(h, size);
  while (index[i] != 0)
    if (++i == size) i = 0;
  index[i] = static_cast<S>((h & ~m) | (id + 1));
}

template <class From, class To>
void topology_id_table::rehash(const std::vector<From>& from, std::vector<To>& to) {
  const uint32_t old_m = from.empty() ? 0 : number_mask(from.size());
  for (uint32_t s : from) {
    if (s == 0) continue;
    const uint32_t id = (s & old_m) - 1;
    index_put(to, at(id).address, id);
  }
}

void topology_id_table::index_grow() {
  // The index is at most three quarters full, and the steps of growth are
  // what it holds beyond that: a quarter more once it is large enough to
  // matter, twice as large before (fewer copies of a small index).
  const size_t size = index_size() < 1024 ? std::max<size_t>(16, index_size() * 2) : index_size() + index_size() / 4;
  if (size <= UINT16_MAX) {
    std::vector<uint16_t> bigger(size, 0);
    rehash(narrow_index_, bigger);
    narrow_index_.swap(bigger);
  } else {
    std::vector<uint32_t> bigger(size, 0);
    if (index_wide_) {
      rehash(wide_index_, bigger);
    } else {
      rehash(narrow_index_, bigger);
      std::vector<uint16_t>().swap(narrow_index_);
    }
    wide_index_.swap(bigger);
    index_wide_ = true;
  }
  index_mask_ = number_mask(size);
}

void topology_id_table::index_add(uint32_t address, uint32_t id) {
  if (index_wide_)
    index_put(wide_index_, address, id);
  else
    index_put(narrow_index_, address, id);
  ++index_used_;
}

template <class S>
void topology_id_table::index_take(std::vector<S>& index, uint32_t address, uint32_t id) {
  const size_t size = index.size();
  const uint32_t m = index_mask_;
  size_t i = home_of(static_cast<uint32_t>(index_mix(address)), size);
  while ((index[i] & m) != id + 1)
    if (++i == size) i = 0;
  const size_t freed = shift_into_gap(
      size, i, [&](size_t j) { return index[j] != 0; },
      [&](size_t j) {
        return home_of(static_cast<uint32_t>(index_mix(at((index[j] & m) - 1).address)), size);
      },
      [&](size_t to, size_t from) { index[to] = index[from]; });
  index[freed] = 0;
}

void topology_id_table::index_remove(uint32_t address, uint32_t id) {
  if (index_wide_)
    index_take(wide_index_, address, id);
  else
    index_take(narrow_index_, address, id);
  --index_used_;
}

topology_entry* topology_id_table::acquire(uint32_t address, uint32_t& id) {
  // Everything that may allocate comes first: out of memory nothing is
  // half made.
  try {
    // At most three quarters full.
    if ((index_used_ + 1) * 4 > index_size() * 3) index_grow();
    if (free_head_ == none && (made_ >> CHUNK_BITS) >= chunks_.size()) {
      chunks_.reserve(chunks_.size() + GROUP);
      groups_.reserve(groups_.size() + 1);
      groups_.push_back(std::make_unique<topology_entry[]>(CHUNK * GROUP));
      for (uint32_t c = 0; c < GROUP; ++c) chunks_.push_back(groups_.back().get() + c * CHUNK);
    }
    if (free_head_ == none && made_ > UINT16_MAX && !wide_ && !widen_links()) return nullptr;
    if (free_head_ == none) stamps.push_back(0);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (free_head_ != none) {
    id = free_head_;
    free_head_ = at(id).expiry_us;
    --free_count_;
  } else {
    id = made_++;
  }
  topology_entry& e = at(id);
  e = topology_entry{};
  e.address = address;
  index_add(address, id);
  return &e;
}

void topology_id_table::release_if_unused(topology_entry& e) {
  if (e.roles) return;
  const uint32_t id = id_of(e);
  index_remove(e.address, id);
  e = topology_entry{};
  e.expiry_us = free_head_;
  free_head_ = id;
  ++free_count_;
}

void topology_id_table::clear() {
  std::vector<topology_entry*>().swap(chunks_);
  std::vector<std::unique_ptr<topology_entry[]>>().swap(groups_);
  std::vector<uint8_t>().swap(stamps);
  std::vector<uint16_t>().swap(narrow_index_);
  std::vector<uint32_t>().swap(wide_index_);
  index_wide_ = false;
  index_mask_ = 0;
  narrow_words_.reset();
  wide_words_.reset();
  wide_ = false;
  free_words_ = 0;
  std::vector<uint32_t>().swap(scratch);
  std::vector<held_via>().swap(vias_);
  std::vector<uint16_t>().swap(free_vias_);
  std::unordered_map<uint32_t, uint16_t>().swap(via_numbers_);
  made_ = 0;
  free_head_ = none;
  free_count_ = 0;
  last_hops_ = 0;
  dests_ = 0;
  index_used_ = 0;
  order_ = 0;
  stamp_ = 0;
  next_due_us_ = INT64_MAX;
}

uint8_t topology_id_table::next_stamp() {
  if (++stamp_ == 0) {
    std::fill(stamps.begin(), stamps.end(), 0);
    stamp_ = 1;
  }
  return stamp_;
}

void topology_id_table::set_role(topology_entry& e, uint8_t role) {
  if (e.roles & role) return;
  e.roles |= role;
  ++(role == topology_entry::last_hop_role ? last_hops_ : dests_);
}

void topology_id_table::clear_role(topology_entry& e, uint8_t role) {
  if (!(e.roles & role)) return;
  e.roles &= static_cast<uint8_t>(~role);
  --(role == topology_entry::last_hop_role ? last_hops_ : dests_);
}

// --- the neighbors entries came through --------------------------------

// A node has few neighbors and every entry names one: a number of 16 bits
// in the record, and the address here.
uint16_t topology_id_table::hold_via(uint32_t neighbor) {
  if (auto it = via_numbers_.find(neighbor); it != via_numbers_.end()) {
    ++vias_[it->second].refs;
    return it->second;
  }
  if (free_vias_.empty() && vias_.size() >= NO_VIA) return NO_VIA;
  try {
    // Room first, so that the release never allocates.
    if (free_vias_.empty()) {
      vias_.reserve(vias_.size() + 1);
      free_vias_.reserve(vias_.size() + 1);
    }
    const uint16_t number = free_vias_.empty() ? static_cast<uint16_t>(vias_.size()) : free_vias_.back();
    via_numbers_.emplace(neighbor, number);
    if (free_vias_.empty())
      vias_.emplace_back();
    else
      free_vias_.pop_back();
    vias_[number] = {neighbor, 1};
    return number;
  } catch (const std::bad_alloc&) {
    return NO_VIA;
  }
}

void topology_id_table::release_via(uint16_t number) {
  held_via& v = vias_[number];
  if (--v.refs) return;
  via_numbers_.erase(v.address);
  v.address = 0;
  free_vias_.push_back(number);
}

void topology_id_table::set_dest_via(topology_entry& d, const topology_entry& t) {
  ++vias_[t.via_number].refs;
  drop_dest_via(d);
  d.dest_via_number = t.via_number;
}

void topology_id_table::drop_dest_via(topology_entry& d) {
  if (d.dest_via_number == NO_VIA) return;
  release_via(d.dest_via_number);
  d.dest_via_number = NO_VIA;
}

// --- the link block ----------------------------------------------------

// Lists grow only at the end of the block, each in a run of its exact
// length: a list that gains a link elsewhere moves there first, and what it
// leaves is free until the block is packed.
template <class W>
bool topology_id_table::room_for_links(page_array<W>& words, size_t more) {
  const size_t end = words.size() + more;
  if (end >= MOST_LINK_WORDS) return false;
  if (end > words.capacity()) {
    // A little more, not twice: the block is much of what a node keeps.
    try {
      words.reserve(std::min(MOST_LINK_WORDS, std::max<size_t>({64, end, words.size() + words.size() / LINK_ROOM})));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return true;
}

template <class W>
bool topology_id_table::compact_links_in(page_array<W>& words) {
  // Every list moves to a new block in number order; what the free runs
  // held is given back. The room left is what the lists to come may free
  // before the next packing.
  const size_t used = words.size() - free_words_;
  page_array<W> packed;
  try {
    packed.reserve(used + used / LINK_ROOM + 64);
    packed.resize(used);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint32_t at_now = 0;
  for (uint32_t id = 0; id < made_; ++id) {
    topology_entry& e = at(id);
    if (!e.is_last_hop()) continue;
    // The lists hold `used` words, which the count of free ones says; a
    // count gone wrong must not write beyond the block.
    if (at_now + e.link_count > packed.size()) packed.resize(at_now + e.link_count);
    std::copy_n(words.data() + e.link_at, e.link_count, packed.data() + at_now);
    e.link_at = at_now;
    at_now += e.link_count;
  }
  packed.resize(at_now);
  words.swap(packed);
  free_words_ = 0;
  return true;
}

bool topology_id_table::compact_links(bool always) {
  const size_t used = link_block_words() - free_words_;
  if (!always && free_words_ <= used / LINK_ROOM + 64) return false;
  return wide_ ? compact_links_in(wide_words_) : compact_links_in(narrow_words_);
}

// Numbers beyond 16 bits: the block is copied to words of 32.
bool topology_id_table::widen_links() {
  try {
    page_array<uint32_t> wide;
    wide.reserve(narrow_words_.capacity());
    wide.resize(narrow_words_.size());
    std::copy(narrow_words_.begin(), narrow_words_.end(), wide.begin());
    wide_words_.swap(wide);
  } catch (const std::bad_alloc&) {
    return false;
  }
  narrow_words_.reset();
  wide_ = true;
  return true;
}

void topology_id_table::free_links(topology_entry& e) {
  free_words_ += e.link_count;
  e.link_at = 0;
  e.link_count = 0;
}

bool topology_id_table::fresh_links(topology_entry& e, size_t room) {
  if (!(wide_ ? room_for_links(wide_words_, room) : room_for_links(narrow_words_, room))) return false;
  e.link_at = static_cast<uint32_t>(link_block_words());
  e.link_count = 0;
  return true;
}

template <class W>
bool topology_id_table::push_link_in(page_array<W>& words, topology_entry& e, uint32_t id) {
  if (e.link_count >= MOST_LINKS) return false;
  const bool at_end = size_t{e.link_at} + e.link_count == words.size();
  if (at_end && words.size() < words.capacity() && words.size() + 1 < MOST_LINK_WORDS) {  // most pushes: the list is being made
    words.push_back(static_cast<W>(id));
    ++e.link_count;
    return true;
  }
  if (!at_end) {
    if (!room_for_links(words, e.link_count + 1u)) return false;
    const uint32_t to = static_cast<uint32_t>(words.size());
    words.append_own(e.link_at, e.link_count);
    free_words_ += e.link_count;
    e.link_at = to;
  } else if (!room_for_links(words, 1)) {
    return false;
  }
  words.push_back(static_cast<W>(id));
  ++e.link_count;
  return true;
}

template <class W>
void topology_id_table::free_run_in(page_array<W>& words, topology_entry& e, uint32_t at, uint32_t count) {
  if (e.link_count > count || size_t{e.link_at} + e.link_count != words.size()) {
    free_words_ += count;
    return;
  }
  std::copy_n(words.data() + e.link_at, e.link_count, words.data() + at);
  words.resize(e.link_at);
  free_words_ += count - e.link_count;
  e.link_at = at;
}

void topology_id_table::free_run(topology_entry& e, uint32_t at, uint32_t count) {
  if (wide_)
    free_run_in(wide_words_, e, at, count);
  else
    free_run_in(narrow_words_, e, at, count);
}

bool topology_id_table::push_link(topology_entry& e, uint32_t id) {
  return wide_ ? push_link_in(wide_words_, e, id) : push_link_in(narrow_words_, e, id);
}

// --- expiry ------------------------------------------------------------

namespace {

int64_t microseconds(const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; }

}  // namespace

timeval topology_id_table::expiry(const topology_entry& e) const {
  const int64_t us = base_us_ + e.expiry_us;
  // Floor division: the seconds of a time before 0 are negative and its
  // microseconds are not.
  int64_t sec = us / 1000000;
  int64_t usec = us % 1000000;
  if (usec < 0) {
    usec += 1000000;
    --sec;
  }
  return {static_cast<int32_t>(sec), static_cast<int32_t>(usec)};
}

// The base follows the earliest expiry. What lies more than 32 bits before
// the new one expired long before the clock's present: it is moved up to a
// time that is past all the same (the hold time is seconds). What lies
// more than 32 bits after it (the clock went back by more than an hour) is
// moved down to the latest time held.
void topology_id_table::rebase(int64_t expiry) {
  int64_t earliest = expiry;
  for (uint32_t id = 0; id < made_; ++id)
    if (at(id).is_last_hop()) earliest = std::min(earliest, base_us_ + at(id).expiry_us);
  const int64_t base = std::max(earliest, expiry - int64_t{UINT32_MAX});
  for (uint32_t id = 0; id < made_; ++id) {
    topology_entry& e = at(id);
    if (!e.is_last_hop()) continue;
    const int64_t us = base_us_ + e.expiry_us;
    e.expiry_us = us < base ? 0 : static_cast<uint32_t>(std::min<int64_t>(us - base, UINT32_MAX));
  }
  base_us_ = base;
}

void topology_id_table::set_expiry(topology_entry& e, const timeval& expiry) {
  const int64_t us = microseconds(expiry);
  if (last_hops_ <= 1 && e.is_last_hop()) base_us_ = us;  // the only one: the base is free to move
  if (us < base_us_ || us - base_us_ > UINT32_MAX) rebase(us);
  e.expiry_us = static_cast<uint32_t>(us - base_us_);
  next_due_us_ = std::min(next_due_us_, base_us_ + e.expiry_us);
}

void topology_id_table::expired(const timeval& now, std::vector<uint32_t>& out) {
  out.clear();
  const int64_t now_us = microseconds(now);
  if (now_us <= next_due_us_) return;
  // Every last hop is looked at, in number order: the clock has passed
  // the earliest expiry known.
  int64_t due = INT64_MAX;
  for (uint32_t id = 0; id < made_; ++id) {
    const topology_entry& e = at(id);
    if (!e.is_last_hop()) continue;
    const int64_t us = base_us_ + e.expiry_us;
    if (us < now_us)
      out.push_back(id);
    else
      due = std::min(due, us);
  }
  next_due_us_ = due;
  sort_walk_order(out);
}

// --- walk order --------------------------------------------------------

void topology_id_table::sort_walk_order(std::vector<uint32_t>& ids) const {
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    const topology_entry& x = at(a);
    const topology_entry& y = at(b);
    const uint32_t bx = address_hash(x.address) & HASHMASK;
    const uint32_t by = address_hash(y.address) & HASHMASK;
    return bx != by ? bx < by : x.order() > y.order();
  });
}

void topology_id_table::walk_order(std::vector<uint32_t>& out) const {
  out.clear();
  for (uint32_t id = 0; id < made_; ++id)
    if (at(id).is_last_hop()) out.push_back(id);
  sort_walk_order(out);
}

void topology_id_table::stamp_order(topology_entry& e) {
  constexpr uint32_t most = (1u << topology_entry::order_bits) - 1;
  if (order_ == most) {
    // Numbered again from the walk, which stays as it was.
    std::vector<uint32_t> ids;
    walk_order(ids);
    uint32_t next = static_cast<uint32_t>(ids.size());
    for (uint32_t id : ids) at(id).set_order(next--);
    order_ = static_cast<uint32_t>(ids.size());
  }
  e.set_order(++order_);
}

// --- the tables --------------------------------------------------------

top_last* olsr_lookup_last_topology_table(const node& n, uint32_t address) {
  return n.top_last_table.lookup(address);
}

dest_topo* olsr_lookup_dest_topology_table(node& n, uint32_t address) {
  if (n.debug_level) n.out.printf("olsr_lookup_dest_topology_table\n");
  return n.dest_topo_table.lookup(address);
}

dest_topo* olsr_in_list_dest_topo(node& n, top_last* t, uint32_t address) {
  if (n.debug_level) n.out.printf("olsr_in_list_dest_topo\n");
  dest_topo* d = n.dest_topo_table.lookup(address);
  if (!d) return nullptr;
  const uint32_t d_id = n.topology_ids.id_of(*d);
  for (uint32_t id : n.topology_ids.links(*t))
    if (id == d_id) return d;
  return nullptr;
}

top_last* olsr_insert_last_topology_table(node& n, const tc_message& tc) {
  if (at_cap(n, cap_kind::last_hops, n.top_last_table.size()) ||
      at_share(n, cap_kind::last_hops, share_kind::last_hops, tc.tc_lasthop))
    return nullptr;
  topology_id_table& ids = n.topology_ids;
  if (ids.last_hops() >= topology_id_table::MOST_LAST_HOPS) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  const uint16_t via = ids.hold_via(tc.tc_lasthop);
  topology_entry* t = via == topology_id_table::NO_VIA ? nullptr : ids.find(tc.tc_originator);
  uint32_t id = 0;
  if (!t && (via == topology_id_table::NO_VIA || !(t = ids.acquire(tc.tc_originator, id)))) {
    if (via != topology_id_table::NO_VIA) ids.release_via(via);
    ++n.drops.out_of_memory;
    return nullptr;
  }
  ids.set_role(*t, topology_entry::last_hop_role);
  t->via_number = via;
  t->mssn = tc.tc_mssn;
  ids.set_expiry(*t, time_add(n.now, n.topology_hold_time));
  ids.stamp_order(*t);
  n.shares.add(tc.tc_lasthop, share_kind::last_hops);
  return t;
}

namespace {

// The destination part of address, on the record found for it (or null,
// and then id is the fresh record's number).
dest_topo* insert_dest(node& n, uint32_t address, topology_entry* found, uint32_t& id) {
  topology_id_table& ids = n.topology_ids;
  if (!found && !(found = ids.acquire(address, id))) {
    ++n.drops.out_of_memory;
    return nullptr;
  }
  ids.set_role(*found, topology_entry::dest_role);
  return found;
}

}  // namespace

dest_topo* olsr_insert_dest_topology_table(node& n, uint32_t address) {
  uint32_t id = 0;
  return insert_dest(n, address, n.topology_ids.find(address), id);
}

namespace {

// A destination no last hop lists any more.
void release_destination(node& n, dest_topo* d) {
  n.shares.remove(n.topology_ids.dest_via(*d), share_kind::destinations);
  n.topology_ids.clear_role(*d, topology_entry::dest_role);
  n.topology_ids.drop_dest_via(*d);
  n.topology_ids.release_if_unused(*d);
}

// Links t and d (number d_id) both ways; false, with nothing changed, out
// of memory.
bool link_last_and_dest(node& n, top_last* t, dest_topo* d, uint32_t d_id) {
  if (d->listed_by >= topology_id_table::MOST_LISTED || !n.topology_ids.push_link(*t, d_id)) {
    ++n.drops.out_of_memory;
    return false;
  }
  ++d->listed_by;
  ++n.topology_link_count;
  n.shares.add(n.topology_ids.via(*t), share_kind::topology_links);
  return true;
}

// Takes the links of t in the run at `at` away, with the counts that go
// with them. Destinations left without a last hop are released, or with
// keep left in the table without one (and without their share), for a
// replacement to take back.
size_t unlink_all(node& n, top_last* t, bool keep, uint32_t at, uint32_t count) {
  topology_id_table& ids = n.topology_ids;
  size_t orphans = 0;
  for (uint32_t j = count; j-- > 0;) {
    dest_topo& d = ids.at(ids.link_word(at + j));
    if (--d.listed_by) continue;
    if (!keep) {
      release_destination(n, &d);
      continue;
    }
    n.shares.remove(ids.dest_via(d), share_kind::destinations);
    ++orphans;
  }
  n.topology_link_count -= std::min<size_t>(n.topology_link_count, count);
  n.shares.remove(ids.via(*t), share_kind::topology_links, count);
  return orphans;
}

// Room for a TC's list: its length, within the cap of one list.
size_t tc_length(const node& n, const tc_message& tc) {
  const size_t length = static_cast<size_t>(std::distance(tc.tc_mprsaddr.begin(), tc.tc_mprsaddr.end()));
  return std::min(length, n.limits.caps.destinations_per_last_hop);
}

// True when t's links are the TC's addresses in the TC's order, each still
// one that may be state: the update would then change nothing. Most TCs
// repeat the last one, and this spares their lookups by address.
bool lists_just_these(node& n, const top_last& t, const tc_message& tc) {
  const topology_id_table& ids = n.topology_ids;
  return ids.with_link_words([&](const auto* words) {
    const auto* links = words + t.link_at;
    for (uint32_t j = 0; j < t.link_count; ++j) __builtin_prefetch(&ids.at(links[j]));
    uint32_t i = 0;
    for (const mprs_entry& m : tc.tc_mprsaddr) {
      if (i == t.link_count || ids.address(links[i]) != m.address) return false;
      if (m.address != n.main_address && !address_can_be_state(n, m.address)) return false;
      ++i;
    }
    return i == t.link_count;
  });
}

// A run of links whose records a TC most likely names again: the last
// hop's own list, or the list a replacement is taking the place of. Short
// runs are searched before the index: their records are read anyway, and
// fetched together.
struct near_links {
  const top_last* own = nullptr;  // its list as it grows, or else:
  uint32_t at = 0;
  uint32_t count = 0;
};
constexpr uint32_t NEAR_SEARCHED = 16;

// The number of address's record, or none.
uint32_t find_near(const topology_id_table& ids, const near_links& near, uint32_t address) {
  const uint32_t at = near.own ? near.own->link_at : near.at;
  const uint32_t count = near.own ? near.own->link_count : near.count;
  if (count <= NEAR_SEARCHED) {
    const uint32_t hit = ids.with_link_words([&](const auto* words) {
      const auto* run = words + at;
      for (uint32_t j = 0; j < count; ++j)
        if (ids.address(run[j]) == address) return uint32_t{run[j]};
      return topology_id_table::none;
    });
    if (hit != topology_id_table::none) return hit;
  }
  return ids.find_id(address);
}

// The update proper. Orphans counts the destinations that a replacement
// left in the table without a last hop: to the caps they are not there,
// and taking one back is the creation of a destination.
void update_links(node& n, top_last* t, const tc_message& tc, size_t& orphans, near_links near) {
  topology_id_table& ids = n.topology_ids;
  ids.set_expiry(*t, time_add(n.now, n.topology_hold_time));
  if (n.debug_level) {
    n.out.printf("UPDATING THIS TOP_LAST!!!!!!!!! timeout is %d and now is %d \n", ids.expiry(*t).tv_sec,
                 n.now.tv_sec);
    if (tc.tc_mprsaddr.empty()) {
      n.out.printf("DEBUG:il messagio non ha mpr!!!\n");
    } else {
      n.out.printf("The list of MPRs is:\n");
      for (const mprs_entry& m : tc.tc_mprsaddr) n.out.printf("This mpr is %s\n", address_text(m.address).s);
    }
  }
  if (!n.debug_level && n.out.is_null() && lists_just_these(n, *t, tc)) return;
  n.out.printf("aggiorno top_last\n");
  // A new list gets its room at once rather than run by run.
  if (t->link_count == 0) ids.fresh_links(*t, tc_length(n, tc));
  // What t lists carries this mark: membership costs no search.
  const uint8_t mark = ids.next_stamp();
  ids.with_link_words([&](const auto* words) {
    for (uint32_t j = 0; j < t->link_count; ++j) ids.stamps[words[t->link_at + j]] = mark;
  });
  if (!near.own && near.count <= NEAR_SEARCHED)
    for (uint32_t j = 0; j < near.count; ++j) __builtin_prefetch(&ids.at(ids.link_word(near.at + j)));
  for (const mprs_entry& m : tc.tc_mprsaddr) {
    if (!n.out.is_null()) n.out.printf("mpr: %s\n", address_text(m.address).s);
    // The node's own address stays: a neighbor that chose this node as MPR
    // advertises it, and kernel route installation leaves it out.
    if (m.address != n.main_address && !address_can_be_state(n, m.address)) {
      ++n.drops.bad_address;
      continue;
    }
    if (n.debug_level) n.out.printf("olsr_in_list_dest_topo\n");
    uint32_t id = find_near(ids, near, m.address);
    topology_entry* found = id == topology_id_table::none ? nullptr : &ids.at(id);
    dest_topo* d = found && found->is_dest() ? found : nullptr;
    if (!d || ids.stamps[id] != mark) {
      if (at_cap(n, cap_kind::destinations_per_last_hop, t->link_count) ||
          at_cap(n, cap_kind::topology_links, n.topology_link_count) ||
          at_share(n, cap_kind::topology_links, share_kind::topology_links, ids.via(*t)))
        continue;
      n.out.printf("NON ho trovato dest_topo\n");
      if (n.debug_level) {
        n.out.printf("Ce DEST n'est pas dans la liste liee a ce LAST\n");
        n.out.printf("olsr_lookup_dest_topology_table\n");
      }
      const bool orphan = d && d->listed() == 0;
      if (!d || orphan) {
        if (at_cap(n, cap_kind::destinations, n.dest_topo_table.size() - orphans) ||
            at_share(n, cap_kind::destinations, share_kind::destinations, ids.via(*t)))
          continue;
        if (orphan)
          --orphans;
        else if (!(d = insert_dest(n, m.address, found, id)))
          continue;
        ids.set_dest_via(*d, *t);
        n.shares.add(ids.via(*t), share_kind::destinations);
      }
      if (!link_last_and_dest(n, t, d, id)) {
        if (d->listed() == 0) release_destination(n, d);
        continue;
      }
      ids.stamps[id] = mark;
      n.topology_changed = true;
    }
    n.out.printf("fatto\n");
  }
}

}  // namespace

void olsr_update_last_topology_table(node& n, top_last* t, const tc_message& tc) {
  // Lists that move or go leave free runs behind: a flood of TCs between
  // two ticks is packed as it comes.
  n.topology_ids.compact_links();
  size_t orphans = 0;
  update_links(n, t, tc, orphans, near_links{t});
}

top_last* olsr_replace_last_topology_table(node& n, top_last* t, const tc_message& tc) {
  topology_id_table& ids = n.topology_ids;
  // Refused as the insertion after a deletion would be: the old entry no
  // longer counts, and the new sender's share decides.
  const uint32_t old_via = ids.via(*t);
  n.shares.remove(old_via, share_kind::last_hops);
  if (at_cap(n, cap_kind::last_hops, n.top_last_table.size() - 1) ||
      at_share(n, cap_kind::last_hops, share_kind::last_hops, tc.tc_lasthop)) {
    n.shares.add(old_via, share_kind::last_hops);
    olsr_delete_last_topology_table(n, t);
    return nullptr;
  }
  // The old list stays in its run while the new one is made in another:
  // what the new TC no longer names is found there at the end.
  ids.compact_links();
  const uint32_t old_at = t->link_at;
  const uint32_t old_count = t->link_count;
  const uint16_t via = ids.hold_via(tc.tc_lasthop);
  if (via == topology_id_table::NO_VIA || !ids.fresh_links(*t, tc_length(n, tc))) {
    // Without room for the list, the plain way: delete and insert afresh.
    if (via != topology_id_table::NO_VIA) ids.release_via(via);
    ++n.drops.out_of_memory;
    n.shares.add(old_via, share_kind::last_hops);
    olsr_delete_last_topology_table(n, t);
    if (!(t = olsr_insert_last_topology_table(n, tc))) return nullptr;
    olsr_update_last_topology_table(n, t, tc);
    return t;
  }
  size_t orphans = unlink_all(n, t, true, old_at, old_count);
  ids.release_via(t->via_number);
  t->via_number = via;
  t->mssn = tc.tc_mssn;
  ids.set_expiry(*t, time_add(n.now, n.topology_hold_time));
  n.shares.add(tc.tc_lasthop, share_kind::last_hops);
  // A fresh entry would be the first of its bucket.
  ids.stamp_order(*t);
  update_links(n, t, tc, orphans, near_links{nullptr, old_at, old_count});
  // What the new TC no longer names and no other last hop lists.
  for (uint32_t i = 0; i < old_count; ++i)
    if (dest_topo* d = ids.dest(ids.link_word(old_at + i)); d && d->listed() == 0) {
      n.shares.add(ids.dest_via(*d), share_kind::destinations);  // released with the share it was counted in
      release_destination(n, d);
    }
  ids.free_run(*t, old_at, old_count);
  return t;
}

void olsr_delete_last_topology_table(node& n, top_last* t) {
  topology_id_table& ids = n.topology_ids;
  unlink_all(n, t, false, t->link_at, t->link_count);
  n.shares.remove(ids.via(*t), share_kind::last_hops);
  ids.free_links(*t);
  ids.clear_role(*t, topology_entry::last_hop_role);
  ids.release_via(t->via_number);
  t->via_number = 0;
  t->expiry_us = 0;
  t->set_order(0);
  t->mssn = 0;
  ids.release_if_unused(*t);
}

void olsr_free_topology_table(node& n) {
  n.topology_ids.clear();
  n.topology_link_count = 0;
  for (share_kind k : {share_kind::last_hops, share_kind::destinations, share_kind::topology_links})
    n.shares.remove_all(k);
}

void olsr_timeout_topology_table(node& n) {
  topology_id_table& ids = n.topology_ids;
  // They go in the order of the walk of the last hops.
  std::vector<uint32_t> expired;
  expired.swap(ids.scratch);
  ids.expired(n.now, expired);
  for (uint32_t id : expired) {
    top_last* t = ids.last_hop(id);
    if (!t) continue;
    if (n.debug_level)
      n.out.printf("TIMEOUT POUR CE TOP_LAST!!!!!!!!! le timeout est %d  %d et le now is %d %d \n",
                   ids.expiry(*t).tv_sec, ids.expiry(*t).tv_usec, n.now.tv_sec, n.now.tv_usec);
    olsr_delete_last_topology_table(n, t);
    n.topology_changed = true;
  }
  expired.clear();
  ids.scratch.swap(expired);
  // Runs freed by lists that moved or went are packed once they hold a
  // thirty-second as much as the lists.
  ids.compact_links();
}

void olsr_print_topology_table(node& n) {
  // Printed on every TC from a new originator: the walk alone would cost
  // more than the TC where nobody reads the stream.
  if (n.out.is_null()) return;
  topology_id_table& ids = n.topology_ids;
  std::vector<uint32_t> walk;
  walk.swap(ids.scratch);
  ids.walk_order(walk);
  n.out.printf("TOPOLOGY TABLE\n");
  for (uint32_t id : walk) {
    const top_last& t = ids.at(id);
    n.out.printf("ADDRESS        \n");
    n.out.printf("%s \n", address_text(t.address).s);
    n.out.printf("LAST HOP OF\n");
    for (uint32_t d : ids.links(t)) n.out.printf("%s \n", address_text(ids.address(d)).s);
  }
  walk.clear();
  ids.scratch.swap(walk);
}

}  // namespace kelp
