// Two-hop entries and their back pointers. The links from neighbors to these
// entries belong to the neighbor side (neighbor_table.cpp); linking creates
// both halves of the pair at once so that they never drift apart.
#include "neighborhood/two_hop_neighbor_table.hpp"

#include <new>

#include "daemon/node.hpp"
#include "neighborhood/neighbor_table.hpp"

namespace kelp {

namespace {

// Detaches the list and puts back, each at the front, the cells to keep.
template <class Drop>
void filter_pointers(two_hop_neighbor_entry* entry, Drop&& drop) {
  std::forward_list<neighbor_entry*> detached;
  detached.swap(entry->pointers);
  while (!detached.empty()) {
    if (drop(detached.front()))
      detached.pop_front();
    else
      entry->pointers.splice_after(entry->pointers.before_begin(), detached, detached.before_begin());
  }
}

}  // namespace

two_hop_neighbor_entry* olsr_insert_two_hop_neighbor_table(node& n, two_hop_neighbor_entry* entry) {
  return n.two_hop_neighbor_table.try_insert(entry);
}

two_hop_neighbor_entry* olsr_lookup_two_hop_neighbor_table(const node& n, uint32_t address) {
  return n.two_hop_neighbor_table.lookup(address);
}

bool olsr_link_two_hop(node& n, neighbor_entry* neighbor, two_hop_neighbor_entry* entry) {
  if (at_cap(n, cap_kind::two_hop_links, n.two_hop_link_count)) return false;
  // One neighbor's links reach at most its share of the two-hop neighbors.
  if (at_share(n, cap_kind::two_hop_neighbors, neighbor->link_index.size(), neighbor->address)) return false;
  two_hop_link link;
  link.entry = entry;
  link.expiry = time_add(n.now, n.neighbor_hold_time);
  // Every allocation first, then the changes that cannot fail, so that a
  // failure leaves both halves of the pair as they were.
  try {
    entry->pointers.push_front(neighbor);
    try {
      neighbor->links.push_front(link);
      try {
        neighbor->link_index.set(entry->address, &neighbor->links.front());
      } catch (const std::bad_alloc&) {
        neighbor->links.pop_front();
        throw;
      }
    } catch (const std::bad_alloc&) {
      entry->pointers.pop_front();
      throw;
    }
  } catch (const std::bad_alloc&) {
    ++n.drops.out_of_memory;
    return false;
  }
  ++entry->pointer_count;
  ++n.two_hop_link_count;
  return true;
}

void olsr_delete_two_hop_neighbor_table(node& n, two_hop_neighbor_entry* entry) {
  while (!entry->pointers.empty()) {
    olsr_remove_two_hop_links(n, entry->pointers.front(), entry->address);
    entry->pointers.pop_front();
  }
  n.two_hop_neighbor_table.erase(entry);
}

void olsr_remove_neighbor_pointers(two_hop_neighbor_entry* entry, uint32_t address) {
  filter_pointers(entry, [address](const neighbor_entry* p) { return p->address == address; });
}

void olsr_remove_neighbor_pointers(two_hop_neighbor_entry* entry, const neighbor_entry* neighbor) {
  filter_pointers(entry, [neighbor](const neighbor_entry* p) { return p == neighbor; });
}

void olsr_free_two_hop_neighbor_table(node& n) {
  n.two_hop_neighbor_table.for_each(
      [&n](two_hop_neighbor_entry& e) { olsr_delete_two_hop_neighbor_table(n, &e); });
}

void olsr_print_two_hop_neighbor_table(node& n) {
  if (n.out.is_null()) return;
  n.out.printf("THE TWO HOP NEIGHBORS\n");
  n.two_hop_neighbor_table.for_each([&n](const two_hop_neighbor_entry& e) {
    n.out.printf("ADDRESS TWO HOP NEIGHBORS\n");
    n.out.printf("%s \n", address_text(e.address).s);
    n.out.printf("---------------------\n");
    n.out.printf("POINTED BY\n");
    for (const neighbor_entry* p : e.pointers) n.out.printf("%s \n", address_text(p->address).s);
    n.out.printf("---------------------\n");
  });
}

}  // namespace kelp
