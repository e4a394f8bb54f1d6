/*
 * Runs the stop sequence: kernel routes are deleted before the system layer closes, and the log is
 * flushed last.
 */
#include "daemon/shutdown.hpp"

#include "base/log.hpp"
#include "daemon/node.hpp"
#include "routing/kernel_routes.hpp"

namespace kelp {

int olsr_shutdown(node& n, int signal_number) {
  olsr_delete_kernel_routes(n);
  n.sys->cleanup();
  n.out.printf("\n ******************** Kelpd: Bye Bye !!!  ********************\n");
  n.out.flush();
  log_flush(n.log);
  return signal_number;
}

}  // namespace kelp
