// Control messages: the requests (answered to the requester) and the
// messages that change the node's state (trace switches, neighborhood
// updates).
//
// Control messages that change the node's state (TRACE ON, TRACE OFF,
// UPDATE NEIGHBORHOOD) are taken only from this host or from a host named
// with -c: anyone on the link could otherwise open files on the node or
// rewrite whom it listens to. Requests are answered to anyone.
#include "daemon/control.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/log.hpp"
#include "daemon/af.hpp"
#include "daemon/build.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "static_neighborhood/static_neighborhood.hpp"
#include "trace/trace.hpp"
#include "wire/decode.hpp"
#include "wire/format.hpp"

namespace kelp {

namespace {

constexpr size_t MAX_TRACE_FILE_NAME = 255;

bool is_loopback(uint32_t address_net) { return (ntohl(address_net) >> 24) == 127; }

void handle_trace_on(node& n, const sockaddr_in& from, const address_family& af, byte_view datagram) {
  if (!af.port_check(from) || !control_sender_allowed(n, from)) return;
  byte_view message = datagram.sub(PACKET_HEADER_SIZE, datagram.size);
  size_t length = trace_on_name_length(message);
  const char* name = reinterpret_cast<const char*>(message.data + off::trace_on_name);
  if (!trace_file_name_ok(length ? name : "", length)) {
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

bool control_sender_allowed(const node& n, const sockaddr_in& from) {
  uint32_t a = from.sin_addr.s_addr;
  if (is_loopback(a)) return true;
  if (n.main_address != 0 && a == n.main_address) return true;
  for (const auto& i : n.interface_list)
    if (i->address.sin_addr.s_addr == a) return true;
  return std::find(n.control_hosts.begin(), n.control_hosts.end(), a) != n.control_hosts.end();
}

void olsr_input_control(node& n, const sockaddr_in& from, const address_family& af, const uint8_t* datagram,
                        int size) {
  byte_view d{datagram, size > 0 ? static_cast<size_t>(size) : 0};
  uint8_t type = 0;
  if (!d.u8(PACKET_HEADER_SIZE + off::type, type)) return;

  switch (type) {
    case HELLO_REQUEST: {
      hello_message hello;
      olsr_build_hello_packet(n, hello);
      send_reply(n, from, &hello, nullptr, HELLO_REQUEST);
      break;
    }
    case ROUTE_REQUEST: {
      route_response_list routes;
      olsr_build_route_response(n, routes);
      send_reply(n, from, nullptr, &routes, ROUTE_REQUEST);
      break;
    }
    case TRACE_ON_MSG:
      handle_trace_on(n, from, af, d);
      break;
    case TRACE_OFF_MSG:
      if (af.port_check(from) && control_sender_allowed(n, from)) trace_off(n);
      break;
    case UPDATE_NEIGHBORHOOD_MSG: {
      if (!control_sender_allowed(n, from)) break;
      hello_message update;
      decode_hello(n.out, update, d.data + PACKET_HEADER_SIZE, static_cast<int>(d.size) - PACKET_HEADER_SIZE,
                   from);
      apply_neighborhood_update(n, update);
      break;
    }
    default:  // ROUTE_RESPONSE and unknown types
      break;
  }
}

}  // namespace kelp
