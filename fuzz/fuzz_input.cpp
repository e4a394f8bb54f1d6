// Fuzz target for the whole input path: datagrams arrive at a started node
// on the simulated layer, which knows a symmetric neighbor that has chosen
// it as MPR, so HELLOs and TCs run through processing and forwarding.
//
// An input whose first two bytes give its own length is one datagram (at
// most 516 bytes, the receive buffer), handled twice. Byte 3, reserved in
// the packet header and never read by the daemon, picks the sender: 0 the
// neighbor on port 698; 1 the neighbor from a tool's port (control messages
// only); 2 a host named with -c (trace switches and neighborhood updates);
// 3 the neighbor in static mode. Bit 2 of byte 3 gives the node a key:
// the harness signs the datagram in the sender's name when it fits, so the
// check and everything behind it run, and the second copy is a replay.
//
// Any other input is a sequence of datagrams from several sources, so that
// state builds up between them: records of a control byte, a length byte and
// that many bytes (cut at the end of the input). The control byte's low
// three bits pick the source (three hosts on the link, the neighbor from a
// tool's port, the -c host on another interface, this host on loopback, an
// off-link host, a host on another interface), bits 3-4 how far the clock
// moves first (0, 0.1, 2 or 7 s), bit 5 runs a tick after the datagram, and
// bit 6 queues it for a receive pass instead of handing it over at once.
//
// Built with KELP_FUZZ_STANDALONE, a main replays the files (or the files of
// the directories) named on the command line.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/interface.hpp"
#include "daemon/device.hpp"
#include "daemon/input.hpp"
#include "daemon/integrity.hpp"
#include "daemon/node.hpp"
#include "daemon/socket.hpp"
#include "daemon/timer.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "platform/sim_yarl.hpp"
#include "static_neighborhood/static_neighborhood.hpp"

namespace {

using namespace kelp;

constexpr const char* NODE_ADDRESS = "10.0.0.1";
constexpr const char* NEIGHBOR = "10.0.0.2";
constexpr const char* CONTROL_HOST = "10.0.9.9";

struct fuzz_node {
  fuzz_node() : n(sys) {
    sys.add_device("sim0", NODE_ADDRESS, "255.255.255.0");
    sys.own_address = ::inet_addr(NODE_ADDRESS);
    sys.now_ms() = 100000;
    // Nothing the network names may become a file: trace files stay closed.
    sys.fail("open_file", -1);
    n.out = stream::null_sink();
    n.err = stream::null_sink();
    ifinit(n, "sim0");
    int status = 0;
    if (!select_device(n, &status)) build_interface_by_hand();
    n.own_address = n.interface_list.front()->address;
    n.main_address = n.own_address.sin_addr.s_addr;
    n.control_hosts.push_back(::inet_addr(CONTROL_HOST));
    read_clock(*n.sys, &n.now, &n.now_ms);
    set_hold_times(n);
    n.fixed_hold_time = ms_to_time(500000);

    auto* e = new neighbor_entry;
    e->address = ::inet_addr(NEIGHBOR);
    e->status = SYM_NEIGHBOR;
    e->expiry = time_add(n.now, n.neighbor_hold_time);
    olsr_insert_neighbor_table(n, e);
    auto* s = new mpr_selector_entry;
    s->address = e->address;
    s->expiry = e->expiry;
    olsr_insert_mpr_selector_table(n, s);
  }

  void build_interface_by_hand() {
    auto i = std::make_unique<interface>();
    i->address.sin_family = AF_INET;
    i->address.sin_addr.s_addr = ::inet_addr(NODE_ADDRESS);
    i->broadcast.sin_family = AF_INET;
    i->broadcast.sin_addr.s_addr = ::inet_addr("10.0.0.255");
    i->netmask = i->subnet_mask = ::inet_addr("255.255.255.0");
    i->network = i->subnet = ::inet_addr("10.0.0.0");
    i->flags = IFF_UP_FLAG | IFF_BROADCAST_FLAG | IFF_HARDWARE_FLAG;
    i->name = "sim0";
    n.interface_list.push_back(std::move(i));
  }

  sim_yarl sys;
  node n;
};

sockaddr_in sender(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ::inet_addr(address);
  return a;
}

struct source {
  const char* address;
  uint16_t port;
  int arrival;  // device index: 1 the mesh interface
};
constexpr int OTHER_DEVICE = 2;
const source SOURCES[8] = {
    {NEIGHBOR, OLSR_PORT, 1},
    {"10.0.0.3", OLSR_PORT, 1},
    {"10.0.0.4", OLSR_PORT, 1},
    {NEIGHBOR, 5555, 1},
    {CONTROL_HOST, OLSR_PORT, OTHER_DEVICE},
    {"127.0.0.1", 5555, sim_yarl::SIM_LOOPBACK_INDEX},
    {"203.0.113.9", OLSR_PORT, 1},
    {"10.0.0.5", OLSR_PORT, OTHER_DEVICE},
};
constexpr uint64_t CLOCK_STEPS_MS[4] = {0, 100, 2000, 7000};
constexpr int MAX_SEQUENCE = 64;

void drain(fuzz_node& f) {
  if (!f.sys.inbox.empty()) receive_packets(f.n, 3);
}

void run_sequence(fuzz_node& f, const uint8_t* data, size_t size) {
  f.n.mesh_ifindex = 1;
  f.n.loopback_ifindex = sim_yarl::SIM_LOOPBACK_INDEX;
  size_t at = 0;
  for (int k = 0; k < MAX_SEQUENCE && at + 2 <= size; ++k) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* bytes = data + at + 2;
    at += 2 + length;

    const source& s = SOURCES[control & 7];
    f.sys.now_ms() += CLOCK_STEPS_MS[(control >> 3) & 3];
    read_clock(*f.n.sys, &f.n.now, &f.n.now_ms);
    if (control & 0x40) {
      sim_datagram d;
      d.from = sender(s.address, s.port);
      d.bytes.assign(bytes, bytes + length);
      d.arrival = s.arrival;
      f.sys.inbox.push_back(std::move(d));
    } else {
      drain(f);
      std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
      if (length) std::memcpy(copy.get(), bytes, length);
      olsr_input(f.n, sender(s.address, s.port), copy.get(), static_cast<int>(length),
                 classify_arrival(f.n, s.arrival));
    }
    if (control & 0x20) {
      drain(f);
      timer_tick(f.n);
    }
  }
  drain(f);
}

bool is_single_datagram(const uint8_t* data, size_t size) {
  return size >= 2 && size <= static_cast<size_t>(MAXPACKETSIZE) &&
         ((data[0] << 8) | data[1]) == static_cast<int>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * (2 + 255)) return 0;
  // A fresh node per input keeps every run reproducible on its own.
  fuzz_node f;
  if (!is_single_datagram(data, size)) {
    run_sequence(f, data, size);
    return 0;
  }
  uint8_t variant = size > 3 ? data[3] & 3 : 0;
  sockaddr_in from = sender(NEIGHBOR, OLSR_PORT);
  if (variant == 1) from = sender(NEIGHBOR, 5555);
  if (variant == 2) from = sender(CONTROL_HOST, OLSR_PORT);
  if (variant == 3) {
    f.n.static_mode = 1;
    if (size > 2 && (data[2] & 1)) allow_neighbor(f.n, ::inet_addr(NEIGHBOR));
  }
  const bool keyed = size > 3 && (data[3] & 4);
  if (keyed) {
    key_ring ring;
    std::string why;
    parse_key_text("1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n", ring, why);
    integrity_configure(f.n, ring);
  }
  std::vector<uint8_t> bytes(data, data + size);
  if (keyed && size >= PACKET_HEADER_SIZE && size + INTEGRITY_BLOCK_SIZE <= static_cast<size_t>(MAXPACKETSIZE)) {
    bytes.resize(size + INTEGRITY_BLOCK_SIZE);
    integrity_sign(bytes.data(), size, bytes.size(), f.n.integrity.keys.sender(), from.sin_addr.s_addr, 1);
    size = bytes.size();
  }
  // An exactly-sized copy, so that a read past the datagram is caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(copy.get(), bytes.data(), size);
  olsr_input(f.n, from, copy.get(), static_cast<int>(size));
  // The same datagram again: duplicates, refreshed entries, a second reply.
  olsr_input(f.n, from, copy.get(), static_cast<int>(size));
  return 0;
}

#ifdef KELP_FUZZ_STANDALONE
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

static int run_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz_input: cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

int main(int argc, char** argv) {
  int failures = 0, runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        if (!e.is_regular_file()) continue;
        failures += run_file(e.path());
        ++runs;
      }
    } else {
      failures += run_file(p);
      ++runs;
    }
  }
  std::printf("fuzz_input: %d inputs run\n", runs);
  return failures ? 1 : 0;
}
#endif
