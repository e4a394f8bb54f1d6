#include "platform/sim_routes.hpp"

#include <algorithm>
#include <stdexcept>

namespace kelp {

void sim_route_table::clear() {
  blocks_.clear();
  first_.clear();
  size_ = 0;
}

size_t sim_route_table::block_for(uint64_t key) const {
  auto it = std::upper_bound(first_.begin(), first_.end(), key);
  return it == first_.begin() ? 0 : static_cast<size_t>(it - first_.begin()) - 1;
}

size_t sim_route_table::position(const std::vector<entry>& b, uint64_t key) {
  auto it = std::lower_bound(b.begin(), b.end(), key, [](const entry& e, uint64_t k) { return key_of(e) < k; });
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
  return {{e.dst, e.mask}, {e.gw, e.metric, devs_[e.dev]}};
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
  const entry e{key.first, key.second, r.gw, r.metric, device_of(r.dev)};
  const uint64_t k = key_of(e);
  if (blocks_.empty()) {
    blocks_.emplace_back().reserve(BLOCK);
    first_.push_back(k);
  }
  const size_t b = block_for(k);
  std::vector<entry>& block = blocks_[b];
  const size_t at = position(block, k);
  if (at < block.size() && key_of(block[at]) == k) {
    block[at] = e;
    return;
  }
  ++size_;
  if (block.size() < BLOCK) {
    block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), e);
    first_[b] = key_of(block.front());
    return;
  }
  // A full block splits. Past the end of the last one (keys that only
  // grow) a new block starts instead, so that such a table stays full.
  std::vector<entry> upper;
  upper.reserve(BLOCK);
  if (at == block.size() && b + 1 == blocks_.size()) {
    upper.push_back(e);
  } else {
    const size_t half = BLOCK / 2;
    upper.assign(block.begin() + half, block.end());
    block.resize(half);
    if (at <= half)
      block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), e);
    else
      upper.insert(upper.begin() + static_cast<std::ptrdiff_t>(at - half), e);
    first_[b] = key_of(block.front());
  }
  const uint64_t upper_first = key_of(upper.front());
  blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(upper));
  first_.insert(first_.begin() + static_cast<std::ptrdiff_t>(b + 1), upper_first);
}

sim_route_table::route_ref sim_route_table::operator[](const key_type& key) {
  const_iterator it = find(key);
  if (it == end()) {
    set(key, {});
    return {this, key, {}};
  }
  return {this, key, it->second};
}

void sim_route_table::erase_at(size_t block, size_t at) {
  std::vector<entry>& b = blocks_[block];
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
  const bool last_of_block = blocks_[block].size() == 1;
  erase_at(block, at);
  if (last_of_block) return {this, block, 0};  // the next block moved into its place
  if (at == blocks_[block].size()) return {this, block + 1, 0};
  return {this, block, at};
}

}  // namespace kelp
