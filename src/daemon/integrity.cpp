/*
 * Checks received datagrams against the key ring and signs outgoing ones. A received datagram must
 * pass the block check, then the replay window of the sender its block names. Mesh and control
 * traffic keep separate windows, so a counter taken on one path leaves the other untouched.
 * Signing extends the node's output packet in place, using the counter that integrity_configure
 * seeds.
 */
#include "daemon/integrity.hpp"

#include <time.h>

#include "daemon/node.hpp"
#include "wire/format.hpp"

namespace kelp {

namespace {

// Counts the refusal by its reason; true for a datagram that may be read.
bool take(node& n, std::unordered_map<uint32_t, replay_window>& senders, const sockaddr_in& from,
          const uint8_t* datagram, int size) {
  integrity_block block;
  switch (integrity_verify(datagram, size > 0 ? static_cast<size_t>(size) : 0, n.integrity.keys,
                           from.sin_addr.s_addr, block)) {
    case integrity_check::ok:
      break;
    case integrity_check::missing:
      ++n.drops.integrity_missing;
      return false;
    case integrity_check::unknown_key:
      ++n.drops.integrity_unknown_key;
      return false;
    case integrity_check::bad_mac:
      ++n.drops.integrity_bad;
      return false;
  }
  // Looked up only after the block verified, so a datagram that fails the check can neither add a
  // window nor move one.
  auto it = senders.find(block.sender);
  if (it == senders.end()) {
    // At the cap a new sender is refused, while those already in the map carry on.
    if (at_cap(n, cap_kind::integrity_senders, senders.size())) return false;
    it = senders.emplace(block.sender, replay_window{}).first;
  }
  if (!it->second.accept(block.counter)) {
    ++n.drops.integrity_replayed;
    return false;
  }
  return true;
}

}  // namespace

bool integrity_enabled(const node& n) { return !n.integrity.keys.empty(); }

int integrity_reserve(const node& n) { return integrity_enabled(n) ? INTEGRITY_BLOCK_SIZE : 0; }

uint64_t integrity_clock_seed() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // 5 s and 2000000 ns give 5002000. A restart thus seeds above earlier counters, unless the clock
  // went back or sending outran one datagram per microsecond.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void integrity_configure(node& n, const key_ring& ring) {
  n.integrity.keys = ring;
  n.integrity.next_counter = integrity_clock_seed();
}

int integrity_sign_packet(node& n, int length) {
  if (length < PACKET_HEADER_SIZE) return 0;
  size_t signed_length = integrity_sign(n.packet, static_cast<size_t>(length), MAX_SENT_PACKET,
                                        n.integrity.keys.sender(), n.main_address, n.integrity.next_counter);
  // A failed signing uses up no counter value.
  if (signed_length) ++n.integrity.next_counter;
  return static_cast<int>(signed_length);
}

bool integrity_accept_mesh(node& n, const sockaddr_in& from, const uint8_t* datagram, int size) {
  return take(n, n.integrity.mesh_senders, from, datagram, size);
}

bool integrity_accept_control(node& n, const sockaddr_in& from, const uint8_t* datagram, int size) {
  return take(n, n.integrity.control_senders, from, datagram, size);
}

}  // namespace kelp
