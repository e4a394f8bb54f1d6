// The routing table, rebuilt from scratch breadth-first: first the symmetric
// neighbors, then level by level the destinations that each reached last hop
// advertises. The first route found to a destination stays, so the walk
// orders below decide ties.
#include "routing/routing_table.hpp"

#include <vector>

#include "daemon/node.hpp"
#include "routing/kernel_routes.hpp"
#include "routing/tc.hpp"

namespace kelp {

namespace {

// The hash's bytes as they lie in memory, least significant first; the
// integers are formatted only when someone reads the stream.
void print_lookup_hash(node& n, uint32_t address) {
  if (n.out.is_null()) return;
  const uint32_t hash = address_hash(address);
  n.out.printf("hash:%u.%u.%u.%u", hash & 0xff, (hash >> 8) & 0xff, (hash >> 16) & 0xff, hash >> 24);
}

// A route still to be expanded and the last hop of its destination.
struct pending_route {
  const route_entry* route;
  const top_last* last_hop;
};

// The expansion waits on memory: last hops, their destination blocks and
// the destinations lie scattered on the heap. Fetching them some routes
// ahead of the walk, which takes a level from its back, overlaps the misses.
constexpr size_t LAST_HOP_AHEAD = 16;
constexpr size_t BLOCK_AHEAD = 8;
constexpr size_t DESTINATIONS_AHEAD = 3;

void prefetch_ahead(const std::vector<pending_route>& level, size_t k) {
  if (k >= LAST_HOP_AHEAD)
    if (const top_last* t = level[k - LAST_HOP_AHEAD].last_hop) __builtin_prefetch(&t->destinations);
  if (k >= BLOCK_AHEAD)
    if (const top_last* t = level[k - BLOCK_AHEAD].last_hop) __builtin_prefetch(t->destinations.data());
  if (k >= DESTINATIONS_AHEAD)
    if (const top_last* t = level[k - DESTINATIONS_AHEAD].last_hop)
      for (const dest_topo* d : t->destinations) __builtin_prefetch(d);
}

}  // namespace

route_entry* olsr_lookup_routing_table(node& n, uint32_t address) {
  print_lookup_hash(n, address);
  return n.routing_table.lookup(address);
}

route_entry* olsr_insert_routing_table(node& n, uint32_t destination, uint32_t next_hop, uint16_t hop_count) {
  auto r = n.routing_table.make_entry();
  r->address = destination;
  r->next_hop = next_hop;
  r->hop_count = hop_count;
  route_entry* e = n.routing_table.insert(std::move(r));
  olsr_note_new_route(n, *e);  // the kernel update looks only at what changed
  return e;
}

void olsr_mirror_routing_table(node& n) { n.routing_table.move_all_to(n.old_routing_table); }

// The entries are kept for the next calculation's inserts: the table is
// rebuilt whole every time.
void olsr_free_routing_table(routing_table_t& table) { table.recycle_all(); }

void olsr_print_routing_table(node& n, const routing_table_t& table) {
  if (n.out.is_null()) return;
  n.out.printf("ROUTING TABLE\n");
  n.out.printf("DESTINATION       NEXT HOP\n");
  table.for_each([&](const route_entry& r) {
    n.out.printf("%s            ", address_text(r.destination()).s);
    n.out.printf("%s           \n ", address_text(r.next_hop).s);
  });
}

void olsr_calculate_routing_table(node& n) {
  ++n.route_calculations;
  olsr_mirror_routing_table(n);
  if (n.debug_level) {
    n.out.printf(">>>>State of the tables after mirror copy\n");
    n.out.printf("The new routing table is:\n");
    olsr_print_routing_table(n, n.routing_table);
    n.out.printf("The old routing table is:\n");
    olsr_print_routing_table(n, n.old_routing_table);
    n.out.printf("**************************************\n");
  }

  // Destinations routed in this calculation carry its stamp, so that the
  // membership test of the expansion needs no table lookup; it prints what
  // the lookup would. Each level is kept in creation order and expanded from
  // its back, which is the front of a list built by prepending.
  if (++n.route_generation == 0) ++n.route_generation;
  const uint32_t stamp = n.route_generation;
  const bool quiet = n.out.is_null();  // printing cannot change it
  std::vector<pending_route> level;
  std::vector<pending_route> next_level;
  // The deepest route, for the forwarding of TC copies; the last level
  // expanded holds it.
  uint16_t deepest = 0;

  n.neighbor_table.for_each([&](const neighbor_entry& nb) {
    // 0.0.0.0 names the default route in this table, never a host.
    if (!is_symmetric(nb.status) || nb.address == 0) return;
    const route_entry* r = olsr_insert_routing_table(n, nb.address, nb.address, 1);
    if (dest_topo* d = n.dest_topo_table.lookup(nb.address)) d->routed = stamp;
    level.push_back({r, olsr_lookup_last_topology_table(n, nb.address)});
    deepest = 1;
  });

  while (!level.empty()) {
    next_level.clear();
    for (size_t k = level.size(); k-- > 0;) {
      prefetch_ahead(level, k);
      const pending_route* it = &level[k];
      const route_entry* r = it->route;
      if (n.debug_level) n.out.printf("%s+++++++++++ last hop\n", address_text(r->destination()).s);
      if (!it->last_hop) continue;
      for (dest_topo* d : it->last_hop->destinations) {
        if (!quiet) print_lookup_hash(n, d->address);
        if (d->routed == stamp || d->address == 0) continue;
        d->routed = stamp;
        const route_entry* added =
            olsr_insert_routing_table(n, d->address, r->next_hop, static_cast<uint16_t>(r->hop_count + 1));
        next_level.push_back({added, d->same_address});
        deepest = added->hop_count;
        if (n.debug_level) n.out.printf("Insertion from the topology/////////////////\n");
      }
    }
    level.swap(next_level);
  }

  if (n.default_router != 0) {
    if (const route_entry* r = olsr_lookup_routing_table(n, n.default_router))
      olsr_insert_routing_table(n, 0, r->next_hop, r->hop_count);
  }

  n.route_depth = deepest;
  n.route_depth_of = n.route_calculations;

  olsr_check_gateway_records(n);
  olsr_update_kernel_routes(n, n.old_routing_table, n.routing_table);

  if (n.debug_level) {
    olsr_print_routing_table(n, n.routing_table);
    n.out.printf("The old routing table is:\n");
    olsr_print_routing_table(n, n.old_routing_table);
  }
  olsr_free_routing_table(n.old_routing_table);
}

}  // namespace kelp
