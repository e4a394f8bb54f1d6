/*
 * Routes text to the sink that the stream's kind selects: printf passes its arguments to vprintf,
 * which formats into the stdio file or appends to captured_.
 */
#include "base/stream.hpp"

namespace kelp {

void stream::write(const char* text, size_t length) {
  switch (kind_) {
    case kind::null:
      return;
    case kind::file:
      if (file_) std::fwrite(text, 1, length, file_);
      return;
    case kind::capture:
      captured_.append(text, length);
      return;
  }
}

void stream::printf(const char* fmt, ...) {
  if (kind_ == kind::null) return;
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
}

void stream::vprintf(const char* fmt, va_list ap) {
  switch (kind_) {
    case kind::null:
      return;
    case kind::file:
      if (file_) std::vfprintf(file_, fmt, ap);
      return;
    case kind::capture: {
      // The first vsnprintf uses up the list it is given, so it works on a copy and leaves ap for
      // the second pass.
      va_list copy;
      va_copy(copy, ap);
      char small[512];
      int n = std::vsnprintf(small, sizeof small, fmt, copy);
      va_end(copy);
      if (n < 0) return;
      // n leaves out the terminating null: 511 characters still fit in small, while 512 take a
      // 513-byte string that is then trimmed to 512.
      if (static_cast<size_t>(n) < sizeof small) {
        captured_.append(small, static_cast<size_t>(n));
      } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        big.resize(static_cast<size_t>(n));
        captured_ += big;
      }
      return;
    }
  }
}

void stream::flush() {
  if (kind_ == kind::file && file_) std::fflush(file_);
}

bool stream::error() const { return kind_ == kind::file && file_ && std::ferror(file_); }

}  // namespace kelp
