// Placeholder until this part is built.
#include "core/node.hpp"
#include "core/log.hpp"

namespace kelp {
int open_socket(node&, int, int, const sockaddr_in&) { return -1; }
void receive_packets(node&, int) {}
void log_write(node&, const char*) {}
void log_printf(node&, const char*, ...) {}
}  // namespace kelp
