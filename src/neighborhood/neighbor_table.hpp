// The neighbor table: nodes heard recently, their link status and the links
// to the two-hop neighbors reached through them. Each neighbor owns its
// two-hop links; the two-hop entries belong to the two-hop table.
#pragma once

#include <cstdint>
#include <forward_list>
#include <vector>

#include "base/table.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct two_hop_neighbor_entry;

// Neighbor status codes, also the HELLO link types on the wire.
constexpr uint8_t ASYM_NEIGHBOR = 1;
constexpr uint8_t SYM_NEIGHBOR = 2;
constexpr uint8_t MPR_NEIGHBOR = 3;
constexpr uint8_t LOST_NEIGHBOR = 4;

inline bool is_symmetric(uint8_t status) { return status == SYM_NEIGHBOR || status == MPR_NEIGHBOR; }

struct two_hop_link {
  two_hop_neighbor_entry* entry = nullptr;
  timeval expiry;
};

// The cells of a neighbor's links by two-hop address: a HELLO asks for each
// address it lists, and a walk of the list would make a large HELLO
// quadratic. Open addressing; a free slot has no cell.
class two_hop_link_index {
 public:
  two_hop_link* find(uint32_t address) const;
  // The address's cell from now on (the newest of an address is the one
  // found). Throws bad_alloc, with nothing changed, when it cannot grow.
  void set(uint32_t address, two_hop_link* cell);
  // Forgets the address when its cell is this one.
  void erase(uint32_t address, const two_hop_link* cell);
  size_t size() const { return count_; }

 private:
  struct slot {
    uint32_t address = 0;
    two_hop_link* cell = nullptr;
  };
  std::vector<slot> slots_;
  size_t count_ = 0;
};

struct neighbor_entry : hashed_entry {
  uint8_t status = 0;
  bool was_symmetric = false;  // symmetric at some time since it was created
  timeval expiry;
  int32_t coverage = 0;
  std::forward_list<two_hop_link> links;  // new cells at the front
  two_hop_link_index link_index;
};

using neighbor_table_t = hash_table<neighbor_entry>;

neighbor_entry* olsr_insert_neighbor_table(node& n, neighbor_entry* entry);
neighbor_entry* olsr_lookup_neighbor_table(const node& n, uint32_t address);
void olsr_delete_neighbor_table(node& n, neighbor_entry* entry);
void olsr_timeout_neighbor_table(node& n);
void olsr_timeout_two_hop_links(node& n, neighbor_entry* entry);
two_hop_link* olsr_lookup_two_hop_link(neighbor_entry* entry, uint32_t address);
// Forgets one cell of the neighbor's links (index and node-wide count).
void olsr_forget_two_hop_link(node& n, neighbor_entry* entry, uint32_t address, const two_hop_link* cell);
void olsr_remove_two_hop_links(node& n, neighbor_entry* entry, uint32_t address);
void olsr_free_neighbor_table(node& n);
// A neighbor created from a HELLO that did not make it symmetric, to give
// way to a new neighbor when the table is full.
void olsr_note_unconfirmed_neighbor(node& n, uint32_t address);
// At the cap: deletes the oldest neighbor that has never been symmetric;
// false when there is none.
bool olsr_make_room_for_neighbor(node& n);
void olsr_print_neighbor_table(node& n);

}  // namespace kelp
