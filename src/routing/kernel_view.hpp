// What the kernel holds of kelpd's routes on the node's device, followed
// through the layer's notifications and, as a safety net, a dump at most
// every KERNEL_COMPARE_MS; and the comparison of that view with what the
// node installed, which repairs a route lost behind its back and removes
// one of its protocol that it never installed.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/yarl.hpp"

namespace kelp {

struct node;

constexpr uint64_t KERNEL_COMPARE_MS = 30000;

struct kernel_view {
  int desc = -1;  // the layer's notification descriptor, -1 when not watching
  // Routes by prefix (destination << 32 | mask); a prefix can hold several
  // routes of one protocol, with different metrics.
  std::unordered_map<uint64_t, std::vector<owned_route>> routes;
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
