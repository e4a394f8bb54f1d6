#include "base/log.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/yarl.hpp"

namespace kelp {

namespace {

constexpr int LOG_LINE_SIZE = 256;

// One scheme of names for the daemon's own rotation and logrotate's
// (dateext, dateformat -%Y%m%d-%H%M%S): "<name>-YYYYMMDD-HHMMSS", local
// time, compressed or not. Either one may make a generation; neither ever
// overwrites the other's.
std::string generation_name(const std::string& path, std::time_t t) {
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "";
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "-%Y%m%d-%H%M%S", &tm);
  return path + stamp;
}

// Removes the oldest generations beyond LOG_GENERATIONS, whoever made them.
void prune(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(path);
  const std::string base = p.filename().string();
  std::vector<std::string> found;
  for (const auto& e :
       fs::directory_iterator(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (is_log_generation(base, name)) found.push_back(e.path().string());
  }
  if (found.size() <= LOG_GENERATIONS) return;
  std::sort(found.begin(), found.end());  // the stamp sorts by time
  for (size_t i = 0; i + LOG_GENERATIONS < found.size(); ++i) fs::remove(found[i], ec);
}

// The full file becomes a dated generation and the log starts again empty.
void rotate(log_file& log) {
  const std::string older = generation_name(log.path, std::time(nullptr));
  std::error_code ec;
  // At most one generation a second: the next second's line takes it.
  if (older.empty() || std::filesystem::exists(older, ec)) return;
  log_close(log);
  std::filesystem::rename(log.path, older, ec);
  // When the rename fails the old file is appended to again, better a log
  // over its cap than none, and the next try waits for another cap's worth.
  if (!log_open(log, log.path))
    log.lost_errno = errno ? errno : EIO;
  else if (ec)
    log.size = 0;
  if (!ec) prune(log.path);
}

}  // namespace

bool is_log_generation(const std::string& base, const std::string& name) {
  // base, '-', 8 digits, '-', 6 digits, then nothing or an extension.
  constexpr size_t STAMP = 16;
  if (name.size() < base.size() + STAMP || name.compare(0, base.size(), base) != 0) return false;
  const char* s = name.c_str() + base.size();
  for (size_t i = 0; i < STAMP; ++i) {
    const bool dash = i == 0 || i == 9;
    if (dash ? s[i] != '-' : !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return name.size() == base.size() + STAMP || s[STAMP] == '.';
}

bool log_open(log_file& log, const std::string& path) {
  int handle = -1;
  if (!log.sys || !log.sys->open_file(&handle, path.c_str(), 1, 1)) return false;
  log.log_handle = handle;
  log.path = path;
  log.lost_errno = 0;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  log.size = ec ? 0 : static_cast<uint64_t>(size);
  return true;
}

bool log_reopen(log_file& log) {
  if (log.path.empty() || !log.sys) return false;
  log_close(log);
  if (log_open(log, log.path)) return true;
  const int e = errno ? errno : EIO;
  log.lost_errno = e;
  errno = e;
  return false;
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
  if (!log_wanted(log)) {
    if (log.log_handle < 0 && log.lost_errno) ++log.lost_lines;
    return;
  }
  const char* date_str = nullptr;
  if (!log.sys->get_time_str(&date_str) || !date_str) date_str = "";
  // "<date>> <message>\n", put together by hand: a busy node writes a line
  // per datagram, and a format call per line was a visible share of its time.
  char line[LOG_LINE_SIZE];
  int length = 0;
  auto put = [&](const char* text, size_t size) {
    const size_t room = static_cast<size_t>(LOG_LINE_SIZE - 1 - length);
    std::memcpy(line + length, text, std::min(size, room));
    length += static_cast<int>(std::min(size, room));
    return size <= room;
  };
  const bool whole = put(date_str, std::strlen(date_str)) && put("> ", 2) &&
                     put(message, std::strlen(message)) && put("\n", 1);
  line[length] = '\0';
  // Cut, but keep the line a line.
  if (!whole) line[length - 1] = '\n';
  if (log.cap > 0 && !log.path.empty() && log.size > 0 &&
      log.size + static_cast<uint64_t>(length) > log.cap) {
    rotate(log);
    if (log.log_handle < 0) {
      ++log.lost_lines;
      return;
    }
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
  if (!std::strchr(fmt, '%')) {
    // A fixed text (most lines, "---OLSR_INPUT" per datagram among them)
    // needs no formatting; cut as vsnprintf would cut it.
    const size_t size = std::min(std::strlen(fmt), sizeof log.log_text - 1);
    std::memcpy(log.log_text, fmt, size);
    log.log_text[size] = '\0';
  } else {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(log.log_text, sizeof log.log_text, fmt, ap);
    va_end(ap);
  }
  log_write(log, log.log_text);
}

}  // namespace kelp
