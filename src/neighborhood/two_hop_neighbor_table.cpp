// Two-hop entries and their back pointers. The links from neighbors to these
// entries belong to the neighbor side (neighbor_table.cpp); linking creates
// both halves of the pair at once so that they never drift apart.
#include "neighborhood/two_hop_neighbor_table.hpp"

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
  return n.two_hop_neighbor_table.insert(entry);
}

two_hop_neighbor_entry* olsr_lookup_two_hop_neighbor_table(const node& n, uint32_t address) {
  return n.two_hop_neighbor_table.lookup(address);
}

void olsr_link_two_hop(node& n, neighbor_entry* neighbor, two_hop_neighbor_entry* entry) {
  entry->pointers.push_front(neighbor);
  two_hop_link link;
  link.entry = entry;
  link.expiry = time_add(n.now, n.neighbor_hold_time);
  neighbor->links.push_front(link);
  ++entry->pointer_count;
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
