// Operator events: what an operator needs to know of a running daemon
// (start, stop, neighbors, MPRs, routes, link, address, caps, kernel
// repairs), one short line each with a level. The log file stays the
// protocol's own record; events go where the host collects them (syslog,
// or standard error in a container). The writer is installed by the
// process code; tests install one that captures.
#pragma once

#include <cstdarg>
#include <functional>
#include <string>

namespace kelp {

// The levels, numbered as syslog numbers its priorities.
enum class event_level : int { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

const char* event_level_name(event_level l);
// Parses "error", "warning", "notice", "info" or "debug"; false otherwise.
bool parse_event_level(const std::string& text, event_level* level);

struct event_sink {
  // Events above this level are not formatted at all.
  event_level level = event_level::info;
  // -e: events on standard error instead of syslog.
  bool to_stderr = false;
  // Null: events are dropped (the relaunching parent, most tests).
  std::function<void(event_level, const std::string&)> write;

  bool wants(event_level l) const { return write && static_cast<int>(l) <= static_cast<int>(level); }
};

void event(event_sink& s, event_level l, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The line an event makes on standard error: "kelpd[PID]: LEVEL: TEXT\n".
std::string event_stderr_line(int pid, event_level l, const std::string& text);

}  // namespace kelp
