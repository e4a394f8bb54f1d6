// The topology table: for every TC originator (last hop) the destinations it
// advertised, as two hash tables joined many-to-many.
#pragma once

#include <cstdint>
#include <forward_list>
#include <unordered_set>
#include <vector>

#include "base/table.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct tc_message;
struct dest_topo;

// A list walked newest first, stored oldest first in one block: the route
// calculation walks it once per last hop and per calculation, and a block
// spares it a cache miss per cell.
template <class T>
class newest_first_list {
 public:
  using const_iterator = typename std::vector<T>::const_reverse_iterator;
  const_iterator begin() const { return items_.rbegin(); }
  const_iterator end() const { return items_.rend(); }
  void push_front(const T& v) { items_.push_back(v); }
  void pop_front() { items_.pop_back(); }
  const T& front() const { return items_.back(); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const T* data() const { return items_.data(); }  // the block, oldest first
  void clear() { std::vector<T>().swap(items_); }

 private:
  std::vector<T> items_;
};

// Entries are created and deleted only through the functions below, which
// also keep the links between a last hop and the destination of the same
// address: the route calculation follows them instead of asking the tables
// once per advertised address.
struct top_last : hashed_entry {
  uint16_t mssn = 0;
  // The neighbor whose TC created it: its share holds the entry and its
  // links, and the destinations it brought.
  uint32_t via = 0;
  timeval expiry;
  newest_first_list<dest_topo*> destinations;
  dest_topo* same_address = nullptr;  // the destination with this address, if any
  // The addresses of destinations, for the membership test of every
  // advertised address: a walk of the list would make a TC cost as much as
  // everything its originator ever advertised.
  std::unordered_set<uint32_t> listed;
};

struct dest_topo : hashed_entry {
  // Right after the address: the expansion reads both for every advertised
  // link, and together they never straddle a cache line.
  uint32_t routed = 0;  // route_generation of the last calculation that routed it
  uint32_t via = 0;     // the neighbor whose share holds it (top_last::via)
  std::forward_list<top_last*> last_hops;
  top_last* same_address = nullptr;  // the last hop with this address, if any
};

using top_last_table_t = hash_table<top_last>;
using dest_topo_table_t = hash_table<dest_topo>;

top_last* olsr_lookup_last_topology_table(const node& n, uint32_t address);
dest_topo* olsr_lookup_dest_topology_table(node& n, uint32_t address);
// Returns the destination of T with that address, or null.
dest_topo* olsr_in_list_dest_topo(node& n, top_last* t, uint32_t address);
// Null at the last hops' cap or out of memory.
top_last* olsr_insert_last_topology_table(node& n, const tc_message& tc);
// Null out of memory.
dest_topo* olsr_insert_dest_topology_table(node& n, uint32_t address);
// Addresses that can never be a destination, and those beyond the caps
// (destinations per last hop, in total, links in total), are skipped.
void olsr_update_last_topology_table(node& n, top_last* t, const tc_message& tc);
void olsr_delete_last_topology_table(node& n, top_last* t);
// Empties both tables and the count of their links.
void olsr_free_topology_table(node& n);
void olsr_timeout_topology_table(node& n);
void olsr_print_topology_table(node& n);

}  // namespace kelp
