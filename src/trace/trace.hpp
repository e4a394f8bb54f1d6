// Tracing: levels, event lines, packet histories and packet dumps.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "core/stream.hpp"
#include "core/time.hpp"

namespace kelp {

struct node;
struct interface;
struct packet_history;

struct trace_state {
  bool open = false;        // trace_stream is open
  int handle = -1;          // descriptor of the trace file, -1 for standard error
  stream out;               // trace_stream
  int trace_enabled = 0;
  int trace_packets = 0;
  int trace_history = 0;
  int trace_contents = 0;
  timeval last_event_time;
  const char* time_text = "";
};

// no_follow: the name came from the network; refuse a symbolic link.
void trace_on(node& n, const char* file_name, bool no_follow = false);
void trace_off(node& n);
void trace_next_level(node& n);
// Makes standard error the trace stream (-t without a trace file).
void trace_to_stderr(node& n);
void trace_event(node& n, const char* action, uint32_t address, interface* iface, int timer);

void traceinit(node& n, interface& iface);
void trace_record_packet(packet_history& ring, const sockaddr_in& peer, const uint8_t* bytes, int length);
void trace_dump_packet(node& n, const char* direction, const sockaddr_in& peer, const uint8_t* bytes, int size);
void trace_dump_interface(node& n, interface& iface);
void trace_dump_history(node& n, const char* direction, packet_history& ring);

}  // namespace kelp
