// The log file: one line per event, "<date and time>> <message>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelp {

class yarl;

constexpr int LOG_TEXT_SIZE = 100;
// Past this size the log is renamed to "<name>-YYYYMMDD-HHMMSS" and started
// again: a busy node writes a line per datagram. logrotate's snippet uses
// the same names, and at most LOG_GENERATIONS older files are kept.
constexpr uint64_t LOG_SIZE_CAP = 16u * 1024 * 1024;
constexpr size_t LOG_GENERATIONS = 4;

struct log_file {
  yarl* sys = nullptr;
  int log_handle = -1;  // -1 while no log is open: writes are dropped
  char log_text[LOG_TEXT_SIZE] = {};
  // Set by log_open; without a path the log is neither reopened nor rotated.
  std::string path;
  uint64_t size = 0;            // bytes in the file, as far as this process knows
  uint64_t cap = LOG_SIZE_CAP;  // 0: no cap
  // Set when a reopen or a rotation could not open the file again (the
  // errno of that open): lines are dropped, and counted, until a retry
  // succeeds. reported: the loss has been told.
  int lost_errno = 0;
  uint64_t lost_lines = 0;
  bool reported = false;
};

// True while the log has a path but no open file since a reopen or a
// rotation failed.
inline bool log_lost(const log_file& log) { return log.lost_errno != 0 && log.log_handle < 0; }

// Opens (creates or appends) the log at path; false with errno set.
bool log_open(log_file& log, const std::string& path);
// Closes the log and opens its path again, so that a log moved away by
// logrotate is followed by a new file (SIGHUP). False with errno set when
// the new file cannot be opened; writes are dropped (and counted) until a
// reopen succeeds.
bool log_reopen(log_file& log);
void log_write(log_file& log, const char* message);
// True when name (a file name) is an older generation of the log named base.
bool is_log_generation(const std::string& base, const std::string& name);
// Formats into log_text and writes it; cut to fit.
void log_printf(log_file& log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kelp
