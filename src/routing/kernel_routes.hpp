// Kernel route installation: the one writer of kernel routes. The node keeps,
// per prefix, the route its tables want in the kernel and the route it knows
// the kernel holds; a call is made only when the two differ, and a call that
// failed is tried again at later ticks with a bounded back-off.
#pragma once

#include <cstdint>
#include <forward_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "routing/routing_table.hpp"

namespace kelp {

struct node;
struct attached_gw;

enum class route_kind : uint8_t {
  host,     // a route of the routing table (host routes and the default route)
  network,  // an attached network behind a gateway node
};

// The arguments of one kernel route, as they go to the layer. The device is
// an index into the node's table of device names.
struct route_args {
  uint32_t gateway = 0;         // for the add call
  uint32_t delete_gateway = 0;  // for the delete call
  int32_t metric = 0;
  uint8_t device = 0;
};

// The metric as a record keeps it. Metrics are hop counts, far below the
// bound; one beyond it would be installed at the bound.
inline uint16_t metric_field(int32_t metric) {
  return static_cast<uint16_t>(metric < 0 ? 0 : metric > UINT16_MAX ? UINT16_MAX : metric);
}

// Where the gateway of a delete call is: none, the route's own gateway (a
// host route through a neighbor's neighbor, a network behind a neighbor), or
// kept apart in kernel_state::delete_gateways (a network behind a gateway
// node further away).
enum delete_via : uint8_t { DELETE_WITHOUT = 0, DELETE_VIA_GATEWAY = 1, DELETE_VIA_NOTED = 2 };

// One prefix of the kernel table as far as this node is concerned: the
// state of a failing call lives beside it, in kernel_state::failing, and
// the route the kernel view knows the kernel holds is, when it is the one
// the record installed, two bits of it. A host route in the kernel as
// wished gives its record up (see kernel_state::folded), so records are
// kept for the routes in flight, networks and routes being withdrawn.
struct kernel_route {
  uint32_t destination = 0;  // network order
  uint32_t mask = 0;         // network order
  // What the tables want, and what the kernel holds as far as the calls
  // that succeeded tell.
  uint32_t want_gateway = 0;
  uint32_t have_gateway = 0;
  uint16_t want_metric = 0;
  uint16_t have_metric = 0;
  uint8_t want_device = 0;
  uint8_t have_device = 0;
  bool network : 1 = false;  // route_kind::network, else host
  uint8_t want_delete : 2 = DELETE_WITHOUT;
  uint8_t have_delete : 2 = DELETE_WITHOUT;
  bool wanted : 1 = false;
  bool installed : 1 = false;
  bool queued : 1 = false;   // waiting in kernel_state::queue
  bool resync : 1 = false;   // call even if the memory says it is in place
  bool failing : 1 = false;  // has an entry in kernel_state::failing
  // The kernel view: the kernel holds this prefix's route with the gateway
  // have_gateway (or none, when on_link) and have_metric.
  bool held : 1 = false;
  bool held_on_link : 1 = false;
  // The entry of the node's table the host route was last wished from,
  // while entry_of is kernel_state::wish_generation.
  route_entry* entry = nullptr;
  uint32_t entry_of = 0;

  route_kind kind() const { return network ? route_kind::network : route_kind::host; }
  // What the network route line prints: its metric counts the hop to the network.
  uint16_t hop_count() const { return network && want_metric > 0 ? want_metric - 1 : want_metric; }
  bool wants(const route_args& a) const {
    return want_gateway == a.gateway && want_metric == metric_field(a.metric) && want_device == a.device;
  }
  bool has(const route_args& a) const {
    return have_gateway == a.gateway && have_metric == metric_field(a.metric) && have_device == a.device;
  }
  bool has_wanted() const {
    return have_gateway == want_gateway && have_metric == want_metric && have_device == want_device;
  }
  bool in_sync() const { return !resync && (wanted ? installed && has_wanted() : !installed); }
};

// A prefix whose last call failed: when to try again, and the failure
// already written to the log (0: none).
struct route_failure {
  uint16_t failures = 0;
  uint64_t retry_at_ms = 0;
  int logged_failure = 0;
};

inline uint64_t route_key(uint32_t destination, uint32_t mask) {
  return (static_cast<uint64_t>(destination) << 32) | mask;
}

// The records by prefix: a dense array and an open-addressed index of
// positions. A removal moves the last record into the gap, so a reference
// to a record holds only until the next add or remove. A walk yields
// (key, record) pairs in the order of the array.
class kernel_route_table {
 public:
  // An index slot holds the position + 1 in its low bits, so a table holds
  // fewer records than this.
  static constexpr uint32_t POSITION_MASK = (1u << 24) - 1;
  kernel_route* find(uint64_t key) {
    const uint32_t* s = slot_of(key);
    return s && *s ? &records_[(*s & POSITION_MASK) - 1] : nullptr;
  }
  const kernel_route* find(uint64_t key) const { return const_cast<kernel_route_table*>(this)->find(key); }
  // The record of the prefix, a fresh one when there was none.
  kernel_route& get(uint32_t destination, uint32_t mask);
  void erase(uint64_t key);
  void clear();
  // Gives back memory when it holds far fewer records than it has room
  // for, and more room than keep.
  void trim(size_t keep);
  kernel_route& at(size_t position) { return records_[position]; }
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  template <class R>
  struct iterator {
    R* p;
    std::pair<uint64_t, R&> operator*() const { return {route_key(p->destination, p->mask), *p}; }
    iterator& operator++() {
      ++p;
      return *this;
    }
    bool operator!=(const iterator& o) const { return p != o.p; }
  };
  iterator<kernel_route> begin() { return {records_.data()}; }
  iterator<kernel_route> end() { return {records_.data() + records_.size()}; }
  iterator<const kernel_route> begin() const { return {records_.data()}; }
  iterator<const kernel_route> end() const { return {records_.data() + records_.size()}; }

 private:
  // The index slot holding key, or the empty slot where it would go; null
  // while the index is empty.
  uint32_t* slot_of(uint64_t key);
  void grow();
  void rebuild(size_t slots);
  std::vector<kernel_route> records_;
  // 0: free; else the top byte of the key's hash over the record's
  // position + 1, so that a probe past other keys rarely reads a record.
  std::vector<uint32_t> index_;
};

// What a calculation changed, noted as it inserts its routes: the
// destinations new or with another route than in the old table, in the
// order of their insertion, and how many routes it inserted and how many of
// them the old table held.
struct route_changes {
  // Entries of the new table: they hold until it is emptied, and the update
  // uses them only while every entry of it was noted, each address once.
  std::vector<route_entry*> changed;
  size_t inserted = 0;
  size_t in_old = 0;
  size_t carried = 0;        // folded routes the new table's entries now stand for
  uint64_t calculation = 0;  // the calculation they belong to
};

// Everything the node installed or means to install, keyed by prefix.
struct kernel_state {
  kernel_route_table routes;
  std::unordered_map<uint64_t, route_failure> failing;
  // The delete gateways of the records that keep them apart (DELETE_VIA_NOTED):
  // what the wish's delete takes, and what the installed route's does.
  struct delete_gateways_of {
    uint32_t want = 0;
    uint32_t have = 0;
  };
  std::unordered_map<uint64_t, delete_gateways_of> delete_gateways;
  // Device names the records point into; a node meets only a few.
  std::vector<std::string> devices;
  // Prefixes whose kernel route must change, in the order of the calls.
  std::vector<uint64_t> queue;
  // Prefixes of the attached networks routed by the last calculation.
  std::vector<uint64_t> networks;
  // The host routes wanted are those of the last calculation's table, for
  // this main address and device: an unchanged route needs no look-up.
  bool wishes_are_old_table = false;
  uint32_t main_address = 0;
  std::string device;
  route_changes changes;

  // A host route in the kernel as wished, with nothing owed, needs no
  // record: the entry of host_table (the node's table, when the wishes are
  // its routes) stands for it, marked kernel_folded. It went in with
  // folded_main as the node's address and device folded_device. Most of a
  // node's routes are so; records are kept for the rest.
  const routing_table_t* host_table = nullptr;
  size_t folded = 0;
  uint32_t folded_main = 0;
  uint8_t folded_device = 0;
  // Records that may have become foldable since the last pass over the
  // table, and how many make a pass worth it in a small table.
  size_t fold_hint = 0;
  size_t fold_min = 32;
  uint32_t wish_generation = 0;  // host wishes made, one per update
  size_t stale_floor = 0;        // unfoldable records the last pass over the table left
  // While the view reads a dump: the folded entries by destination.
  std::vector<route_entry*> folded_by_address;
  // What olsr_lookup_kernel_route shows of a folded route.
  mutable kernel_route shown;
};

// The entry standing for the host route of the prefix, or null.
route_entry* olsr_folded_entry(const kernel_state& k, uint64_t key);
// The record a folded entry stands for.
kernel_route olsr_folded_record(const kernel_state& k, const route_entry& e);
// Calls f(entry) for every folded entry.
template <class F>
void olsr_for_each_folded(const kernel_state& k, F&& f) {
  if (k.folded && k.host_table)
    k.host_table->for_each_in_order([&](const route_entry& e) {
      if (e.kernel_folded) f(const_cast<route_entry&>(e));
    });
}

// Counts over every prefix the node has in hand, records and folded routes.
struct kernel_route_counts {
  size_t wanted = 0;
  size_t installed = 0;
  size_t in_sync = 0;  // of those wanted or installed
  size_t pending = 0;
};
kernel_route_counts olsr_count_kernel_routes(const node& n);

// After a calculation: the host routes of the new table, then the attached
// networks, then the calls that bring the kernel in line. The calculation
// notes each route it inserts into the node's table (olsr_note_new_route,
// or olsr_note_new_routes for many at once), and when every route of the
// new table was noted only the destinations noted as changed are looked
// at; any other table is compared whole.
void olsr_update_kernel_routes(node& n, routing_table_t& old_table, routing_table_t& new_table);
void olsr_note_new_route(node& n, route_entry& entry);
// Notes, in their order, the routes of the node's table made since the last
// note of this calculation.
void olsr_note_new_routes(node& n);
bool olsr_same_route(const route_entry& entry, const routing_table_t& table);
std::forward_list<route_entry*> olsr_routes_not_in(const routing_table_t& a, const routing_table_t& b);
void olsr_add_gateway_routes(node& n);
// One call each, with the prints that go with it; true when the layer
// accepted it (a delete of a route the kernel no longer has counts as done).
bool olsr_add_kernel_route(node& n, const kernel_route& route);
bool olsr_del_kernel_route(node& n, const kernel_route& route);
bool olsr_add_kernel_net_route(node& n, const kernel_route& route);

// Makes the calls that are due: every queued prefix not waiting for its
// back-off. The tick calls it so that failed calls are retried.
void olsr_sync_kernel_routes(node& n);
// The kernel may no longer hold what the node installed (a link went down,
// a hand edit): at the next sync every route the node wants is added again
// (an add replaces), and every delete still owed is made again (a delete
// of a route that is gone counts as done).
void olsr_mark_all_for_reinstall(node& n);
// The same for one prefix; false when the node has no route there.
bool olsr_mark_for_reinstall(node& n, uint32_t destination, uint32_t mask);
const kernel_route* olsr_lookup_kernel_route(const node& n, uint32_t destination, uint32_t mask);
// True when every prefix is as the tables want it.
bool olsr_kernel_in_sync(const node& n);

// The stop sequence's part: deletes every route the node installed.
void olsr_delete_kernel_routes(node& n);
// Removes routes with kelpd's protocol left on the device by an instance
// that died without its stop sequence.
void olsr_flush_stale_routes(node& n);

}  // namespace kelp
