// What each neighbor has put into the tables that TCs fill, so that no
// single neighbor (the last hop a TC came from) takes more than a share of
// a table's cap: a neighbor that floods forged TCs fills its own share and
// leaves the rest of the table to the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <unordered_map>

namespace kelp {

enum class share_kind : int { duplicates, last_hops, destinations, topology_links, count };

// One neighbor may fill at most 1 / FAIR_SHARE_DIVISOR of a table. Half: a
// leaf node hears the whole mesh through its one neighbor, so the share must
// hold what the largest honest mesh needs, which the caps hold twice over.
constexpr size_t FAIR_SHARE_DIVISOR = 2;

struct share_counts {
  size_t of[static_cast<int>(share_kind::count)] = {};
  bool empty() const {
    for (size_t c : of)
      if (c) return false;
    return true;
  }
};

struct neighbor_shares {
  std::unordered_map<uint32_t, share_counts> by_neighbor;

  size_t count(uint32_t neighbor, share_kind k) const {
    auto it = by_neighbor.find(neighbor);
    return it == by_neighbor.end() ? 0 : it->second.of[static_cast<int>(k)];
  }
  // Without memory the entry goes uncounted: the table's own cap still holds.
  void add(uint32_t neighbor, share_kind k, size_t count = 1) noexcept {
    try {
      by_neighbor[neighbor].of[static_cast<int>(k)] += count;
    } catch (const std::bad_alloc&) {
    }
  }
  void remove(uint32_t neighbor, share_kind k, size_t count = 1) {
    auto it = by_neighbor.find(neighbor);
    if (it == by_neighbor.end()) return;
    size_t& c = it->second.of[static_cast<int>(k)];
    c -= c < count ? c : count;
    if (it->second.empty()) by_neighbor.erase(it);
  }
  // A table emptied at once.
  void remove_all(share_kind k) {
    for (auto it = by_neighbor.begin(); it != by_neighbor.end();) {
      it->second.of[static_cast<int>(k)] = 0;
      it = it->second.empty() ? by_neighbor.erase(it) : std::next(it);
    }
  }
  void clear() { by_neighbor.clear(); }
};

}  // namespace kelp
