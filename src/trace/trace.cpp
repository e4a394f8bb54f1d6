// Placeholder until this part is built.
#include "core/node.hpp"
#include "trace/trace.hpp"

namespace kelp {
void trace_on(node&, const char*, bool) {}
void trace_off(node&) {}
void trace_next_level(node&) {}
void trace_to_stderr(node&) {}
void trace_event(node&, const char*, uint32_t, interface*, int) {}
void traceinit(node&, interface&) {}
void trace_record_packet(packet_history&, const sockaddr_in&, const uint8_t*, int) {}
void trace_dump_packet(node&, const char*, const sockaddr_in&, const uint8_t*, int) {}
void trace_dump_interface(node&, interface&) {}
void trace_dump_history(node&, const char*, packet_history&) {}
}  // namespace kelp
