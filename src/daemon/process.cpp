/*
 * Connects process-wide signals, log files and standard streams to the node. The handlers only set
 * flags, which ordinary code reads later through stop_signal and take_reopen_request, so no file
 * is touched inside a handler. reopen_files and retry_lost_log share the log's loss state:
 * reported keeps the loss message from repeating, and log_is_back clears it with the line count.
 * Operator messages go to the open trace or to n.err, while events go through the writer installed
 * here.
 */
#include "daemon/process.hpp"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/log.hpp"
#include "daemon/node.hpp"
#include "trace/trace.hpp"

namespace kelp {

namespace {

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reopen_requested = 0;

extern "C" void on_reopen_signal(int) { reopen_requested = 1; }

extern "C" void on_stop_signal(int sig) {
  // The first signal wins: SIGTERM after SIGINT leaves SIGINT as the number returned.
  if (stop_requested == 0) stop_requested = sig;
}

}  // namespace

void install_stop_handlers() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the wait must end so the loop sees the flag
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void install_reopen_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_reopen_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART, as for the stop signals
  sigaction(SIGHUP, &sa, nullptr);
}

bool take_reopen_request() {
  if (!reopen_requested) return false;
  // One flag holds any number of signals, so several SIGHUPs before this call lead to one reopen.
  reopen_requested = 0;
  return true;
}

namespace {

// Standard error, or the trace while one is open: it then has standard error.
stream& operator_stream(node& n) {
  stream* t = trace_stream(n);
  return t ? *t : n.err;
}

void report_lost_log(node& n) {
  stream& s = operator_stream(n);
  s.printf("kelpd: cannot reopen the log %s: %s; lines are lost until it opens, tried again every tick\n",
           n.log.path.c_str(), std::strerror(n.log.lost_errno));
  s.flush();
  n.log.reported = true;
}

void log_is_back(node& n) {
  log_write(n.log, "Log reopened \n");
  // A plain rotation that lost nothing skips this report and leaves only the line above in the
  // log.
  if (n.log.reported || n.log.lost_lines) {
    stream& s = operator_stream(n);
    s.printf("kelpd: the log %s is open again; %llu lines were lost\n", n.log.path.c_str(),
             static_cast<unsigned long long>(n.log.lost_lines));
    s.flush();
    log_printf(n.log, "%llu lines lost while the log could not be opened",
               static_cast<unsigned long long>(n.log.lost_lines));
  }
  // Cleared only after both messages have used the count; the next loss starts from zero and is
  // reported anew.
  n.log.lost_lines = 0;
  n.log.reported = false;
}

}  // namespace

void reopen_files(node& n) {
  if (log_reopen(n.log)) {
    log_is_back(n);
    event(n.events, event_level::info, "log reopened: %s", n.log.path.c_str());
  } else {
    // Saved first, because printing the report may change errno before the event uses it.
    const int e = errno;
    report_lost_log(n);
    event(n.events, event_level::error, "cannot reopen the log %s: %s", n.log.path.c_str(), std::strerror(e));
  }
  trace_reopen(n);
}

void retry_lost_log(node& n) {
  if (!log_lost(n.log)) return;
  if (log_reopen(n.log))
    log_is_back(n);
  else if (!n.log.reported)
    report_lost_log(n);
}

int stop_signal() { return stop_requested; }

void clear_stop_signal() { stop_requested = 0; }

bool is_null_device(int fd) {
  struct stat st {
  }, null_st{};
  // If either lookup fails the answer is false, so the stream keeps its real sink.
  if (::fstat(fd, &st) != 0 || ::stat("/dev/null", &null_st) != 0) return false;
  // Any node of the null character device counts, wherever it was opened.
  return S_ISCHR(st.st_mode) && S_ISCHR(null_st.st_mode) && st.st_rdev == null_st.st_rdev;
}

void use_null_sinks_for_null_device(node& n) {
  if (is_null_device(STDOUT_FILENO)) n.out = stream::null_sink();
  if (is_null_device(STDERR_FILENO)) n.err = stream::null_sink();
}

void install_event_writer(node& n) {
  // The writer holds a reference to n, so the node must outlive it and stay at the same address.
  n.process_event_writer = [&n](event_level l, const std::string& text) {
    // Lower numbers are more severe, as in syslog, which receives the same value as its priority
    // below.
    const bool on_stderr = n.events.to_stderr || static_cast<int>(l) <= static_cast<int>(event_level::warning);
    if (on_stderr && !n.err.is_null()) {
      const std::string line = event_stderr_line(static_cast<int>(::getpid()), l, text);
      n.err.write(line.data(), line.size());
      n.err.flush();
    }
    if (n.events.to_stderr) return;
    static bool opened = false;
    if (!opened) {
      ::openlog("kelpd", LOG_PID, LOG_DAEMON);
      opened = true;
    }
    ::syslog(static_cast<int>(l), "%s", text.c_str());
  };
}

}  // namespace kelp
