// Packet input: the checks on one received datagram and the message walk
// that hands decoded HELLOs and TCs to their processing; control messages
// go to their own handler first. Reads stay inside the received bytes
// whatever the size fields say.
#include "daemon/input.hpp"

#include <arpa/inet.h>

#include "base/log.hpp"
#include "daemon/af.hpp"
#include "daemon/changes.hpp"
#include "daemon/control.hpp"
#include "daemon/events.hpp"
#include "daemon/integrity.hpp"
#include "daemon/kernel_watch.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "neighborhood/olsr.hpp"
#include "routing/tc.hpp"
#include "static_neighborhood/static_neighborhood.hpp"
#include "trace/trace.hpp"
#include "wire/decode.hpp"
#include "wire/format.hpp"

namespace kelp {

namespace {

constexpr int SENDER_TEXT_SIZE = 256;

}  // namespace

arrival_kind classify_arrival(const node& n, int ifindex) {
  if (ifindex == 0) return arrival_kind::mesh;
  if (n.loopback_ifindex && ifindex == n.loopback_ifindex) return arrival_kind::loopback;
  if (n.mesh_ifindex && ifindex != n.mesh_ifindex) return arrival_kind::other;
  return arrival_kind::mesh;
}

bool source_on_link(const node& n, uint32_t address_net) {
  for (const auto& i : n.interface_list) {
    uint32_t mask = i->subnet_mask;
    if ((address_net & mask) == (i->address.sin_addr.s_addr & mask)) return true;
  }
  return false;
}

void olsr_input(node& n, sockaddr_in from, const uint8_t* datagram, int size) {
  uint32_t a = from.sin_addr.s_addr;
  bool local = is_loopback_address(a) || (n.main_address != 0 && a == n.main_address);
  for (const auto& i : n.interface_list) local = local || i->address.sin_addr.s_addr == a;
  olsr_input(n, from, datagram, size, local ? arrival_kind::loopback : arrival_kind::mesh);
}

bool is_broadcast_destination(const node& n, uint32_t to_net) {
  if (to_net == INADDR_BROADCAST || (ntohl(to_net) >> 28) == 0xe) return true;
  for (const auto& i : n.interface_list)
    if (to_net == i->broadcast.sin_addr.s_addr) return true;
  return false;
}

void olsr_input(node& n, sockaddr_in from, const uint8_t* datagram, int size, arrival_kind arrival,
                bool to_broadcast) {
  byte_view d{datagram, size > 0 ? static_cast<size_t>(size) : 0};
  log_printf(n.log, "---OLSR_INPUT");

  const address_family* af = address_family_entry(from.sin_family);
  if (!af) {
    uint8_t first_type = 0;
    d.u8(PACKET_HEADER_SIZE + off::type, first_type);
    log_printf(n.log, "\"from\" address in unsupported address family (%d), msg %d\n", from.sin_family,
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
    log_printf(n.log, " packet length error in  packet received from %s!", sender);
    return;
  }

  // Off-link hosts and other interfaces of the host (a gateway's uplink)
  // are not part of the mesh: only control messages, under their own sender
  // rules, are taken from them.
  const bool on_link = arrival == arrival_kind::mesh && source_on_link(n, from.sin_addr.s_addr);

  // Before the port and source checks: tools send requests from any port.
  if (size >= 8) olsr_input_control(n, from, *af, datagram, size, arrival, on_link, to_broadcast);

  if (!af->port_match(n, from)) return;
  af->canonical(from);
  if (find_interface_by_address(n, from)) return;  // our own broadcast heard back
  if (arrival == arrival_kind::other) {
    ++n.drops.wrong_interface;
    return;
  }
  if (!on_link) {
    ++n.drops.off_link;
    return;
  }
  if (!address_can_be_state(n, from.sin_addr.s_addr)) {
    ++n.drops.bad_source;
    return;
  }
  // With a key, nothing unsigned, forged or replayed reaches a table.
  if (integrity_enabled(n) && !integrity_accept_mesh(n, from, datagram, size)) return;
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
      if (decode_hello(n.out, hello, rest.data, available, from)) {
        former_address_hello(n, hello);
        if (n.events.wants(event_level::debug))
          report_message(n, "HELLO", hello.hello_source, from.sin_addr.s_addr, h.message_size);
        olsr_process_received_hello(n, &hello);
        olsr_changes_after_input(n);
      }
    } else if (h.type == TC_MSG) {
      if (!n.out.is_null())
        n.out.printf("++++++++++++ HO RICEVUTO UN TC!! da:%s\n", af->format(from, sender, sizeof sender));
      tc_message tc_in;
      tc_message* tc_out = nullptr;
      if (decode_tc(n.out, tc_in, rest.data, available, from)) {
        if (n.events.wants(event_level::debug))
          report_message(n, "TC", tc_in.tc_originator, from.sin_addr.s_addr, h.message_size);
        olsr_process_received_tc(n, tc_in, &tc_out);
        olsr_changes_after_input(n);
        if (tc_out) for_each_interface(n, tc_build, nullptr, tc_out);
      }
    }
    at += h.message_size;
  }

  hold_or_flush(n);
}

}  // namespace kelp
