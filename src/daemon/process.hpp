// Process-level helpers of the daemon: the stop signals and the null sinks
// for standard streams that lead nowhere.
#pragma once

namespace kelp {

struct node;

// SIGINT and SIGTERM only record the signal; the main loop runs the stop
// sequence between two events. Installed without SA_RESTART so that a wait
// in progress returns at once.
void install_stop_handlers();
// SIGHUP only records the request; the main loop reopens the log and the
// trace file between two events (log rotation).
void install_reopen_handler();
// True once per SIGHUP received since the last call.
bool take_reopen_request();
// Reopens the log and the trace file under their names. A log that cannot be
// opened is reported on standard error (the trace while one is open).
void reopen_files(node& n);
// Every tick: opens again a log that a reopen or a rotation lost, and says
// once that it is lost, and again when it is back.
void retry_lost_log(node& n);
// The signal number of the first stop request, or 0.
int stop_signal();
// For tests: forget a recorded stop request.
void clear_stop_signal();
// True when the descriptor is the null device.
bool is_null_device(int fd);
// Makes the node's out/err null sinks when standard output/error is the
// null device (the detached daemon), so its unconditional prints cost nothing.
void use_null_sinks_for_null_device(node& n);
// Sets the writer that start-up gives the node's events: syslog (LOG_DAEMON,
// ident kelpd, the pid), warnings and errors also on standard error unless
// it is the null device; with -e everything on standard error instead.
void install_event_writer(node& n);

}  // namespace kelp
