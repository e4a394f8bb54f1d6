/*
 * Turns a printf-style call into one finished text for the sink's writer, and maps levels to names
 * and back through a single table, so that parsing accepts just what printing produces. A level is
 * tested against the sink before anything is formatted, and that test also covers a sink without a
 * writer.
 */
#include "base/event.hpp"

#include <cstdio>

namespace kelp {

namespace {

struct level_name {
  event_level level;
  const char* name;
};

constexpr level_name LEVELS[] = {
    {event_level::error, "error"}, {event_level::warning, "warning"}, {event_level::notice, "notice"},
    {event_level::info, "info"},   {event_level::debug, "debug"},
};

}  // namespace

const char* event_level_name(event_level l) {
  for (const auto& e : LEVELS)
    if (e.level == l) return e.name;
  return "?";
}

bool parse_event_level(const std::string& text, event_level* level) {
  for (const auto& e : LEVELS)
    if (text == e.name) {
      *level = e.level;
      return true;
    }
  return false;
}

void event(event_sink& s, event_level l, const char* fmt, ...) {
  if (!s.wants(l)) return;
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string text;
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    // A text of 300 characters gets 301 bytes, as vsnprintf ends with a null that the second
    // resize drops. The first pass has used up ap, so it is started again.
    text.resize(static_cast<size_t>(n) + 1);
    va_start(ap, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    va_end(ap);
    text.resize(static_cast<size_t>(n));
  }
  s.write(l, text);
}

std::string event_stderr_line(int pid, event_level l, const std::string& text) {
  return "kelpd[" + std::to_string(pid) + "]: " + event_level_name(l) + ": " + text + "\n";
}

}  // namespace kelp
