#include "base/log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/yarl.hpp"

namespace kelp {

namespace {

constexpr int LOG_LINE_SIZE = 256;

// Keeps one older generation: the full file becomes "<name>.1", replacing
// the one before, and the log starts again empty.
void rotate(log_file& log) {
  log_close(log);
  std::error_code ec;
  std::filesystem::rename(log.path, log.path + ".1", ec);
  // When the rename fails the old file is appended to again, better a log
  // over its cap than none, and the next try waits for another cap's worth.
  if (log_open(log, log.path) && ec) log.size = 0;
}

}  // namespace

bool log_open(log_file& log, const std::string& path) {
  int handle = -1;
  if (!log.sys || !log.sys->open_file(&handle, path.c_str(), 1, 1)) return false;
  log.log_handle = handle;
  log.path = path;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  log.size = ec ? 0 : static_cast<uint64_t>(size);
  return true;
}

bool log_reopen(log_file& log) {
  if (log.path.empty() || !log.sys) return false;
  log_close(log);
  return log_open(log, log.path);
}

bool log_wanted(const log_file& log) {
  return log.log_handle >= 0 && log.sys && !log.sys->discards_writes(log.log_handle);
}

void log_flush(log_file& log) {
  if (log.pending.empty()) return;
  // What a failed write loses is lost: a full disk must not grow the buffer.
  if (log.log_handle >= 0 && log.sys)
    log.sys->write_to_file(log.log_handle, log.pending.data(), static_cast<int>(log.pending.size()));
  log.pending.clear();
}

void log_close(log_file& log) {
  log_flush(log);
  if (log.log_handle >= 0 && log.sys) log.sys->close_handle(log.log_handle);
  log.log_handle = -1;
}

void log_write(log_file& log, const char* message) {
  if (!log_wanted(log)) return;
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
  if (log.cap > 0 && !log.path.empty() && log.size > 0 &&
      log.size + static_cast<uint64_t>(length) > log.cap) {
    rotate(log);
    if (log.log_handle < 0) return;
  }
  if (!log.buffered) {
    if (log.sys->write_to_file(log.log_handle, line, length)) log.size += static_cast<uint64_t>(length);
    return;
  }
  if (log.pending.size() + static_cast<size_t>(length) > LOG_BUFFER_SIZE) log_flush(log);
  if (log.pending.capacity() < LOG_BUFFER_SIZE) log.pending.reserve(LOG_BUFFER_SIZE);
  log.pending.append(line, static_cast<size_t>(length));
  log.size += static_cast<uint64_t>(length);
}

void log_printf(log_file& log, const char* fmt, ...) {
  // log_text keeps the last message also while no log is open.
  if (log.log_handle >= 0 && !log_wanted(log)) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(log.log_text, sizeof log.log_text, fmt, ap);
  va_end(ap);
  log_write(log, log.log_text);
}

}  // namespace kelp
