// What the kernel holds of kelpd's routes on the node's device, followed
// through the layer's notifications and, as a safety net, a dump at most
// every KERNEL_COMPARE_MS; and the comparison of that view with what the
// node installed, which repairs a route lost behind its back and removes
// one of its protocol that it never installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/yarl.hpp"
#include "routing/kernel_routes.hpp"

namespace kelp {

struct node;

constexpr uint64_t KERNEL_COMPARE_MS = 30000;

// Routes by prefix (destination << 32 | mask), several per prefix. One
// open-addressed array probed by the prefix alone: the routes of a prefix
// lie in one run, in the order they came, and each costs its 16 bytes and a
// flag.
class view_route_runs {
 public:
  template <class F>
  void for_prefix(uint64_t key, F&& f) const {
    if (slots_.empty()) return;
    const size_t m = slots_.size() - 1;
    for (size_t i = home(key); used_[i]; i = (i + 1) & m)
      if (key_of(slots_[i]) == key) f(slots_[i]);
  }
  bool holds(uint64_t key) const {
    bool any = false;
    for_prefix(key, [&](const owned_route&) { any = true; });
    return any;
  }
  void add(const owned_route& r);
  // Removes the routes of the prefix for which drop(route) is true.
  template <class P>
  void erase_if(uint64_t key, P&& drop) {
    if (slots_.empty()) return;
    const size_t m = slots_.size() - 1;
    for (size_t i = home(key); used_[i];) {
      if (key_of(slots_[i]) == key && drop(slots_[i])) {
        erase_slot(i);  // a later route may now sit at i
        continue;
      }
      i = (i + 1) & m;
    }
  }
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (used_[i]) f(slots_[i]);
  }
  // Empties it; a large array left by a burst is given back.
  void clear();
  size_t size() const { return count_; }
  static uint64_t key_of(const owned_route& r) { return (static_cast<uint64_t>(r.dst) << 32) | r.mask; }

 private:
  size_t home(uint64_t key) const {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return static_cast<size_t>(key) & (slots_.size() - 1);
  }
  void erase_slot(size_t i);
  void grow();
  std::vector<owned_route> slots_;
  std::vector<uint8_t> used_;
  size_t count_ = 0;
};

// What the kernel holds, by prefix (destination << 32 | mask); a prefix can
// hold several routes of one protocol, with different metrics. Most routes
// are the very one the node installed: those are two bits of the node's
// kernel record (kernel_route::held) or of the routing table entry folded in
// its place, and only the others (a route another program put there, the
// old route of a change until the kernel tells it is gone) are kept apart.
// The record's part must be released before the record's installed route
// changes or the record goes.
class kernel_view_routes {
 public:
  explicit kernel_view_routes(kernel_state& kernel) : kernel_(kernel), records_(kernel.routes) {}
  kernel_view_routes(const kernel_view_routes&) = delete;
  kernel_view_routes& operator=(const kernel_view_routes&) = delete;

  template <class F>
  void for_prefix(uint64_t key, F&& f) const {
    if (held_) {
      if (const kernel_route* r = records_.find(key)) {
        if (r->held) f(held_route(*r));
      } else if (const route_entry* e = olsr_folded_entry(kernel_, key); e && e->kernel_held) {
        f(held_route(olsr_folded_record(kernel_, *e)));
      }
    }
    others_.for_prefix(key, f);
  }
  bool holds(uint64_t key) const {
    bool any = false;
    for_prefix(key, [&](const owned_route&) { any = true; });
    return any;
  }
  void add(const owned_route& r);
  // Removes the routes of the prefix for which drop(route) is true.
  template <class P>
  void erase_if(uint64_t key, P&& drop) {
    if (held_) {
      if (kernel_route* r = records_.find(key)) {
        if (r->held && drop(held_route(*r))) {
          r->held = false;
          --held_;
        }
      } else if (route_entry* e = olsr_folded_entry(kernel_, key);
                 e && e->kernel_held && drop(held_route(olsr_folded_record(kernel_, *e)))) {
        e->kernel_held = false;
        --held_;
      }
    }
    others_.erase_if(key, drop);
  }
  template <class F>
  void for_each(F&& f) const {
    if (held_) {
      for (const auto& [key, r] : records_)
        if (r.held) f(held_route(r));
      olsr_for_each_folded(kernel_, [&](const route_entry& e) {
        if (e.kernel_held) f(held_route(olsr_folded_record(kernel_, e)));
      });
    }
    others_.for_each(f);
  }
  void clear();
  size_t size() const { return held_ + others_.size(); }
  // The record's route, when the view holds it there, is kept apart.
  void release(kernel_route& r);
  // Gives back what a burst of routes kept apart left behind.
  void trim() {
    if (others_.size() == 0) others_.clear();
  }
  static uint64_t key_of(const owned_route& r) { return view_route_runs::key_of(r); }

 private:
  static owned_route held_route(const kernel_route& r) {
    return {r.destination, r.mask, r.held_on_link ? 0 : r.have_gateway, r.have_metric};
  }
  kernel_state& kernel_;
  kernel_route_table& records_;
  view_route_runs others_;
  size_t held_ = 0;
};

struct kernel_view {
  explicit kernel_view(kernel_state& kernel) : routes(kernel) {}
  int desc = -1;  // the layer's notification descriptor, -1 when not watching
  kernel_view_routes routes;
  std::vector<uint64_t> touched;  // prefixes notified since the last compare
  bool stale = true;              // a dump is needed before the view is trusted
  uint64_t next_dump_ms = 0;
  int repairs = 0;  // routes added again or removed because the kernel differed
};

// Takes one route notification into the view.
void kernel_view_note(node& n, const kernel_event& e);
// Compares the notified prefixes (all of them after a dump) with what the
// node installed and makes the kernel match.
void kernel_view_compare(node& n);
// Reads the kernel's routes afresh, then compares every prefix.
void kernel_view_reload(node& n);
// The periodic safety net: a reload when KERNEL_COMPARE_MS have passed since
// the last one.
void kernel_view_tick(node& n);
// Everything the node installed is added again at once (the kernel lost it),
// and the view is read afresh.
void kernel_reinstall_all(node& n);
}  // namespace kelp
