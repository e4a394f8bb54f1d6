// The topology table: for every TC originator (last hop) the destinations it
// advertised, as two hash tables joined many-to-many through dense numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "base/table.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct tc_message;
struct top_last;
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
  // Empties the list; with keep, its block stays for the next pushes.
  void clear(bool keep = false) {
    if (keep)
      items_.clear();
    else
      std::vector<T>().swap(items_);
  }

 private:
  std::vector<T> items_;
};

// Every address the topology table holds, as a last hop, a destination or
// both, has a dense number while it is held; the last hop and the
// destination of one address share it. Links are lists of numbers, and what
// the route calculation reads for every advertised link lies in flat arrays
// indexed by them: a breadth-first search over the table touches a few
// bytes per link instead of a heap record.
struct topology_id_table {
  // What the calculation reads of a number it reaches.
  struct record {
    uint32_t address = 0;
    // The last hop's links: a copy of where its list lies, so that the
    // calculation need not visit the last hop itself.
    uint32_t link_count = 0;
    const uint32_t* links = nullptr;
  };
  struct owner {
    top_last* last_hop = nullptr;
    dest_topo* dest = nullptr;
  };
  std::vector<record> records;
  std::vector<owner> owners;
  // route_generation of the last calculation that reached the number.
  std::vector<uint32_t> routed;
  std::vector<uint32_t> spare;  // numbers free for reuse

  // The number of address, taken from the other table's record of it or
  // fresh; false out of memory.
  bool acquire(uint32_t address, uint32_t& id);
  // Frees the number once neither a last hop nor a destination holds it.
  void release_if_unused(uint32_t id);
  void clear();
  top_last* last_hop(uint32_t id) const { return owners[id].last_hop; }
  dest_topo* dest(uint32_t id) const { return owners[id].dest; }
  uint32_t address(uint32_t id) const { return records[id].address; }
};

// Entries are created and deleted only through the functions below, which
// also keep the numbers and the links both ways.
struct top_last : hashed_entry {
  uint16_t mssn = 0;
  uint32_t id = 0;
  // The neighbor whose TC created it: its share holds the entry and its
  // links, and the destinations it brought.
  uint32_t via = 0;
  timeval expiry;
  newest_first_list<uint32_t> destinations;  // numbers of the destinations
};

struct dest_topo : hashed_entry {
  uint32_t id = 0;
  uint32_t via = 0;  // the neighbor whose share holds it (top_last::via)
  // Numbers of the last hops that list it, in ascending order: the
  // membership test of every advertised address and the unlinking of a last
  // hop search it.
  std::vector<uint32_t> last_hops;
  bool listed_by(uint32_t last_hop_id) const;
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
// A TC with a newer number replaces what its originator advertised: as a
// deletion of the last hop and a fresh insertion would, but the records and
// links of what stays are kept. Null, with the last hop deleted, when the
// replacement is refused (the sender's share is full).
top_last* olsr_replace_last_topology_table(node& n, top_last* t, const tc_message& tc);
void olsr_delete_last_topology_table(node& n, top_last* t);
// Empties both tables and the count of their links.
void olsr_free_topology_table(node& n);
void olsr_timeout_topology_table(node& n);
void olsr_print_topology_table(node& n);

}  // namespace kelp
