// Tracing: levels, event lines, packet histories and packet dumps.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "base/log.hpp"
#include "base/stream.hpp"
#include "base/time.hpp"

namespace kelp {

struct node;
struct interface;
struct packet_history;

struct trace_state {
  trace_state() = default;
  // A node that ends with a trace file open closes it.
  ~trace_state();
  trace_state(const trace_state&) = delete;
  trace_state& operator=(const trace_state&) = delete;

  bool open = false;            // trace_stream is open
  bool on_stderr = false;       // trace_stream is the node's standard error (-t without a file)
  int handle = -1;              // descriptor of the trace file, -1 for standard error
  stream out;                   // the trace file's stream while a file is open
  std::string path;             // of the open trace file, for trace_reopen
  bool no_follow = false;       // the name came from the network
  uint64_t cap = LOG_SIZE_CAP;  // the log's size cap, for the trace file; 0: none
  int trace_enabled = 0;
  int trace_packets = 0;
  int trace_history = 0;
  int trace_contents = 0;
  timeval last_event_time;
  // A copy: the layer's buffer may change or vanish, and a failed read goes
  // on with the text taken last.
  std::string time_text;
  // trace_on gave the node real standard streams in place of null sinks, so
  // that prints land in the trace file; trace_off puts the sinks back.
  bool out_was_null = false;
  bool err_was_null = false;
};

// The trace stream, or null while none is open.
stream* trace_stream(node& n);
// Takes the layer's time text into n.trace.time_text; on failure says so on
// standard error, keeps the previous text and returns false.
bool trace_take_time_text(node& n);

// no_follow: the name came from the network; refuse a symbolic link.
void trace_on(node& n, const char* file_name, bool no_follow = false);
void trace_off(node& n);
// Opens the trace file's path again and moves the trace stream and the
// standard streams onto the new file (SIGHUP, after logrotate moved it).
// Nothing changes while no file is open or when the new one cannot be opened.
void trace_reopen(node& n);
// Past its cap (the log's, LOG_SIZE_CAP) the trace file is renamed to "<name>.1" (one older
// generation, replaced each time: a trace is for the moment, and this way
// a flood cannot pile up files either) and started again: a traced flood
// would otherwise fill the disk. Called after each receive pass and tick.
void trace_check_size(node& n);
void trace_next_level(node& n);
// Makes standard error the trace stream (-t without a trace file).
void trace_to_stderr(node& n);
void trace_event(node& n, const char* action, uint32_t address, interface* iface, int timer);

// Sets up the interface's two rings; their slots are allocated when the
// history level is reached (or now, when it is on already).
void traceinit(node& n, interface& iface);
// Gives the rings their slots; on failure says so, turns the history level
// off and returns false.
bool trace_fill_rings(node& n, interface& iface);
void trace_record_packet(packet_history& ring, const sockaddr_in& peer, const uint8_t* bytes, int length);
// Dumps to the trace stream; reads no byte at or past size.
void trace_dump_packet(node& n, const char* direction, const sockaddr_in& peer, const uint8_t* bytes,
                       int size);
void trace_dump_interface(node& n, interface& iface);
void trace_dump_history(node& n, const char* direction, packet_history& ring);

}  // namespace kelp
