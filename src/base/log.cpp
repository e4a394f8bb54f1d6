#include "base/log.hpp"

#include <cstdarg>
#include <cstdio>

#include "base/yarl.hpp"

namespace kelp {

namespace {

constexpr int LOG_LINE_SIZE = 256;

}  // namespace

void log_write(log_file& log, const char* message) {
  if (log.log_handle < 0 || !log.sys) return;
  const char* date_str = nullptr;
  if (!log.sys->get_time_str(&date_str) || !date_str) date_str = "";
  char line[LOG_LINE_SIZE];
  int length = std::snprintf(line, sizeof line, "%s> %s\n", date_str, message);
  if (length < 0) return;
  if (length >= LOG_LINE_SIZE) {
    // Cut, but keep the line a line.
    length = LOG_LINE_SIZE - 1;
    line[length - 1] = '\n';
  }
  log.sys->write_to_file(log.log_handle, line, length);
}

void log_printf(log_file& log, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(log.log_text, sizeof log.log_text, fmt, ap);
  va_end(ap);
  log_write(log, log.log_text);
}

}  // namespace kelp
