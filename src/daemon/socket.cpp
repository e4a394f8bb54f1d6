// The one UDP socket (create, broadcast, receive buffer, bind) and the
// receive pass that hands each datagram to the input path.
#include "daemon/socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/log.hpp"
#include "daemon/changes.hpp"
#include "daemon/input.hpp"
#include "daemon/node.hpp"
#include "daemon/timer.hpp"
#include "trace/trace.hpp"

namespace kelp {

namespace {

constexpr int RCVBUF_FIRST = 127 * 1024;
constexpr int RCVBUF_LAST = 8192;
constexpr int RCVBUF_STEP = 1024;

template <class Handler>
void receive_pass(node& n, int sock, bool until_due, Handler&& handle) {
  uint8_t inbuf[MAXPACKETSIZE];
  // Bounded so that a flood cannot hold back a due tick: what is left waits
  // for the next wake-up of the main loop. The count alone is not enough
  // when each datagram is slow to handle (debug prints), so the pass also
  // ends once the tick or the output packet's deadline is due, unless the
  // datagrams waited for that deadline on purpose.
  for (int i = 0; i < MAX_DATAGRAMS_PER_PASS; ++i) {
    if (i > 0 && !n.sys->may_have_datagram(sock)) return;
    if (until_due) {
      const uint64_t wake = next_wakeup_ms(n);
      if (i > 0 && wake != 0 && n.sys->get_curr_time() >= wake) return;
    }
    sockaddr_in from{};
    int fromlen = sizeof(sockaddr_in);
    int arrival = 0;
    long length = n.sys->recv_datagram(sock, inbuf, MAXPACKETSIZE, &from, &fromlen, &arrival);
    if (length <= 0) {
      int e = errno;
      if (length < 0 && e != EAGAIN && e != EWOULDBLOCK) n.err.printf("recvfrom: %s\n", std::strerror(e));
      return;
    }
    if (fromlen != static_cast<int>(sizeof(sockaddr_in))) return;
    ++n.traffic.received_datagrams;
    n.traffic.received_bytes += static_cast<uint64_t>(length);
    handle(from, inbuf, static_cast<int>(length), arrival, n.sys->last_destination());
  }
}

}  // namespace

int open_socket(node& n, int family, int type, const sockaddr_in& address) {
  int sock = -1;
  if (!n.sys->create_socket(&sock, family, type, 0, 0)) {
    const char* why = std::strerror(errno);
    n.err.printf("socket: %s\n", why);
    log_printf(n.log, "socket: %s\n", why);
    return -1;
  }

  int on = 1;
  if (n.sys->set_socket_option(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    log_printf(n.log, "setsockopt SO_BROADCAST: %s\n", std::strerror(errno));
    n.sys->close_socket(sock);
    return -1;
  }

  // Ask for a large buffer and settle for less; the system default will do
  // when even the smallest size is refused.
  for (int size = RCVBUF_FIRST;; size -= RCVBUF_STEP) {
    if (n.sys->set_socket_option(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) >= 0) break;
    if (size <= RCVBUF_LAST) {
      log_printf(n.log, "setsockopt SO_RCVBUF: %s\n", std::strerror(errno));
      break;
    }
  }

  // Input checks the interface each datagram arrived on.
  if (!n.sys->enable_arrival_info(sock))
    log_printf(n.log, "setsockopt IP_PKTINFO: %s\n", std::strerror(errno));

  if (n.sys->bind(sock, &address) < 0) {
    const char* why = std::strerror(errno);
    n.err.printf("bind: %s\n", why);
    log_printf(n.log, "bind: %s\n", why);
    n.sys->close_socket(sock);
    return -1;
  }
  // Not fatal: input drops its own broadcasts by address anyway, only later.
  if (!n.sys->drop_own_broadcasts(sock, ntohs(address.sin_port)))
    log_printf(n.log, "setsockopt SO_ATTACH_FILTER: %s\n", std::strerror(errno));
  return sock;
}

namespace {

void receive_to_input(node& n, int sock, bool until_due) {
  n.defer_changes = true;
  receive_pass(
      n, sock, until_due, [&n](const sockaddr_in& from, const uint8_t* bytes, int length, int arrival, uint32_t to) {
        olsr_input(n, from, bytes, length, classify_arrival(n, arrival), is_broadcast_destination(n, to));
      });
  n.defer_changes = false;
  schedule_changes(n);
  trace_check_size(n);
}

}  // namespace

void receive_packets(node& n, int sock) { receive_to_input(n, sock, true); }

void receive_held_packets(node& n, int sock) { receive_to_input(n, sock, false); }

void receive_packets(node& n, int sock, const datagram_handler& handle) {
  receive_pass(n, sock, true, [&handle](const sockaddr_in& from, const uint8_t* bytes, int length, int, uint32_t) {
    handle(from, bytes, length);
  });
}

}  // namespace kelp
