// The change step and its deadline.
#include "daemon/changes.hpp"

#include "daemon/node.hpp"
#include "neighborhood/olsr.hpp"
#include "routing/routing_table.hpp"

namespace kelp {

int olsr_process_changes(node& n) {
  if (n.debug_level) {
    if (n.neighborhood_changed) n.out.printf("CHANGES IN NEIGHBORHOOD\n");
    if (n.topology_changed) n.out.printf("CHANGES IN TOPOLOGY\n");
  }
  // The routes are calculated after the MPR set, and that one calculation also covers a pending
  // topology change, so both flags are cleared here.
  if (n.neighborhood_changed) {
    olsr_calculate_mpr_set(n);
    olsr_calculate_routing_table(n);
    n.neighborhood_changed = false;
    n.topology_changed = false;
  } else if (n.topology_changed) {
    olsr_calculate_routing_table(n);
    n.topology_changed = false;
  }
  // Zero stands for no deadline; schedule_changes and run_due_changes both rely on that.
  n.route_deadline_ms = 0;
  return 0;
}

void olsr_changes_after_input(node& n) {
  if (!n.defer_changes) olsr_process_changes(n);
}

void schedule_changes(node& n) {
  if (n.neighborhood_changed) {
    olsr_process_changes(n);
  } else if (n.topology_changed) {
    // Only the first change sets the deadline; later ones do not push it back. With now_ms 5000
    // and a delay of 200 it stays at 5200 however many datagrams follow, and a delay of 0 runs the
    // calculation at once.
    if (n.route_deadline_ms == 0) n.route_deadline_ms = n.now_ms + n.route_delay_ms;
    if (n.now_ms >= n.route_deadline_ms) olsr_process_changes(n);
  }
}

void run_pending_changes(node& n) {
  if (n.neighborhood_changed || n.topology_changed) olsr_process_changes(n);
}

void run_due_changes(node& n) {
  if (n.route_deadline_ms != 0 && n.now_ms >= n.route_deadline_ms) olsr_process_changes(n);
}

}  // namespace kelp
