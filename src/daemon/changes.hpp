// The change step: what a change of the neighborhood or the topology sets
// off (MPR selection, route calculation and, through it, the kernel
// update), and when. HELLO and TC processing only raise the flags; this
// folder decides when the work runs, so that a burst of datagrams costs one
// selection and one calculation.
#pragma once

#include <cstdint>

namespace kelp {

struct node;

// Runs the pending work now: MPR selection after a neighborhood change,
// then the route calculation; clears the flags and the deadline.
int olsr_process_changes(node& n);
// After HELLO, TC or neighborhood-update processing: at once outside a
// receive pass, at the end of the pass inside one (defer_changes).
void olsr_changes_after_input(node& n);
// The end of a receive pass: a neighborhood change runs now; a change of
// the topology alone is due within route_delay_ms.
void schedule_changes(node& n);
// Runs whatever is pending, whatever its deadline: before a reply that
// reports routes or neighbors.
void run_pending_changes(node& n);
// Runs the calculation whose deadline has come.
void run_due_changes(node& n);

}  // namespace kelp
