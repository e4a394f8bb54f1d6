// Output: the serialisers write records into the node's one output packet,
// closing a message, sending the packet and continuing in a fresh one when
// the fixed thresholds are passed, so no datagram exceeds 512 bytes. Pending
// data is sent when the packet has grown beyond 488 bytes, and by the
// callers' final flush, or, with a hold window, at the packet's deadline.
#include "daemon/output.hpp"

#include <cerrno>
#include <cstring>

#include "base/interface.hpp"
#include "daemon/af.hpp"
#include "daemon/integrity.hpp"
#include "daemon/node.hpp"
#include "trace/trace.hpp"
#include "wire/format.hpp"

namespace kelp {

namespace {

// Offsets of the output packet past which a serialiser sends before writing
// more: pending data, a route entry or gateway record, a link block header,
// an address. With a key each is lowered by the integrity block that
// send_packet appends, so a signed datagram stays within 512 bytes too;
// without one they are the unsigned format's own.
constexpr int SEND_LIMIT = 488;
constexpr int RECORD_LIMIT = 500;
constexpr int BLOCK_LIMIT = 504;
constexpr int ADDRESS_LIMIT = 508;
int send_threshold(const node& n) { return SEND_LIMIT - integrity_reserve(n); }
int record_threshold(const node& n) { return RECORD_LIMIT - integrity_reserve(n); }
int block_threshold(const node& n) { return BLOCK_LIMIT - integrity_reserve(n); }
int address_threshold(const node& n) { return ADDRESS_LIMIT - integrity_reserve(n); }

byte_span out_packet(node& n) { return {n.packet, sizeof n.packet}; }

// Where a serialiser places its first message.
int message_start(const node& n) { return n.pending_length ? n.pending_length : PACKET_HEADER_SIZE; }

// Closing a message: the packet header and pending_length follow its end.
void close_message(node& n, int start, int end, uint8_t type, uint8_t broadcast) {
  byte_span p = out_packet(n);
  write_packet_header(p, static_cast<uint16_t>(end));
  n.pending_length = end;
  ++n.traffic.sent_messages;
  write_message_header(p, static_cast<size_t>(start), {type, broadcast, static_cast<uint16_t>(end - start)});
}

// Records the datagram in the interface's output history, dumps it, and
// sends it.
void send_pending(node& n, const sockaddr_in& dest, int flags, interface* iface) {
  if (n.trace.trace_history && iface)
    trace_record_packet(iface->output_history, dest, n.packet, n.pending_length);
  if (n.trace.trace_packets) trace_dump_packet(n, "to", dest, n.packet, n.pending_length);
  send_packet(n, n.olsr_socket, flags, dest, n.pending_length);
}

// ---- HELLO

struct hello_writer {
  node& n;
  const hello_message& hello;
  const sockaddr_in& dest;
  int flags;
  interface* iface;
  int m = 0;  // message start

  void close(int end) {
    close_message(n, m, end, HELLO_MSG, 0);
    write_hello_header(out_packet(n), static_cast<size_t>(m), {n.hello_seqno++, hello.hello_mprseq});
  }
  void close_and_send(int end) {
    close(end);
    send_pending(n, dest, flags, iface);
    m = PACKET_HEADER_SIZE;
  }
};

// ---- TC

struct tc_writer {
  node& n;
  const tc_message& tc;
  const sockaddr_in& dest;
  int flags;
  interface* iface;
  bool own;
  int m = 0;

  int addresses() const { return m + TC_HEADER_SIZE; }  // H + 16
  void close(int end, uint16_t mprs_length) {
    close_message(n, m, end, TC_MSG, 1);
    tc_header h;
    h.seq = own ? n.tc_seqno++ : tc.tc_seq;
    h.mssn = tc.tc_mssn;
    h.mprs_length = mprs_length;
    h.hop_count = tc.tc_hopcount;
    h.originator = tc.tc_originator;
    write_tc_header(out_packet(n), static_cast<size_t>(m), h);
  }
  void send() {
    send_pending(n, dest, flags, iface);
    m = PACKET_HEADER_SIZE;
  }
};

}  // namespace

void hello_build(node& n, const sockaddr_in& dest, hello_message* hello, tc_message*, int flags,
                 interface* iface) {
  if (!hello) return;
  byte_span p = out_packet(n);
  hello_writer w{n, *hello, dest, flags, iface};
  w.m = message_start(n);
  int b = w.m + HELLO_HEADER_SIZE;  // header of the current link block

  for (uint8_t t = ASYM_NEIGHBOR; t <= LOST_NEIGHBOR; ++t) {
    n.pending_length = b;
    if (n.pending_length > block_threshold(n)) {
      // The open block stays out of this message.
      w.close_and_send(b);
      b = w.m + HELLO_HEADER_SIZE;
    }
    int a = b + LINK_HEADER_SIZE;
    int written = 0, before_restart = 0;
    for (const hello_neighbor& e : hello->hello_neighbors) {
      n.pending_length = a;
      if (n.pending_length > address_threshold(n)) {
        write_link_size(p, static_cast<size_t>(b), static_cast<uint16_t>(a - b));
        w.close_and_send(a);
        b = w.m + HELLO_HEADER_SIZE;
        a = b + LINK_HEADER_SIZE;
        write_link_start(p, static_cast<size_t>(b), t);
        before_restart = written;
      }
      if (e.link_type == t) {
        if (++written == 1) write_link_start(p, static_cast<size_t>(b), t);
        p.addr(static_cast<size_t>(a), e.address);
        a += ADDRESS_SIZE;
      }
    }
    if (written > before_restart) {
      write_link_size(p, static_cast<size_t>(b), static_cast<uint16_t>(a - b));
      b = a;
    }
  }
  w.close(b);
  if (n.pending_length > send_threshold(n)) send_pending(n, dest, flags, iface);
  free_hello_neighbors(*hello);
}

namespace {

// A forwarded TC whose copy already waits in the packet: the copy leaves
// with the larger hop count of the two, and nothing more is written.
bool raise_held_copy(node& n, const tc_message& tc) {
  for (const node::held_tc& h : n.held_tcs) {
    if (h.originator != tc.tc_originator || h.seq != tc.tc_seq) continue;
    uint8_t& hops = n.packet[h.at + off::tc_hop_count];
    if (tc.tc_hopcount > hops) hops = tc.tc_hopcount;
    return true;
  }
  return false;
}

// The bytes a TC takes as one message.
int tc_message_size(const tc_message& tc) {
  int size = TC_HEADER_SIZE;
  for (auto it = tc.tc_mprsaddr.begin(); it != tc.tc_mprsaddr.end(); ++it) size += ADDRESS_SIZE;
  for (auto it = tc.tc_gwinfo.begin(); it != tc.tc_gwinfo.end(); ++it) size += GATEWAY_RECORD_SIZE;
  return size;
}

}  // namespace

void tc_build(node& n, const sockaddr_in& dest, hello_message*, tc_message* tc, int flags, interface* iface) {
  if (!tc) return;
  const bool own = tc->own;
  if (!own && n.hold_window_ms) {
    if (raise_held_copy(n, *tc)) {
      free_tc_lists(*tc);
      return;
    }
    // The pieces of a forwarded TC share its sequence number, so receivers
    // keep only the first they hear: one that would be split at the end of
    // a packet that has filled while waiting starts a fresh packet instead.
    if (n.pending_length && n.pending_length + tc_message_size(*tc) > record_threshold(n))
      send_pending(n, dest, flags, iface);
  }

  byte_span p = out_packet(n);
  tc_writer w{n, *tc, dest, flags, iface, own};
  const int entry_pending = n.pending_length;
  w.m = message_start(n);
  int a = w.addresses();
  bool sent = false;
  bool written = false;  // since the last send
  bool gateways_written = false;

  for (const mprs_entry& s : tc->tc_mprsaddr) {
    n.pending_length = a;
    if (n.pending_length > address_threshold(n)) {
      w.close(a, TC_NO_GWINFO);
      w.send();
      sent = true;
      a = w.addresses();
    }
    p.addr(static_cast<size_t>(a), s.address);
    a += ADDRESS_SIZE;
    written = true;
  }

  int g = a;
  if (!tc->tc_gwinfo.empty()) {
    n.pending_length = a;
    if (n.pending_length > record_threshold(n)) {
      if (written) {
        w.close(a, TC_NO_GWINFO);
      } else {
        // Nothing of this TC is in the packet yet: send what was pending
        // rather than an empty TC message.
        n.pending_length = sent ? 0 : entry_pending;
      }
      if (n.pending_length) w.send();
      w.m = PACKET_HEADER_SIZE;
      sent = true;
      written = false;
      a = w.addresses();
    }
    g = a;
    for (const gateway_entry& e : tc->tc_gwinfo) {
      write_gateway_record(p, static_cast<size_t>(g), {e.gw, e.net, e.mask});
      g += GATEWAY_RECORD_SIZE;
      written = true;
      gateways_written = true;
      n.pending_length = g;
      if (n.pending_length > record_threshold(n)) {
        w.close(g, static_cast<uint16_t>(a - w.addresses()));
        w.send();
        sent = true;
        written = false;
        a = g = w.addresses();
      }
    }
  } else {
    n.out.printf("tc_build: non ho info gw!\n");
  }

  if (written) {
    n.out.printf("sono in DA INVIARE\n");
    if (gateways_written)
      w.close(g, static_cast<uint16_t>(a - w.addresses()));
    else
      w.close(a, TC_NO_GWINFO);
    // Only a TC that waits whole, in one message, can be raised in place.
    if (!own && !sent && n.hold_window_ms)
      n.held_tcs.push_back({tc->tc_originator, tc->tc_seq, static_cast<uint16_t>(w.m)});
  } else {
    n.pending_length = sent ? 0 : entry_pending;
  }
  if (n.pending_length > send_threshold(n)) send_pending(n, dest, flags, iface);
  free_tc_lists(*tc);
}

void route_response_build(node& n, const sockaddr_in& dest, route_response_list& list, int flags,
                          interface* iface) {
  if (list.empty()) return;
  byte_span p = out_packet(n);
  int m = message_start(n);
  int at = m + off::rr_entries;
  for (const route_response_entry& e : list) {
    if (at > record_threshold(n)) {
      close_message(n, m, at, ROUTE_RESPONSE, 0);
      send_pending(n, dest, flags, iface);
      m = PACKET_HEADER_SIZE;
      at = m + off::rr_entries;
    }
    write_route_record(p, static_cast<size_t>(at), {e.hop_count, e.destination, e.next_hop});
    at += ROUTE_ENTRY_SIZE;
  }
  close_message(n, m, at, ROUTE_RESPONSE, 0);
  if (n.pending_length > send_threshold(n)) send_pending(n, dest, flags, iface);
  list.clear();
}

void flush_packet(node& n, const sockaddr_in& dest, hello_message*, tc_message*, int flags,
                  interface* iface) {
  if (n.pending_length) send_pending(n, dest, flags, iface);
}

// The daemon has one interface. Each operation consumes its record, so with
// several interfaces only the first would carry it.
void for_each_interface(node& n, interface_op op, hello_message* hello, tc_message* tc) {
  // An interface whose link is down (or that has no address) sends nothing:
  // each send would only fail.
  for (auto& i : n.interface_list)
    if (i->flags & IFF_UP_FLAG) op(n, i->broadcast, hello, tc, MSG_DONTROUTE_FLAG, i.get());
}

void send_reply(node& n, const sockaddr_in& requester, hello_message* hello, route_response_list* routes,
                int type) {
  // The reply starts in an empty packet.
  if (n.pending_length) for_each_interface(n, flush_packet, nullptr, nullptr);
  if (type == HELLO_REQUEST)
    hello_build(n, requester, hello, nullptr, 0, nullptr);
  else if (type == ROUTE_REQUEST && routes)
    route_response_build(n, requester, *routes, 0, nullptr);
  // Dumped when packet tracing is on, but kept out of every interface
  // history.
  if (n.pending_length) send_pending(n, requester, 0, nullptr);
  if (hello) free_hello_neighbors(*hello);
  if (routes) routes->clear();
}

void send_packet(node& n, int sock, int flags, const sockaddr_in& dest, int length) {
  sockaddr_in to = dest;
  if (to.sin_port == 0) to.sin_port = htons(n.olsr_port);
  if (length < 0) length = 0;
  if (length > MAXPACKETSIZE) length = MAXPACKETSIZE;
  // Signed here, where every datagram leaves, so that nothing is sent
  // unsigned and the hop-by-hop forwarding of TCs is signed by the
  // forwarder. The dump and history above show the datagram unsigned.
  if (integrity_enabled(n)) {
    length = integrity_sign_packet(n, length);
    if (!length) {
      n.err.printf("kelpd: datagram too long to sign, dropped\n");
      n.pending_length = 0;
      return;
    }
  }
  if (n.sys->sendto(sock, n.packet, length, flags, &to) < 0) {
    int e = errno;
    n.err.printf("sendto: %s\n", std::strerror(e));
  } else {
    ++n.traffic.sent_datagrams;
    n.traffic.sent_bytes += static_cast<uint64_t>(length);
  }
  // A packet that fails is dropped, never retried.
  n.pending_length = 0;
  n.output_deadline_ms = 0;
  n.held_tcs.clear();
}

uint32_t draw_delay_ms(node& n, uint32_t max_ms) {
  return max_ms ? n.sys->random_u32() % (max_ms + 1) : 0;
}

void hold_or_flush(node& n) {
  if (!n.pending_length) return;
  if (!n.hold_window_ms) {
    for_each_interface(n, flush_packet, nullptr, nullptr);
    return;
  }
  // Whatever a serialiser sent on the way emptied the packet and its
  // deadline: what is pending now entered an empty packet at this instant.
  if (!n.output_deadline_ms) {
    if (!n.slot_ms) {
      n.slot_ms = n.now_ms + draw_delay_ms(n, n.hold_window_ms);
      n.slot_received = n.traffic.received_datagrams;
    }
    n.output_deadline_ms = n.slot_ms;
  }
}

void flush_at_deadline(node& n) {
  if (n.pending_length) for_each_interface(n, flush_packet, nullptr, nullptr);
  n.output_deadline_ms = 0;
}

}  // namespace kelp
