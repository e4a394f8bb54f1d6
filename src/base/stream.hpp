// Output streams of a node: standard output, standard error and the trace
// stream. A stream is a stdio file, an in-memory capture (tests) or a null
// sink that skips formatting altogether (detached daemon, benchmarks).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kelp {

class stream {
 public:
  enum class kind { null, file, capture };

  stream() = default;
  static stream null_sink() { return stream(); }
  static stream of_file(std::FILE* f) {
    stream s;
    s.kind_ = kind::file;
    s.file_ = f;
    return s;
  }
  static stream capturing() {
    stream s;
    s.kind_ = kind::capture;
    return s;
  }

  bool is_null() const { return kind_ == kind::null; }
  bool is_capture() const { return kind_ == kind::capture; }
  std::FILE* file() const { return file_; }

  void write(const char* text, size_t length);
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vprintf(const char* fmt, va_list ap);
  void flush();
  // True once a write or flush failed (a full disk, a closed descriptor).
  bool error() const;

  // Captured text, for tests.
  const std::string& text() const { return captured_; }
  std::string take() {
    std::string t;
    t.swap(captured_);
    return t;
  }

 private:
  kind kind_ = kind::null;
  std::FILE* file_ = nullptr;
  std::string captured_;
};

}  // namespace kelp
