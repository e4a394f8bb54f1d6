// Control messages: the requests (answered to the requester) and the
// messages that change the node's state (trace switches, neighborhood
// updates).
//
// Control messages that change the node's state (TRACE ON, TRACE OFF,
// UPDATE NEIGHBORHOOD) are taken only from this host or from a host named
// with -c: anyone on the link could otherwise open files on the node or
// rewrite whom it listens to. "This host" is a datagram that arrived on
// loopback: a source address alone is forged easily, the node's own address
// included where the kernel accepts local sources from the link. On this
// host, only root may change the node's state: the datagram must come from
// a port below 1024, which needs root (or CAP_NET_BIND_SERVICE) to bind;
// any local user could otherwise drop every route with one datagram.
//
// With a key (-k) another host is taken only with an integrity block made
// with one of the node's keys, and -c no longer matters for these: the key
// proves the sender, an address does not. This host is taken as before.
//
// Requests are answered to this host always, to the -c hosts and to hosts on
// the mesh interface's network (the latter within the reply limits), and to
// no one else; a request sent to a broadcast address only to this host. A
// reply more than three times its request goes to a host other than this
// one only once the host has proved that it receives at its address, by
// echoing its reply cookie (reply_cookie.hpp); it then comes in full, above
// the total budget, which is for replies to addresses not proven.
#include "daemon/control.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/log.hpp"
#include "daemon/af.hpp"
#include "daemon/build.hpp"
#include "daemon/changes.hpp"
#include "daemon/input.hpp"
#include "daemon/integrity.hpp"
#include "daemon/node.hpp"
#include "daemon/reply_cookie.hpp"
#include "daemon/reply_limit.hpp"
#include "daemon/output.hpp"
#include "neighborhood/olsr.hpp"
#include "static_neighborhood/static_neighborhood.hpp"
#include "trace/trace.hpp"
#include "wire/decode.hpp"
#include "wire/format.hpp"

namespace kelp {

namespace {

constexpr size_t MAX_TRACE_FILE_NAME = 255;
// The daemon's own files, besides the gateway file.
constexpr const char* OWN_FILES[] = {"kelpd_log.txt", "routes", "topology.net"};

bool is_control_host(const node& n, uint32_t address_net) {
  return std::find(n.control_hosts.begin(), n.control_hosts.end(), address_net) != n.control_hosts.end();
}

bool state_change_allowed(node& n, const sockaddr_in& from, arrival_kind arrival, byte_view datagram) {
  // With a key, another host proves itself with a block made with it, and
  // nothing else: an address named with -c is forged easily.
  if (integrity_enabled(n) && arrival != arrival_kind::loopback)
    return integrity_accept_control(n, from, datagram.data, static_cast<int>(datagram.size));
  if (control_sender_allowed(n, from, arrival)) return true;
  ++n.drops.control_refused;
  return false;
}

// Rough size of a reply from the table it lists, for the byte budget and
// the cookie rule, known before the reply is built: the packet and message
// headers, a link block header per status (four at most) and 4 bytes per
// neighbor, or 12 per route with a message header every 40 routes.
size_t hello_reply_bytes(const node& n) {
  const size_t neighbors = n.neighbor_table.size();
  return PACKET_HEADER_SIZE + 8 + 4 * std::min<size_t>(neighbors, 4) + 4 * neighbors;
}
size_t route_reply_bytes(const node& n) {
  size_t count = n.routing_table.size();
  return PACKET_HEADER_SIZE + MESSAGE_HEADER_SIZE * (1 + count / 40) + 12 * count;
}

// What a request gets: see the top of the file.
enum class reply_rule { full, cookie, never };

struct request {
  const sockaddr_in& from;
  arrival_kind arrival;
  bool on_link;
  bool to_broadcast;
  byte_view message;     // the request message, header included
  size_t datagram_size;  // what the requester sent
};

reply_rule reply_rule_for(node& n, const request& r, size_t reply_bytes) {
  if (r.arrival == arrival_kind::loopback) return reply_rule::full;
  // Every node on the link would answer one forged request.
  if (r.to_broadcast) {
    ++n.drops.reply_limited;
    return reply_rule::never;
  }
  const uint32_t address = r.from.sin_addr.s_addr;
  const bool control_host = is_control_host(n, address);
  if (!control_host && !r.on_link) {
    ++(r.arrival == arrival_kind::other ? n.drops.wrong_interface : n.drops.off_link);
    return reply_rule::never;
  }
  // An empty table gets no answer, and spends no tokens.
  if (reply_bytes == 0) return reply_rule::full;
  const uint16_t size = r.message.size >= 4 ? get16(r.message.data + off::message_size) : 0;
  const size_t message_size = size < r.message.size ? size : r.message.size;
  if (reply_cookie_valid(n, address, r.message.data, message_size)) {
    if (control_host) return reply_rule::full;
    return reply_allowed(n, address, reply_bytes, /*proven=*/true) ? reply_rule::full : reply_rule::never;
  }
  // Twice the request at most, and no state: sent without limit.
  if (reply_bytes > UNPROVEN_REPLY_FACTOR * r.datagram_size) return reply_rule::cookie;
  if (control_host) return reply_rule::full;
  return reply_allowed(n, address, reply_bytes) ? reply_rule::full : reply_rule::never;
}

// Answers a request whose reply is about reply_bytes long: in full, with a
// cookie, or not at all.
bool answer_in_full(node& n, const request& r, size_t reply_bytes) {
  switch (reply_rule_for(n, r, reply_bytes)) {
    case reply_rule::full:
      return true;
    case reply_rule::cookie:
      send_reply_cookie(n, r.from);
      return false;
    case reply_rule::never:
      break;
  }
  return false;
}

void handle_trace_on(node& n, const sockaddr_in& from, const address_family& af, byte_view datagram,
                     arrival_kind arrival) {
  if (!af.port_check(from) || !state_change_allowed(n, from, arrival, datagram)) return;
  // A signed name ends at the latest where the block begins.
  if (integrity_enabled(n) && arrival != arrival_kind::loopback)
    datagram = datagram.sub(0, datagram.size - INTEGRITY_BLOCK_SIZE);
  byte_view message = datagram.sub(PACKET_HEADER_SIZE, datagram.size);
  size_t length = trace_on_name_length(message);
  const char* name = reinterpret_cast<const char*>(message.data + off::trace_on_name);
  if (!trace_file_name_ok(n, length ? name : "", length)) {
    log_printf(n.log, "TRACE ON refused: bad file name");
    return;
  }
  std::string file(name, length);
  trace_on(n, file.c_str(), /*no_follow=*/true);
  for (int i = 0; i < 3; ++i) trace_next_level(n);
}

}  // namespace

bool trace_file_name_ok(const char* name, size_t length) {
  if (length == 0 || length > MAX_TRACE_FILE_NAME) return false;
  std::string s(name, length);
  if (s == "." || s == "..") return false;
  return s.find('/') == std::string::npos;
}

bool trace_file_name_ok(const node& n, const char* name, size_t length) {
  if (!trace_file_name_ok(name, length)) return false;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string s(name, length);
  for (const char* own : OWN_FILES)
    if (s == own) return false;
  return n.gateway_file_name.empty() || s != n.gateway_file_name;
}

bool control_sender_allowed(const node& n, const sockaddr_in& from, arrival_kind arrival) {
  if (arrival == arrival_kind::loopback) return ntohs(from.sin_port) < FIRST_UNPRIVILEGED_PORT;
  return is_control_host(n, from.sin_addr.s_addr);
}

void olsr_input_control(node& n, const sockaddr_in& from, const address_family& af, const uint8_t* datagram,
                        int size, arrival_kind arrival, bool on_link, bool to_broadcast) {
  byte_view d{datagram, size > 0 ? static_cast<size_t>(size) : 0};
  uint8_t type = 0;
  if (!d.u8(PACKET_HEADER_SIZE + off::type, type)) return;

  switch (type) {
    case HELLO_REQUEST: {
      const request r{from, arrival, on_link, to_broadcast, d.sub(PACKET_HEADER_SIZE, d.size), d.size};
      run_pending_changes(n);
      if (!answer_in_full(n, r, hello_reply_bytes(n))) break;
      hello_message hello;
      olsr_build_hello_packet(n, hello);
      send_reply(n, from, &hello, nullptr, HELLO_REQUEST);
      break;
    }
    case ROUTE_REQUEST: {
      const request r{from, arrival, on_link, to_broadcast, d.sub(PACKET_HEADER_SIZE, d.size), d.size};
      run_pending_changes(n);
      if (!answer_in_full(n, r, n.routing_table.empty() ? 0 : route_reply_bytes(n))) break;
      route_response_list routes;
      olsr_build_route_response(n, routes);
      send_reply(n, from, nullptr, &routes, ROUTE_REQUEST);
      break;
    }
    case TRACE_ON_MSG:
      handle_trace_on(n, from, af, d, arrival);
      break;
    case TRACE_OFF_MSG:
      if (af.port_check(from) && state_change_allowed(n, from, arrival, d)) trace_off(n);
      break;
    case UPDATE_NEIGHBORHOOD_MSG: {
      if (!state_change_allowed(n, from, arrival, d)) break;
      hello_message update;
      decode_hello(n.out, update, d.data + PACKET_HEADER_SIZE, static_cast<int>(d.size) - PACKET_HEADER_SIZE,
                   from);
      apply_neighborhood_update(n, update);
      olsr_changes_after_input(n);
      break;
    }
    default:  // ROUTE_RESPONSE and unknown types
      break;
  }
}

}  // namespace kelp
