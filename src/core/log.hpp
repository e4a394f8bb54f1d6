// The UDP socket, the receive pass and the log file.
#pragma once

#include <netinet/in.h>

namespace kelp {

struct node;

// Datagrams one receive pass handles before it returns to the main loop, so
// that a steady stream of datagrams cannot hold the ticks back.
constexpr int MAX_DATAGRAMS_PER_PASS = 256;
constexpr int LOG_TEXT_SIZE = 100;

int open_socket(node& n, int family, int type, const sockaddr_in& address);
void receive_packets(node& n, int sock);
void log_write(node& n, const char* message);
// Formats into the node's log_text and writes it; cut to fit.
void log_printf(node& n, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kelp
