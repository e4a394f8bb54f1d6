// The static neighborhood: "topology.net" names the nodes this one may hear,
// fixed neighbors installed at once, and the default router; UPDATE
// NEIGHBORHOOD messages change the allowed set at run time.
#include "static_neighborhood/static_neighborhood.hpp"

#include <cstdio>
#include <cstring>

#include "daemon/node.hpp"
#include "neighborhood/olsr.hpp"
#include "wire/format.hpp"
#include "wire/packet.hpp"

namespace kelp {

namespace {

constexpr uint32_t FIXED_HOLD_MS = 500000;
// Each read takes at most 99 characters; a longer line reads as several.
constexpr int LINE_READ = 100;

// The value line that follows a keyword line, without its final newline;
// false at the end of the file (a keyword line with nothing after it).
bool read_value(std::FILE* f, char* line) {
  if (!std::fgets(line, LINE_READ, f)) return false;
  size_t len = std::strlen(line);
  if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
  return true;
}

// A neighbor taken out of the allowed set is out of range from now on: its
// packets are dropped, so its entries go as if they had expired.
bool forget_neighbor(node& n, uint32_t address) {
  neighbor_entry* e = olsr_lookup_neighbor_table(n, address);
  if (!e) return false;
  olsr_delete_neighbor_table(n, e);
  n.neighborhood_changed = true;
  n.topology_changed = true;
  if (mpr_selector_entry* s = olsr_lookup_mpr_selector_table(n, address)) {
    olsr_delete_mpr_selector_entry(n, s);
    ++n.mssn;
    n.tc_changed = 1;
  }
  return true;
}

}  // namespace

void read_static_neighborhood(node& n) {
  n.fixed_hold_time = ms_to_time(FIXED_HOLD_MS);
  read_clock(*n.sys, &n.now, &n.now_ms);
  std::FILE* f = std::fopen(n.path("topology.net").c_str(), "r");
  if (!f) {
    n.out.printf("ERREUR fichier de topologie non existant\n");
    return;
  }
  char line[LINE_READ];
  char value[LINE_READ];
  // Only the first characters of a keyword line count, tried in this order,
  // so "static" is "s" and "defaultxyz" is "default".
  while (std::fgets(line, LINE_READ, f)) {
    if (line[0] == '#') continue;
    if (std::strncmp(line, "default", 7) == 0) {
      if (!read_value(f, value)) break;
      n.default_router = inet_addr_of(value);
    } else if (line[0] == 's') {
      if (!read_value(f, value)) break;
      n.allowed_neighbors.push_front(inet_addr_of(value));
    } else if (line[0] == 'f') {
      if (!read_value(f, value)) break;
      add_fixed_neighbor(n, value);
    }
  }
  std::fclose(f);
}

void add_fixed_neighbor(node& n, const char* address_text) {
  const uint32_t address = inet_addr_of(address_text);
  const timeval expiry = time_add(n.now, n.fixed_hold_time);

  auto* neighbor = new neighbor_entry;
  neighbor->address = address;
  neighbor->expiry = expiry;
  neighbor = olsr_insert_neighbor_table(n, neighbor);
  neighbor->status = SYM_NEIGHBOR;

  if (two_hop_neighbor_entry* two_hop = olsr_lookup_two_hop_neighbor_table(n, address))
    olsr_delete_two_hop_neighbor_table(n, two_hop);

  auto* selector = new mpr_selector_entry;
  selector->address = address;
  selector->last_mpr_seq = 1;
  selector->expiry = expiry;
  olsr_insert_mpr_selector_table(n, selector);

  // The selector set grew: a new mssn. A new symmetric neighbor is a change
  // like one a HELLO brings, so that its route (and a default route through
  // it) follows at the next change step.
  ++n.mssn;
  n.neighborhood_changed = true;
  n.topology_changed = true;
}

bool is_allowed_neighbor(const node& n, const sockaddr_in&, const sockaddr_in& sender) {
  return find_allowed_neighbor(n, sender.sin_addr.s_addr) != nullptr;
}

const uint32_t* find_allowed_neighbor(const node& n, uint32_t address) {
  for (const uint32_t& a : n.allowed_neighbors)
    if (a == address) return &a;
  return nullptr;
}

void allow_neighbor(node& n, uint32_t address) {
  if (find_allowed_neighbor(n, address)) {
    n.out.printf("Node already exist in the static neighborhood!!!\n");
    return;
  }
  n.allowed_neighbors.push_front(address);
}

void disallow_neighbor(node& n, uint32_t address) { n.allowed_neighbors.remove(address); }

void apply_neighborhood_update(node& n, hello_message& update) {
  bool dropped = false;
  for (const hello_neighbor& e : update.hello_neighbors) {
    if (e.link_type == NEIGHBORHOOD_ADD) {
      allow_neighbor(n, e.address);
    } else if (e.link_type == NEIGHBORHOOD_REMOVE) {
      disallow_neighbor(n, e.address);
      if (n.static_mode) dropped = forget_neighbor(n, e.address) || dropped;
    }
  }
  free_hello_neighbors(update);
  // What the node no longer hears leaves its routes now, not when its
  // entries expire (500 s for a fixed neighbor).
  if (dropped) olsr_process_changes(n);
}

}  // namespace kelp
