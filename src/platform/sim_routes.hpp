// The simulated kernel's route table: (destination, mask) -> route, walked in
// key order like the ordered map it replaces, but stored compactly. A world
// of N nodes holds N routes in each of N kernels, so a map node with a
// device-name string per route (about 96 bytes) would outweigh the daemon's
// own tables; here a host route is 4 bytes in sorted blocks of at most
// BLOCK entries (half of the destination, the other half being one the
// whole table shares, as is the device; the metric in 8 bits; the gateway as
// an index to the few next hops a node has, kept once per table), and the
// rare route that does not fit so (a network route, a destination off the
// shared half, another device, a large or negative metric, many gateways)
// keeps those apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace kelp {

struct sim_route {
  uint32_t gw = 0;
  int metric = 0;
  std::string dev;
  friend bool operator==(const sim_route&, const sim_route&) = default;
};

class sim_route_table {
  // Four bytes: a kernel holds a route per node of the mesh.
  struct entry {
    // The destination's upper half as a number (its last two bytes: the
    // first two, "10.0" in a simulated mesh, are what a table shares).
    // With the metric, the place in wide_ of a wide route.
    uint16_t dst_high;
    uint8_t metric;
    uint8_t gw;  // index into gws_; WIDE_GATEWAY: a wide route
  };
  static_assert(sizeof(entry) == 4);
  struct wide_entry {
    uint32_t dst;
    uint32_t mask;
    int32_t metric;
    uint32_t dev;
    uint32_t gw;
  };
  static constexpr uint8_t WIDE_GATEWAY = 255;
  static constexpr size_t WIDE_ROUTES = size_t{1} << 24;
  static constexpr size_t COMPACT_GATEWAYS = WIDE_GATEWAY;

 public:
  using key_type = std::pair<uint32_t, uint32_t>;  // (destination, mask), network order
  using value_type = std::pair<key_type, sim_route>;

  // Yields (key, route) by value: the route is built from the compact entry.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = sim_route_table::value_type;
    using pointer = void;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct arrow {
      value_type v;
      const value_type* operator->() const { return &v; }
    };
    const_iterator() = default;
    value_type operator*() const { return t_->value_at(block_, at_); }
    arrow operator->() const { return {**this}; }
    const_iterator& operator++() {
      if (++at_ == t_->blocks_[block_].size()) {
        ++block_;
        at_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.block_ == b.block_ && a.at_ == b.at_;
    }

   private:
    friend class sim_route_table;
    const_iterator(const sim_route_table* t, size_t block, size_t at) : t_(t), block_(block), at_(at) {}
    const sim_route_table* t_ = nullptr;
    size_t block_ = 0, at_ = 0;
  };
  using iterator = const_iterator;

  // What operator[] gives: the route as it stands, and assignment that
  // replaces it in the table.
  class route_ref {
   public:
    const uint32_t gw;
    const int metric;
    const std::string dev;
    route_ref& operator=(const sim_route& r) {
      t_->set(key_, r);
      return *this;
    }
    operator sim_route() const { return {gw, metric, dev}; }

   private:
    friend class sim_route_table;
    route_ref(sim_route_table* t, key_type key, const sim_route& r)
        : gw(r.gw), metric(r.metric), dev(r.dev), t_(t), key_(key) {}
    sim_route_table* t_;
    key_type key_;
  };

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, blocks_.size(), 0}; }
  const_iterator find(const key_type& key) const;
  size_t count(const key_type& key) const { return find(key) != end(); }
  // Throws std::out_of_range when absent, as a map does.
  sim_route at(const key_type& key) const;
  // Adds or replaces.
  void set(const key_type& key, const sim_route& r);
  // A default route when absent, as a map's operator[] makes one.
  route_ref operator[](const key_type& key);
  size_t erase(const key_type& key);
  const_iterator erase(const_iterator it);

 private:
  static constexpr size_t BLOCK = 128;
  static uint64_t key_of(uint32_t dst, uint32_t mask) { return static_cast<uint64_t>(dst) << 32 | mask; }
  static bool is_wide(const entry& e) { return e.gw == WIDE_GATEWAY; }
  static size_t wide_at(const entry& e) { return size_t{e.dst_high} << 8 | e.metric; }
  uint32_t mask_of(const entry& e) const;
  uint32_t dst_of(const entry& e) const {
    return is_wide(e) ? wide_[wide_at(e)].dst : uint32_t{e.dst_high} << 16 | base_;
  }
  uint64_t key_of(const entry& e) const { return key_of(dst_of(e), mask_of(e)); }
  // The block that holds key or would: the last one whose first key is not
  // above it.
  size_t block_for(uint64_t key) const;
  // Position of key within a block (lower bound).
  size_t position(const std::vector<entry>& b, uint64_t key) const;
  uint32_t device_of(const std::string& name);
  // The index of the gateway, counted once more; -1 when all are taken.
  int gateway_of(uint32_t gw);
  entry make(const key_type& key, const sim_route& r);
  void release(const entry& e);
  static void make_room(std::vector<entry>& block);
  value_type value_at(size_t block, size_t at) const;
  void erase_at(size_t block, size_t at);
  // Takes the lower half most destinations have as the shared one, when
  // the one taken first has turned out rare.
  void rebase();
  static constexpr size_t REBASE_WIDE = 64;
  void place(const key_type& key, const sim_route& r);

  std::vector<std::vector<entry>> blocks_;  // each sorted, none empty
  std::vector<uint64_t> first_;             // first key of each block
  std::vector<std::string> devs_;
  std::vector<uint32_t> gws_;
  std::vector<uint32_t> gw_uses_;  // compact entries per gateway; 0: free to take
  std::vector<wide_entry> wide_;
  std::vector<uint32_t> free_wide_;  // places in wide_ to use again
  size_t size_ = 0;
  uint16_t base_ = 0;      // the lower half of the compact destinations
  uint32_t device_ = 0;    // the device of the compact routes, in devs_
  size_t rebase_at_ = 0;   // the size at which the next rebase may run
};

}  // namespace kelp
