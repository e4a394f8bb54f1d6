// Entry point: the process-level work (streams, signals, exit) around the node.
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/node.hpp"
#include "daemon/process.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/startup.hpp"
#include "daemon/timer.hpp"
#include "platform/linux_yarl.hpp"
#include "routing/kernel_routes.hpp"

int main(int argc, char** argv) {
  kelp::buffer_standard_output();

  kelp::linux_yarl sys;
  kelp::node n(sys);
  kelp::use_null_sinks_for_null_device(n);
  // Installed before start-up so that a signal arriving meanwhile is not
  // lost: the stop sequence then runs before the first wait.
  kelp::install_stop_handlers();
  kelp::install_reopen_handler();

  std::vector<std::string> args(argv, argv + argc);
  if (auto status = kelp::olsr_startup(n, args)) {
    std::fflush(stdout);
    std::fflush(stderr);
    return *status;
  }

  int sig;
  while ((sig = kelp::stop_signal()) == 0) {
    if (kelp::take_reopen_request()) kelp::reopen_files(n);
    kelp::main_loop_once(n);
  }

  int status = kelp::olsr_shutdown(n, sig);
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
