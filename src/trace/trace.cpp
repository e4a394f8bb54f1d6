// Trace control: opening and closing the trace stream, the levels and the
// event lines. Packet histories and dumps are in dump.cpp.
#include "trace/trace.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "daemon/node.hpp"

namespace kelp {

trace_state::~trace_state() {
  if (open && !on_stderr && out.file()) std::fclose(out.file());
}

stream* trace_stream(node& n) {
  if (!n.trace.open) return nullptr;
  return n.trace.on_stderr ? &n.err : &n.trace.out;
}

bool trace_take_time_text(node& n) {
  const char* text = nullptr;
  if (n.sys->get_time_str(&text) && text) {
    n.trace.time_text = text;
    return true;
  }
  n.err.printf("Unable to get current time string\n");
  return false;
}

void trace_on(node& n, const char* file_name, bool no_follow) {
  trace_state& t = n.trace;
  if (t.open) return;
  // An absolute name stands as given; a relative one is taken in the node's directory.
  std::string path = file_name[0] == '/' ? std::string(file_name) : n.path(file_name);
  int handle = -1;
  if (!n.sys->open_file(&handle, path.c_str(), 1, no_follow ? OPEN_NO_FOLLOW : 1)) {
    int e = errno;
    log_printf(n.log, "Cannot syslog to %s: error %s\n", file_name, std::strerror(e));
    return;
  }
  std::FILE* f = ::fdopen(handle, "a");
  if (!f) {
    int e = errno;
    n.sys->close_handle(handle);
    log_printf(n.log, "Cannot syslog to %s: error %s\n", file_name, std::strerror(e));
    return;
  }
  read_clock(*n.sys, &n.now, &n.now_ms);
  n.sys->std_streams_onto(handle);
  // Prints are meant to land in the trace file; a node that had nowhere to
  // print (detached) gets the real standard streams while tracing lasts.
  t.out_was_null = n.out.is_null();
  t.err_was_null = n.err.is_null();
  if (t.out_was_null) n.out = stream::of_file(stdout);
  if (t.err_was_null) n.err = stream::of_file(stderr);

  t.out = stream::of_file(f);
  t.handle = handle;
  t.path = path;
  t.cap = n.log.cap;
  t.no_follow = no_follow;
  t.on_stderr = false;
  t.open = true;
  t.trace_enabled = 1;
  trace_take_time_text(n);
  t.out.printf("Tracing enabled %s\n", t.time_text.c_str());
  t.out.flush();
}

void trace_reopen(node& n) {
  trace_state& t = n.trace;
  if (!t.open || t.on_stderr || !t.out.file() || t.path.empty()) return;
  int handle = -1;
  if (!n.sys->open_file(&handle, t.path.c_str(), 1, t.no_follow ? OPEN_NO_FOLLOW : 1)) {
    log_printf(n.log, "Cannot reopen trace file %s: %s\n", t.path.c_str(), std::strerror(errno));
    return;
  }
  std::FILE* f = ::fdopen(handle, "a");
  if (!f) {
    int e = errno;
    n.sys->close_handle(handle);
    log_printf(n.log, "Cannot reopen trace file %s: %s\n", t.path.c_str(), std::strerror(e));
    return;
  }
  t.out.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  n.sys->std_streams_onto(handle);
  std::fclose(t.out.file());
  t.out = stream::of_file(f);
  t.handle = handle;
}

void trace_check_size(node& n) {
  trace_state& t = n.trace;
  if (!t.open || t.on_stderr || !t.out.file() || t.path.empty() || t.cap == 0) return;
  t.out.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::error_code ec;
  const auto size = std::filesystem::file_size(t.path, ec);
  if (ec || size <= t.cap) return;
  std::filesystem::rename(t.path, t.path + ".1", ec);
  if (ec) return;  // appended to again; the next check tries once more
  trace_reopen(n);
}

void trace_to_stderr(node& n) {
  trace_state& t = n.trace;
  if (t.open) return;
  t.open = true;
  t.on_stderr = true;
  t.handle = -1;
}

void trace_off(node& n) {
  trace_state& t = n.trace;
  if (t.trace_enabled == 0) return;
  if (stream* s = trace_stream(n)) {
    if (trace_take_time_text(n)) {
      s->printf("Tracing disabled %s\n", t.time_text.c_str());
      s->flush();
    }
    // Standard error is the process's own stream: it is not closed here,
    // only pointed at the null device below with standard output.
    if (!t.on_stderr && t.out.file()) std::fclose(t.out.file());
    t.out = stream::null_sink();
    t.open = false;
    t.on_stderr = false;
    t.handle = -1;
    // Descriptors 1 and 2 referred to the trace file (or were the stream
    // itself). Left closed, the next file or socket the daemon opens would
    // take number 1 or 2 and receive every later print.
    n.sys->std_streams_to_null();
    if (t.out_was_null) n.out = stream::null_sink();
    if (t.err_was_null) n.err = stream::null_sink();
    t.out_was_null = t.err_was_null = false;
  }
  t.trace_enabled = 0;
  t.trace_history = 0;
  t.trace_packets = 0;
  t.trace_contents = 0;
}

void trace_next_level(node& n) {
  trace_state& t = n.trace;
  read_clock(*n.sys, &n.now, &n.now_ms);
  const char* what = nullptr;  // the level a line announces
  if (t.trace_enabled == 0) {
    t.trace_enabled = 1;
  } else if (t.trace_packets == 0) {
    t.trace_packets = 1;
    t.trace_history = 0;
    t.trace_contents = 0;
    what = "packets";
  } else if (t.trace_history == 0) {
    t.trace_history = 1;
    what = "history";
    for (const auto& iface : n.interface_list)
      if (t.trace_history && iface->input_history.owner) trace_fill_rings(n, *iface);
  } else {
    ++t.trace_packets;
    ++t.trace_contents;
    t.trace_history = 0;
    what = "packet contents";
  }
  stream* s = trace_stream(n);
  if (!s) return;
  if (what) {
    trace_take_time_text(n);
    s->printf("Tracing %s started %s\n", what, t.time_text.c_str());
  }
  s->flush();
}

void trace_event(node& n, const char* action, uint32_t address, interface* iface, int timer) {
  trace_state& t = n.trace;
  stream* s = trace_stream(n);
  if (!s) return;
  if (!(n.now == t.last_event_time)) {
    trace_take_time_text(n);
    s->printf("\n%.19s:\n", t.time_text.c_str());
    t.last_event_time = n.now;
  }
  s->printf("%s address : %s,  timer %d\n", action, address_text(address).s, timer);
  if (t.trace_history && !t.trace_packets && iface) trace_dump_interface(n, *iface);
  s->flush();
  if (s->error()) trace_off(n);
}

}  // namespace kelp
