// Packet input: the checks on one received datagram, the control messages
// (requests, trace switches, neighborhood updates), and the message walk
// that hands decoded HELLOs and TCs to their processing. Reads stay inside
// the received bytes whatever the size fields say.
//
// Control messages that change the node's state (TRACE ON, TRACE OFF,
// UPDATE NEIGHBORHOOD) are taken only from this host or from a host named
// with -c: anyone on the link could otherwise open files on the node or
// rewrite whom it listens to. Requests are answered to anyone.
#include "protocol/input.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "core/log.hpp"
#include "core/node.hpp"
#include "core/static_neighborhood.hpp"
#include "neighborhood/olsr.hpp"
#include "protocol/af.hpp"
#include "protocol/build.hpp"
#include "protocol/format.hpp"
#include "protocol/output.hpp"
#include "routing/tc.hpp"
#include "trace/trace.hpp"

namespace kelp {

namespace {

constexpr size_t MAX_TRACE_FILE_NAME = 255;
constexpr int SENDER_TEXT_SIZE = 256;

bool is_loopback(uint32_t address_net) { return (ntohl(address_net) >> 24) == 127; }

void handle_trace_on(node& n, const sockaddr_in& from, const address_family& af, byte_view datagram) {
  if (!af.port_check(from) || !control_sender_allowed(n, from)) return;
  byte_view message = datagram.sub(PACKET_HEADER_SIZE, datagram.size);
  size_t length = trace_on_name_length(message);
  const char* name = reinterpret_cast<const char*>(message.data + off::trace_on_name);
  if (!trace_file_name_ok(length ? name : "", length)) {
    log_printf(n, "TRACE ON refused: bad file name");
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
      decode_hello(n, update, d.data + PACKET_HEADER_SIZE, static_cast<int>(d.size) - PACKET_HEADER_SIZE,
                   from);
      apply_neighborhood_update(n, update);
      break;
    }
    default:  // ROUTE_RESPONSE and unknown types
      break;
  }
}

void olsr_input(node& n, sockaddr_in from, const uint8_t* datagram, int size) {
  byte_view d{datagram, size > 0 ? static_cast<size_t>(size) : 0};
  log_printf(n, "---OLSR_INPUT");

  const address_family* af = address_family_entry(from.sin_family);
  if (!af) {
    uint8_t first_type = 0;
    d.u8(PACKET_HEADER_SIZE + off::type, first_type);
    log_printf(n, "\"from\" address in unsupported address family (%d), msg %d\n", from.sin_family,
               first_type);
    return;
  }

  char sender[SENDER_TEXT_SIZE];
  // A datagram too short to hold packet_length cannot match it.
  uint16_t packet_length = 0;
  bool have_length = read_packet_length(d, packet_length);
  if (size < 0 || (!have_length && size != 0) || packet_length != size) {
    n.out.printf("pack_len: %d   size:%d\n", packet_length, size);
    n.err.printf("Size error detected in received packet.\n");
    af->format(from, sender, sizeof sender);
    log_printf(n, " packet length error in  packet received from %s!", sender);
    return;
  }

  // Before the port and source checks: tools send requests from any port.
  if (size >= 8) olsr_input_control(n, from, *af, datagram, size);

  if (!af->port_match(n, from)) return;
  af->canonical(from);
  if (find_interface_by_address(n, from)) return;  // our own broadcast heard back
  if (n.static_mode && !is_allowed_neighbor(n, n.own_address, from)) return;

  if (n.trace.trace_history) {
    if (interface* i = find_interface_by_network(n, from))
      trace_record_packet(i->input_history, from, datagram, size);
  }
  if (n.trace.trace_packets) trace_dump_packet(n, "from", from, datagram, size);

  int remaining = size - PACKET_HEADER_SIZE;
  size_t at = PACKET_HEADER_SIZE;
  while (remaining >= MESSAGE_HEADER_SIZE) {
    byte_view rest = d.sub(at, d.size);
    message_header h;
    if (!read_message_header(rest, h)) break;
    // A size below the header would never advance.
    if (h.message_size < MESSAGE_HEADER_SIZE) break;
    remaining -= h.message_size;
    int available = static_cast<int>(rest.size);

    if (h.type == HELLO_MSG) {
      n.out.printf("\n++++++++++++++ HO RICEVUTO UN HELLO!!!\n");
      hello_message hello;
      if (decode_hello(n, hello, rest.data, available, from)) olsr_process_received_hello(n, &hello);
    } else if (h.type == TC_MSG) {
      n.out.printf("++++++++++++ HO RICEVUTO UN TC!! da:%s\n", af->format(from, sender, sizeof sender));
      tc_message tc_in;
      tc_message* tc_out = nullptr;
      if (decode_tc(n, tc_in, rest.data, available, from)) {
        olsr_process_received_tc(n, tc_in, &tc_out);
        if (tc_out) for_each_interface(n, tc_build, nullptr, tc_out);
      }
    }
    at += h.message_size;
  }

  if (n.pending_length) for_each_interface(n, flush_packet, nullptr, nullptr);
}

}  // namespace kelp
