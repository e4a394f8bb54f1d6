#include "platform/sim_routes.hpp"

#include <algorithm>
#include <stdexcept>

namespace kelp {

void sim_route_table::clear() {
  blocks_.clear();
  first_.clear();
  wide_.clear();
  free_wide_.clear();
  gws_.clear();
  gw_uses_.clear();
  size_ = 0;
}

uint32_t sim_route_table::mask_of(const entry& e) const {
  return is_wide(e) ? wide_[wide_at(e)].mask : ~0u;
}

sim_route_table::entry sim_route_table::make(const key_type& key, const sim_route& r) {
  const uint32_t dev = device_of(r.dev);
  if (key.second == ~0u && r.metric >= 0 && r.metric <= UINT8_MAX && dev == device_ &&
      static_cast<uint16_t>(key.first) == base_) {
    const int gw = gateway_of(r.gw);
    if (gw >= 0)
      return {static_cast<uint16_t>(key.first >> 16), static_cast<uint8_t>(r.metric), static_cast<uint8_t>(gw)};
  }
  size_t at = wide_.size();
  if (!free_wide_.empty()) {
    at = free_wide_.back();
    free_wide_.pop_back();
    wide_[at] = {key.first, key.second, r.metric, dev, r.gw};
  } else {
    if (at >= WIDE_ROUTES) throw std::length_error("sim_route_table");
    wide_.push_back({key.first, key.second, r.metric, dev, r.gw});
  }
  return {static_cast<uint16_t>(at >> 8), static_cast<uint8_t>(at & 0xff), WIDE_GATEWAY};
}

// A block grows by a quarter up to BLOCK entries and no further, so that it
// takes little more than it holds (blocks split in halves are the most).
void sim_route_table::make_room(std::vector<entry>& block) {
  if (block.size() == block.capacity()) block.reserve(std::min(BLOCK, block.size() + block.size() / 8 + 4));
}

void sim_route_table::release(const entry& e) {
  if (is_wide(e))
    free_wide_.push_back(static_cast<uint32_t>(wide_at(e)));
  else
    --gw_uses_[e.gw];
}

// A node's routes go through its few neighbors: a short list scanned in
// place beats any index, and a route past COMPACT_GATEWAYS of them is wide.
int sim_route_table::gateway_of(uint32_t gw) {
  size_t free = gws_.size();
  for (size_t i = 0; i < gws_.size(); ++i) {
    if (gw_uses_[i] == 0) {
      if (free == gws_.size()) free = i;
    } else if (gws_[i] == gw) {
      ++gw_uses_[i];
      return static_cast<int>(i);
    }
  }
  if (free == gws_.size()) {
    if (gws_.size() >= COMPACT_GATEWAYS) return -1;
    gws_.push_back(gw);
    gw_uses_.push_back(0);
  }
  gws_[free] = gw;
  gw_uses_[free] = 1;
  return static_cast<int>(free);
}

// Finds the last block whose first key is not above key; a key below them all belongs to block 0.
// With first keys 10, 50 and 90, key 60 gives block 1 and key 5 gives block 0. An empty table also
// gives 0, so callers check for that first.
size_t sim_route_table::block_for(uint64_t key) const {
  auto it = std::upper_bound(first_.begin(), first_.end(), key);
  return it == first_.begin() ? 0 : static_cast<size_t>(it - first_.begin()) - 1;
}

size_t sim_route_table::position(const std::vector<entry>& b, uint64_t key) const {
  // The destination decides but between routes to one destination: the
  // mask is read only then.
  auto it = std::lower_bound(b.begin(), b.end(), key, [this](const entry& e, uint64_t k) {
    const uint32_t dst = static_cast<uint32_t>(k >> 32);
    // The upper half alone decides between most: it is a compact entry's own.
    if (const auto high = static_cast<uint16_t>(dst >> 16); !is_wide(e) && e.dst_high != high)
      return e.dst_high < high;
    const uint32_t at = dst_of(e);
    return at != dst ? at < dst : mask_of(e) < static_cast<uint32_t>(k);
  });
  return static_cast<size_t>(it - b.begin());
}

uint32_t sim_route_table::device_of(const std::string& name) {
  for (size_t i = 0; i < devs_.size(); ++i)
    if (devs_[i] == name) return static_cast<uint32_t>(i);
  devs_.push_back(name);
  return static_cast<uint32_t>(devs_.size() - 1);
}

sim_route_table::value_type sim_route_table::value_at(size_t block, size_t at) const {
  const entry& e = blocks_[block][at];
  const uint32_t dst = dst_of(e);
  if (!is_wide(e))
    return {{dst, ~0u}, {gws_[e.gw], e.metric, devs_[device_]}};
  const wide_entry& w = wide_[wide_at(e)];
  return {{dst, w.mask}, {w.gw, w.metric, devs_[w.dev]}};
}

sim_route_table::const_iterator sim_route_table::find(const key_type& key) const {
  if (blocks_.empty()) return end();
  const uint64_t k = key_of(key.first, key.second);
  const size_t b = block_for(k);
  const size_t at = position(blocks_[b], k);
  if (at == blocks_[b].size() || key_of(blocks_[b][at]) != k) return end();
  return {this, b, at};
}

sim_route sim_route_table::at(const key_type& key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("sim_route_table::at");
  return it->second;
}

void sim_route_table::set(const key_type& key, const sim_route& r) {
  const size_t wide_live = wide_.size() - free_wide_.size();
  if (size_ == 0) {
    base_ = static_cast<uint16_t>(key.first);
    device_ = device_of(r.dev);
    rebase_at_ = 0;
  } else if (size_ >= rebase_at_ && wide_live > REBASE_WIDE && wide_live * 2 > size_) {
    rebase();
  }
  place(key, r);
}

// Once per doubling of the table at most, so that a table of many lower
// halves, which stays mostly wide whatever the base, pays little for it.
void sim_route_table::rebase() {
  rebase_at_ = size_ * 2;
  // The most common lower half and the most common device.
  std::vector<uint16_t> lows;
  std::vector<size_t> on_device(devs_.size());
  lows.reserve(size_);
  for (const auto& b : blocks_)
    for (const entry& e : b) {
      lows.push_back(static_cast<uint16_t>(dst_of(e)));
      ++on_device[is_wide(e) ? wide_[wide_at(e)].dev : device_];
    }
  std::sort(lows.begin(), lows.end());
  uint16_t best = base_;
  size_t best_count = 0;
  for (size_t i = 0, j = 0; i < lows.size(); i = j) {
    while (j < lows.size() && lows[j] == lows[i]) ++j;
    if (j - i > best_count) {
      best = lows[i];
      best_count = j - i;
    }
  }
  const auto best_device =
      static_cast<uint32_t>(std::max_element(on_device.begin(), on_device.end()) - on_device.begin());
  if (best == base_ && best_device == device_) return;
  const std::vector<value_type> all(begin(), end());
  const size_t keep = rebase_at_;
  clear();
  base_ = best;
  device_ = best_device;
  rebase_at_ = keep;
  for (const value_type& v : all) place(v.first, v.second);
}

void sim_route_table::place(const key_type& key, const sim_route& r) {
  const uint64_t k = key_of(key.first, key.second);
  if (blocks_.empty()) {
    blocks_.emplace_back();
    first_.push_back(k);
  }
  const size_t b = block_for(k);
  std::vector<entry>& block = blocks_[b];
  const size_t at = position(block, k);
  if (at < block.size() && key_of(block[at]) == k) {
    release(block[at]);
    block[at] = make(key, r);
    return;
  }
  const entry e = make(key, r);
  ++size_;
  if (block.size() < BLOCK) {
    make_room(block);
    block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), e);
    first_[b] = key_of(block.front());
    return;
  }
  // A full block passes an entry to a neighbor with room, so that blocks
  // stay nearly full; with none, it splits.
  if (b + 1 < blocks_.size() && blocks_[b + 1].size() < BLOCK) {
    std::vector<entry>& next = blocks_[b + 1];
    entry moved = e;
    if (at < block.size()) {
      moved = block.back();
      block.pop_back();
      block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), e);
    }
    make_room(next);
    next.insert(next.begin(), moved);
    first_[b] = key_of(block.front());
    first_[b + 1] = key_of(moved);
    return;
  }
  if (b > 0 && blocks_[b - 1].size() < BLOCK) {
    std::vector<entry>& previous = blocks_[b - 1];
    make_room(previous);
    if (at == 0) {
      previous.push_back(e);
    } else {
      previous.push_back(block.front());
      block.erase(block.begin());
      block.insert(block.begin() + static_cast<std::ptrdiff_t>(at - 1), e);
    }
    first_[b] = key_of(block.front());
    return;
  }
  // Past the end of the last one (keys that only grow) a new block starts,
  // so that such a table stays full.
  std::vector<entry> upper;
  if (at == block.size() && b + 1 == blocks_.size()) {
    upper.reserve(8);
    upper.push_back(e);
  } else {
    const size_t half = BLOCK / 2;
    upper.reserve(BLOCK - half + 8);
    upper.assign(block.begin() + half, block.end());
    block.resize(half);
    block.shrink_to_fit();
    if (at <= half) {
      make_room(block);
      block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), e);
    } else {
      upper.insert(upper.begin() + static_cast<std::ptrdiff_t>(at - half), e);
    }
    first_[b] = key_of(block.front());
  }
  const uint64_t upper_first = key_of(upper.front());
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
  first_.insert(first_.begin() + static_cast<std::ptrdiff_t>(b + 1), upper_first);
}

// A missing key is inserted with a default route, so a mere look through this operator can grow
// the table; find doesn't.
sim_route_table::route_ref sim_route_table::operator[](const key_type& key) {
  const_iterator it = find(key);
  if (it == end()) {
    set(key, {});
    return {this, key, {}};
  }
  return {this, key, it->second};
}

// An emptied block is removed along with its first key, since the searches and front() count on
// blocks that hold something.
void sim_route_table::erase_at(size_t block, size_t at) {
  std::vector<entry>& b = blocks_[block];
  release(b[at]);
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
  --size_;
  if (b.empty()) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(block));
    first_.erase(first_.begin() + static_cast<std::ptrdiff_t>(block));
  } else {
    first_[block] = key_of(b.front());
  }
}

size_t sim_route_table::erase(const key_type& key) {
  const_iterator it = find(key);
  if (it == end()) return 0;
  erase_at(it.block_, it.at_);
  return 1;
}

sim_route_table::const_iterator sim_route_table::erase(const_iterator it) {
  size_t block = it.block_, at = it.at_;
  // Taken before the erase, after which this index may name the following block or none.
  const bool last_of_block = blocks_[block].size() == 1;
  erase_at(block, at);
  if (last_of_block) return {this, block, 0};  // the next block moved into its place
  if (at == blocks_[block].size()) return {this, block + 1, 0};
  return {this, block, at};
}

}  // namespace kelp
