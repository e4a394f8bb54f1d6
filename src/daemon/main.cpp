// Entry point: the process-level work (streams, signals, exit) around the node.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "daemon/events.hpp"
#include "daemon/node.hpp"
#include "daemon/pid_file.hpp"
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
  kelp::install_event_writer(n);

  std::vector<std::string> args(argv, argv + argc);
  if (auto status = kelp::olsr_startup(n, args)) {
    // In the foreground standard error has told why already.
    if (*status != 0 && (n.err.is_null() || n.events.to_stderr)) kelp::report_failed_start(n, *status);
    std::fflush(stdout);
    std::fflush(stderr);
    return *status;
  }

  // For logrotate and init scripts; the daemon runs on without one.
  const std::string pid_path = kelp::pid_file_path(kelp::run_dir(), n.interface_list.front()->name);
  std::string why;
  bool pid_written = kelp::write_pid_file(pid_path, ::getpid(), why);
  if (!pid_written) {
    n.err.printf("kelpd: warning: no pid file: %s\n", why.c_str());
    kelp::log_printf(n.log, "no pid file: %s", why.c_str());
  }

  n.input_waits_for_output = true;
  int sig;
  while ((sig = kelp::stop_signal()) == 0) {
    if (kelp::take_reopen_request()) kelp::reopen_files(n);
    kelp::main_loop_once(n);
  }

  kelp::report_stop(n, sig);
  int status = kelp::olsr_shutdown(n, sig);
  if (pid_written) kelp::remove_pid_file(pid_path, ::getpid());
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}
