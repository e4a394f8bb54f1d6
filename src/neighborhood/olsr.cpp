// HELLO processing and the change step. A HELLO updates the sender's entry,
// records the sender's symmetric neighbors as two-hop neighbors and, when the
// sender chose this node, its MPR selector entry; the change step then acts
// on the flags raised on the way.
#include "neighborhood/olsr.hpp"

#include <new>

#include "daemon/node.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/two_hop_neighbor_table.hpp"
#include "routing/routing_table.hpp"

namespace kelp {

uint8_t own_link_type(const node& n, const hello_message& hello) {
  for (const auto& e : hello.hello_neighbors)
    if (e.address == n.main_address) return e.link_type;
  return 0;
}

namespace {

void raise_both(node& n) {
  n.neighborhood_changed = true;
  n.topology_changed = true;
}

// Status of an existing entry after a HELLO that lists this node with link
// type l (not 0). A lost neighbor only comes back as asymmetric, so it takes
// a second HELLO to be symmetric again.
void apply_transition(node& n, neighbor_entry* e, uint8_t l) {
  switch (e->status) {
    case ASYM_NEIGHBOR:
      if (l != LOST_NEIGHBOR) {
        e->status = SYM_NEIGHBOR;
        raise_both(n);
      }
      break;
    case SYM_NEIGHBOR:
    case MPR_NEIGHBOR:
      if (l == LOST_NEIGHBOR) {
        e->status = ASYM_NEIGHBOR;
        raise_both(n);
      }
      break;
    case LOST_NEIGHBOR:
      e->status = ASYM_NEIGHBOR;
      break;
    default:
      break;
  }
}

// A node that has become a symmetric neighbor is no longer a two-hop one.
void drop_two_hop_entry_of(node& n, uint32_t address) {
  two_hop_neighbor_entry* t = olsr_lookup_two_hop_neighbor_table(n, address);
  if (!t) return;
  olsr_delete_two_hop_neighbor_table(n, t);
  raise_both(n);
}

// A HELLO the tables cannot take: its list is released, nothing changes.
int drop_hello(node&, hello_message& h) {
  free_hello_neighbors(h);
  return 0;
}
int out_of_memory(node& n, hello_message& h) {
  ++n.drops.out_of_memory;
  return drop_hello(n, h);
}

}  // namespace

int olsr_process_received_hello(node& n, hello_message* hello) {
  if (!hello) return 1;
  hello_message& h = *hello;
  const uint8_t l = own_link_type(n, h);

  if (l == MPR_NEIGHBOR) olsr_update_mpr_selector_table(n, h);

  neighbor_entry* e = olsr_lookup_neighbor_table(n, h.hello_source);
  if (e) {
    e->expiry = time_add(n.now, n.neighbor_hold_time);
    if (l != 0) {
      apply_transition(n, e, l);
      if (is_symmetric(e->status)) drop_two_hop_entry_of(n, e->address);
    }
  } else {
    // Spoofed sources that never became symmetric give way to a new one.
    if (n.neighbor_table.size() >= n.limits.caps.neighbors) olsr_make_room_for_neighbor(n);
    if (at_cap(n, cap_kind::neighbors, n.neighbor_table.size())) return drop_hello(n, h);
    e = new (std::nothrow) neighbor_entry;
    if (!e) return out_of_memory(n, h);
    e->address = h.hello_source;
    e->expiry = time_add(n.now, n.neighbor_hold_time);
    e->coverage = 0;
    e->status = (l >= ASYM_NEIGHBOR && l <= MPR_NEIGHBOR) ? SYM_NEIGHBOR : ASYM_NEIGHBOR;
    if (!olsr_insert_neighbor_table(n, e)) return out_of_memory(n, h);
    if (e->status == SYM_NEIGHBOR) {
      raise_both(n);
      drop_two_hop_entry_of(n, e->address);
    } else {
      olsr_note_unconfirmed_neighbor(n, e->address);
    }
  }
  if (is_symmetric(e->status)) e->was_symmetric = true;

  olsr_process_two_hop_neighbors(n, e, h);
  free_hello_neighbors(h);
  olsr_changes_after_input(n);

  if (n.debug_level) {
    olsr_print_neighbor_table(n);
    olsr_print_two_hop_neighbor_table(n);
    olsr_print_mpr_selector_table(n);
  }
  return 0;
}

void olsr_process_two_hop_neighbors(node& n, neighbor_entry* entry, hello_message& hello) {
  for (const hello_neighbor& x : hello.hello_neighbors) {
    if (x.address == n.main_address) continue;
    if (!is_symmetric(x.link_type)) continue;
    if (!address_can_be_state(n, x.address)) {
      ++n.drops.bad_address;
      continue;
    }

    if (two_hop_link* link = olsr_lookup_two_hop_link(entry, x.address)) {
      link->expiry = time_add(n.now, n.neighbor_hold_time);
      if (n.debug_level)
        n.out.printf("%s=============>Deja un voisin second niveau\n", address_text(x.address).s);
      continue;
    }
    if (n.debug_level)
      n.out.printf("%s=============>Un nouveau  voisin second niveau\n", address_text(x.address).s);

    if (two_hop_neighbor_entry* t = olsr_lookup_two_hop_neighbor_table(n, x.address)) {
      olsr_link_two_hop(n, entry, t);
      continue;
    }
    const neighbor_entry* one_hop = olsr_lookup_neighbor_table(n, x.address);
    if (one_hop && one_hop->status != ASYM_NEIGHBOR && one_hop->status != LOST_NEIGHBOR) continue;

    if (at_cap(n, cap_kind::two_hop_neighbors, n.two_hop_neighbor_table.size())) continue;
    auto* t = new (std::nothrow) two_hop_neighbor_entry;
    if (t) t->address = x.address;
    if (!t || !olsr_insert_two_hop_neighbor_table(n, t)) {
      ++n.drops.out_of_memory;
      continue;
    }
    // An entry that no link reaches would never be aged out.
    if (!olsr_link_two_hop(n, entry, t)) {
      n.two_hop_neighbor_table.erase(t);
      continue;
    }
    raise_both(n);
  }
}

void olsr_changes_after_input(node& n) {
  if (!n.defer_changes) olsr_process_changes(n);
}

void run_pending_changes(node& n) {
  if (n.neighborhood_changed || n.topology_changed) olsr_process_changes(n);
}

int olsr_process_changes(node& n) {
  if (n.debug_level) {
    if (n.neighborhood_changed) n.out.printf("CHANGES IN NEIGHBORHOOD\n");
    if (n.topology_changed) n.out.printf("CHANGES IN TOPOLOGY\n");
  }
  if (n.neighborhood_changed) {
    olsr_calculate_mpr_set(n);
    olsr_calculate_routing_table(n);
    n.neighborhood_changed = false;
    n.topology_changed = false;
  } else if (n.topology_changed) {
    olsr_calculate_routing_table(n);
    n.topology_changed = false;
  }
  return 0;
}

}  // namespace kelp
