// Packet histories (a ring of recent datagrams per direction of an
// interface) and the decoded packet dump. The dump trusts the size fields it
// prints, as an operator's view should, but stops at sizes that cannot make
// progress and never reads past the bytes it is given.
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/interface.hpp"
#include "daemon/node.hpp"
#include "trace/trace.hpp"
#include "wire/integrity.hpp"

namespace kelp {

namespace {

const char* const message_names[] = {"#0",
                                     "HELLO MSG",
                                     "TC MSG",
                                     "HELLO REQUEST",
                                     "ROUTE REQUEST",
                                     "ROUTE RESPONSE",
                                     "TRACE ON MSG",
                                     "TRACE OFF MSG",
                                     "UPDATE NEIGHBORHOOD MSG"};

// A ring is set up (it has an owner) when its interface is built, but its
// slots come only once recording can fill them: most nodes never trace, and
// a simulated mesh runs thousands of them. A ring whose slots could not be
// had loses its owner and records nothing.
void setup_ring(packet_history& ring, interface& owner) {
  ring.front = 0;
  ring.count = 0;
  ring.owner = &owner;
}

bool fill_ring(packet_history& ring) {
  if (!ring.records.empty()) return true;
  if (!ring.owner) return false;
  try {
    ring.records.assign(HISTORY_RECORDS, history_record{});
  } catch (const std::bad_alloc&) {
    ring.records.clear();
    ring.owner = nullptr;
    return false;
  }
  return true;
}

// The bytes of one dump, with the bound every read is checked against.
struct dump_bytes {
  const uint8_t* p;
  int size;
  bool fits(int offset, int width) const { return offset >= 0 && width <= size && offset <= size - width; }
};

// HELLO and UPDATE NEIGHBORHOOD share a body: sequence numbers, then link blocks.
void dump_hello_body(stream& s, const dump_bytes& d, int start, int message_size) {
  if (!d.fits(start + off::hello_seq, 2)) return;
  s.printf("Packet seq number:  %d \n", get16(d.p + start + off::hello_seq));
  if (!d.fits(start + off::hello_mpr_seq, 2)) return;
  s.printf("MPR Sequence number:  %d \n\n", get16(d.p + start + off::hello_mpr_seq));
  const int end = start + message_size;
  for (int block = start + off::hello_links; block < end;) {
    if (!d.fits(block, LINK_HEADER_SIZE)) return;
    const int link_size = get16(d.p + block + off::link_size);
    s.printf("Link type:  %d \n", d.p[block + off::link_type]);
    s.printf("Next link type:  %d \n", link_size);
    if (link_size < LINK_HEADER_SIZE) return;  // would never move on
    const int block_end = block + link_size;
    for (int a = block + off::link_addresses; a < block_end && d.fits(a, 4); a += 4)
      s.printf("Neighbor addr %s\n", address_text(get_addr(d.p + a)).s);
    block = block_end;
  }
}

// The MPR selector words run to the end of the message; mprs_length is not
// read, so gateway records show as three more addresses each.
void dump_tc_body(stream& s, const dump_bytes& d, int start, int message_size) {
  if (!d.fits(start + off::tc_seq, 2)) return;
  s.printf("Packet seq number: %d \n", get16(d.p + start + off::tc_seq));
  if (!d.fits(start + off::tc_mssn, 2)) return;
  s.printf("MPRS Sequence number: %d \n", get16(d.p + start + off::tc_mssn));
  if (!d.fits(start + off::tc_hop_count, 1)) return;
  s.printf("Hop Count:  %d \n", d.p[start + off::tc_hop_count]);
  if (!d.fits(start + off::tc_originator, 4)) return;
  s.printf("Originator address %s\n", address_text(get_addr(d.p + start + off::tc_originator)).s);
  const int end = start + message_size;
  for (int a = start + off::tc_addresses; a < end && d.fits(a, 4); a += 4)
    s.printf("MPRS address %s\n", address_text(get_addr(d.p + a)).s);
}

// The name of the datagram's first message, from byte 8 to a zero byte or
// the end of the datagram, right-aligned in a field as wide as the datagram.
void dump_trace_on_body(stream& s, const dump_bytes& d) {
  constexpr int name_at = PACKET_HEADER_SIZE + MESSAGE_HEADER_SIZE;
  std::string_view name;
  if (d.size > name_at) {
    const auto* first = reinterpret_cast<const char*>(d.p + name_at);
    const size_t room = static_cast<size_t>(d.size - name_at);
    const void* zero = std::memchr(first, 0, room);
    name = std::string_view(first, zero ? static_cast<size_t>(static_cast<const char*>(zero) - first) : room);
  }
  s.printf("\tfile=%*.*s\n", d.size, static_cast<int>(name.size()), name.data() ? name.data() : "");
}

}  // namespace

void traceinit(node& n, interface& iface) {
  setup_ring(iface.input_history, iface);
  setup_ring(iface.output_history, iface);
  if (n.trace.trace_history) trace_fill_rings(n, iface);
}

bool trace_fill_rings(node& n, interface& iface) {
  if (fill_ring(iface.input_history) && fill_ring(iface.output_history)) return true;
  iface.output_history.owner = nullptr;  // set up only if the input ring was
  n.trace.trace_history = 0;
  n.err.printf("traceinit: can't init %s\n", iface.name.c_str());
  return false;
}

void trace_record_packet(packet_history& ring, const sockaddr_in& peer, const uint8_t* bytes, int length) {
  if (!fill_ring(ring)) return;
  history_record& slot = ring.records[static_cast<size_t>(ring.front)];
  ring.front = (ring.front + 1) % HISTORY_RECORDS;
  if (ring.count < HISTORY_RECORDS) ++ring.count;
  slot.peer = peer;
  if (length > 0) {
    const auto wanted = static_cast<size_t>(length);
    // The buffer stays with the slot: a steady flow of similar datagrams
    // allocates nothing once the ring has gone round.
    if (slot.copy.size() < wanted) {
      std::vector<uint8_t>().swap(slot.copy);
      try {
        slot.copy.resize(wanted);
      } catch (const std::bad_alloc&) {
        length = 0;
      }
    }
    if (length > 0) std::memcpy(slot.copy.data(), bytes, wanted);
  }
  slot.size = static_cast<int16_t>(length > 0 ? length : 0);
}

void trace_dump_interface(node& n, interface& iface) {
  stream* s = trace_stream(n);
  if (!s) return;
  if (iface.input_history.count == 0 && iface.output_history.count == 0) return;
  s->printf("*** Packet history for interface %s ***\n", iface.name.c_str());
  trace_dump_history(n, "from", iface.input_history);
  if ((s = trace_stream(n))) s->printf("*** end packet history ***\n");
}

void trace_dump_history(node& n, const char* direction, packet_history& ring) {
  stream* s = trace_stream(n);
  if (!s) return;
  const char* label = std::strcmp(direction, "to") == 0 ? "Output" : "Input";
  if (ring.records.empty() || (ring.front == 0 && ring.records[0].size == 0)) {
    s->printf("%s: no packets.\n", label);
    s->flush();
    return;
  }
  s->printf("%s trace:\n", label);
  int i = ((ring.front - ring.count) % HISTORY_RECORDS + HISTORY_RECORDS) % HISTORY_RECORDS;
  // Each slot taken is consumed: a second dump shows only the newer datagrams.
  while (ring.count > 0) {
    const history_record& slot = ring.records[static_cast<size_t>(i)];
    --ring.count;
    if (slot.size != 0) trace_dump_packet(n, direction, slot.peer, slot.copy.data(), slot.size);
    i = (i + 1) % HISTORY_RECORDS;
  }
}

void trace_dump_packet(node& n, const char* direction, const sockaddr_in& peer, const uint8_t* bytes,
                       int size) {
  stream* sp = trace_stream(n);
  if (!sp) return;
  stream& s = *sp;
  trace_state& t = n.trace;
  if (t.trace_packets && !t.trace_contents) {
    s.flush();
    return;
  }
  const dump_bytes d{bytes, bytes ? size : 0};
  const int packet_length = d.fits(0, 2) ? get16(d.p) : 0;
  s.printf("\n********** Packet length:  %d **********\n", packet_length);
  const addr_str peer_text(peer.sin_addr.s_addr);

  for (int start = PACKET_HEADER_SIZE; start < packet_length && start < d.size;) {
    s.printf("\n             --------------------         ");
    const uint8_t type = d.p[start + off::type];
    if (type == INTEGRITY_MSG && d.fits(start, INTEGRITY_BLOCK_SIZE)) {
      // Signed datagrams end with it; not a bad type. The MAC stays out.
      trace_take_time_text(n);
      s.printf("\n INTEGRITY BLOCK %s %s %.19s:\n", direction, peer_text.s, t.time_text.c_str());
      s.printf("Key id:  %d \n", get16(d.p + start + off::ib_key_id));
      s.printf("Sender address  %s \n", addr_str(get_addr(d.p + start + off::ib_sender)).s);
      break;
    }
    if (type == 0 || type > UPDATE_NEIGHBORHOOD_MSG) {
      trace_take_time_text(n);
      s.printf("Bad packet type  0x%x %s %s %.19s\n", type, direction, peer_text.s, t.time_text.c_str());
      s.printf("size=%d cp=%p packet=%p\n", size, static_cast<const void*>(bytes),
               static_cast<const void*>(n.packet));
      break;
    }
    if (!d.fits(start, MESSAGE_HEADER_SIZE)) break;
    const int message_size = get16(d.p + start + off::message_size);
    trace_take_time_text(n);
    s.printf("\n %s %s %s %.19s:\n", message_names[type], direction, peer_text.s, t.time_text.c_str());
    s.printf("Message type:  %d \n", type);
    s.printf("Broadcast ?:   %s \n", d.p[start + off::broadcast] ? "YES" : "NO");
    s.printf("Next message:  %d \n\n", message_size);
    if (message_size < MESSAGE_HEADER_SIZE) break;  // would never move on
    switch (type) {
      case HELLO_MSG:
      case UPDATE_NEIGHBORHOOD_MSG:
        dump_hello_body(s, d, start, message_size);
        break;
      case TC_MSG:
        dump_tc_body(s, d, start, message_size);
        break;
      case TRACE_ON_MSG:
        dump_trace_on_body(s, d);
        break;
      default:
        break;
    }
    start += message_size;
  }
  s.flush();
  if (s.error()) trace_off(n);
}

}  // namespace kelp
