// The log file: one line per event, "<date and time>> <message>".
#pragma once

#include <cstdint>

namespace kelp {

class yarl;

constexpr int LOG_TEXT_SIZE = 100;

struct log_file {
  yarl* sys = nullptr;
  int log_handle = -1;  // -1 while no log is open: writes are dropped
  char log_text[LOG_TEXT_SIZE] = {};
};

void log_write(log_file& log, const char* message);
// Formats into log_text and writes it; cut to fit.
void log_printf(log_file& log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kelp
