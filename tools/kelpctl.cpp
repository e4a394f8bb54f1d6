// kelpctl: the operator's tool for a running kelpd. It asks a daemon for its
// neighbors and routes over the control datagrams of UDP port 698, switches
// its tracing, opens and closes its static neighborhood, and draws what one
// node sees as a Graphviz graph.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/keys.hpp"
#include "base/stream.hpp"
#include "base/version.hpp"
#include "daemon/control.hpp"
#include "daemon/integrity.hpp"
#include "daemon/reply_cookie.hpp"
#include "daemon/metrics.hpp"
#include "wire/decode.hpp"
#include "wire/format.hpp"
#include "wire/packet.hpp"

namespace {

using namespace kelp;
using json = nlohmann::ordered_json;

constexpr const char* usage_text =
    "usage: kelpctl [-H HOST] [-p PORT] [-w SECONDS] [-k KEYFILE] [-u USER] [--json] COMMAND [ARGS]\n"
    "\n"
    "Talks to the kelpd daemon at HOST (default 127.0.0.1) on UDP PORT (default 698).\n"
    "\n"
    "commands:\n"
    "  neighbors            list the daemon's neighbors and their status (ASYM, SYM, MPR, LOST)\n"
    "  routes               list its routes: destination, next hop, hop count\n"
    "  trace-on FILE        start tracing into FILE (in the daemon's working directory)\n"
    "  trace-off            stop tracing\n"
    "  allow ADDRESS...     add addresses to its static neighborhood\n"
    "  disallow ADDRESS...  remove addresses from its static neighborhood\n"
    "  dot                  print its neighbors and routes as a Graphviz graph\n"
    "  status [DEVICE]      the daemon on this host: address, link, table sizes, kernel\n"
    "                       routes in sync or pending, dropped datagrams (no -H)\n"
    "\n"
    "options:\n"
    "  -H HOST      daemon address or name\n"
    "  -p PORT      daemon port\n"
    "  -w SECONDS   how long to wait for an answer (default 2)\n"
    "  -k KEYFILE   sign trace-on, trace-off, allow and disallow with the sending key\n"
    "               of this key file (kelpd's -k format), which a kelpd with a key\n"
    "               requires from any other host\n"
    "  -u USER      the user kelpd runs as (kelpd -u; default kelpd): a status answer\n"
    "               from anyone but root, USER or yourself is refused\n"
    "  --json       print one JSON document instead of columns (not for dot)\n"
    "  -h, --help   print this text\n"
    "  --version    print the version\n"
    "\n"
    "trace-on, trace-off, allow and disallow are sent from a port below 1024, which\n"
    "needs root or CAP_NET_BIND_SERVICE. kelpd does not acknowledge trace-on, trace-off, allow and\n"
    "disallow, and takes them only from itself (this host, over loopback or its own\n"
    "address) and from hosts it was started with -c for; kelpctl checks what it can\n"
    "and says what it cannot.\n"
    "\n"
    "Exit status: 0 on an answer, 1 when the daemon does not answer or the network\n"
    "fails, 2 on a usage error, 3 when a state-changing command went to another host,\n"
    "which ignores it unless it was started with -c for this one, 4 when the status\n"
    "socket was answered by another user's process.\n";

constexpr int exit_no_answer = 1;
constexpr int exit_usage = 2;
constexpr int exit_unconfirmed = 3;
constexpr int exit_not_daemon = 4;
// Every piece of a split reply leaves the daemon within one receive pass;
// this much silence after the last one means the reply is complete.
constexpr int quiet_ms = 100;
constexpr int lowest_trace_port = 600;
constexpr int highest_trace_port = 1000;

struct options {
  std::string host = "127.0.0.1";
  bool host_given = false;
  uint16_t port = OLSR_PORT;
  bool port_given = false;
  double wait_s = 2.0;
  bool json = false;
  key_ring keys;  // -k: state-changing commands are signed
  std::string daemon_user = "kelpd";  // -u: whom besides root a status answer may come from
  std::string command;
  std::vector<std::string> args;
};

struct neighbor {
  uint32_t address;
  uint8_t link_type;
};

struct route {
  uint32_t destination;
  uint32_t next_hop;
  unsigned hop_count;
};

// What came back from the daemon.
struct reply {
  uint32_t answered_by = 0;
  // The answering node's own address (node_address); 0 when unknown.
  uint32_t node = 0;
  // The daemon's port was reported closed (ICMP port unreachable).
  bool refused = false;
  int hello_messages = 0;
  int route_messages = 0;
  int hello_datagrams = 0;  // datagrams that carried HELLO or ROUTE RESPONSE
  int route_datagrams = 0;
  uint16_t mpr_seq = 0;
  std::vector<neighbor> neighbors;
  std::vector<route> routes;
  // The daemon holds back a reply larger than three requests until this
  // host has shown that it receives at its address: it sends a cookie that
  // the requests must carry back.
  std::vector<uint8_t> cookie;
};

std::string dotted(uint32_t address_net) {
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address_net, b, sizeof b);
  return b;
}

const char* status_name(uint8_t t) {
  switch (t) {
    case 1:
      return "ASYM";
    case 2:
      return "SYM";
    case 3:
      return "MPR";
    case 4:
      return "LOST";
    default:
      return "UNKNOWN";
  }
}

// The link type's name in JSON, beside its number.
const char* link_name(uint8_t t) {
  switch (t) {
    case 1:
      return "asymmetric";
    case 2:
      return "symmetric";
    case 3:
      return "mpr";
    case 4:
      return "lost";
    default:
      return "unknown";
  }
}

void print_json(const json& j) {
  std::fputs((j.dump(2, ' ', false, json::error_handler_t::replace) + "\n").c_str(), stdout);
}

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Options that the command would ignore are refused, so that nobody reads
// a result the option did not shape.
int refuse_inapplicable(const options& o) {
  const char* why = nullptr;
  if (o.command == "dot" && o.json) why = "dot prints a Graphviz graph: --json does not apply";
  if (o.command == "status" && o.host_given) why = "status answers for the daemon on this host only: drop -H";
  if ((o.command == "status" || o.command == "metrics") && o.port_given)
    why = "status and metrics ask the daemon's local socket: -p does not apply";
  if (!why) return 0;
  std::fprintf(stderr, "kelpctl: %s\n", why);
  return exit_usage;
}

// Returns 0 when the arguments are usable, else the exit status to end with
// (-1: help was printed).
int parse_args(int argc, char** argv, options& o) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kelpctl: %s needs a value\n%s", what, usage_text);
        return nullptr;
      }
      return argv[++i];
    };
    if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && (a == "-h" || a == "--help")) {
      std::fputs(usage_text, stdout);
      return -1;
    } else if (!options_done && a == "--version") {
      std::printf("kelpctl %s\n", KELP_VERSION);
      return -1;
    } else if (!options_done && a == "--json") {
      o.json = true;
    } else if (!options_done && a == "-H") {
      const char* v = value("-H");
      if (!v) return exit_usage;
      o.host = v;
      o.host_given = true;
    } else if (!options_done && a == "-p") {
      const char* v = value("-p");
      if (!v) return exit_usage;
      char* end = nullptr;
      long p = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || p < 1 || p > 65535) {
        std::fprintf(stderr, "kelpctl: bad port '%s'\n", v);
        return exit_usage;
      }
      o.port = static_cast<uint16_t>(p);
      o.port_given = true;
    } else if (!options_done && a == "-u") {
      const char* v = value("-u");
      if (!v) return exit_usage;
      o.daemon_user = v;
    } else if (!options_done && a == "-w") {
      const char* v = value("-w");
      if (!v) return exit_usage;
      char* end = nullptr;
      double w = std::strtod(v, &end);
      if (*v == '\0' || *end != '\0' || !(w > 0) || w > 3600) {
        std::fprintf(stderr, "kelpctl: bad wait '%s'\n", v);
        return exit_usage;
      }
      o.wait_s = w;
    } else if (!options_done && a == "-k") {
      const char* v = value("-k");
      if (!v) return exit_usage;
      std::string why;
      if (!load_key_file(v, o.keys, why)) {
        std::fprintf(stderr, "kelpctl: key file %s refused: %s\n", v, why.c_str());
        return exit_usage;
      }
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "kelpctl: unknown option '%s'\n%s", a.c_str(), usage_text);
      return exit_usage;
    } else if (o.command.empty()) {
      o.command = a;
    } else {
      o.args.push_back(a);
    }
  }
  if (o.command.empty()) {
    std::fputs(usage_text, stderr);
    return exit_usage;
  }
  const std::string& c = o.command;
  size_t want_min = 0, want_max = 0;
  if (c == "status" || c == "metrics") {
    want_max = 1;
  } else if (c == "neighbors" || c == "routes" || c == "trace-off" || c == "dot") {
  } else if (c == "trace-on") {
    want_min = want_max = 1;
  } else if (c == "allow" || c == "disallow") {
    want_min = 1;
    want_max = SIZE_MAX;
  } else {
    std::fprintf(stderr, "kelpctl: unknown command '%s'\n%s", c.c_str(), usage_text);
    return exit_usage;
  }
  if (o.args.size() < want_min || o.args.size() > want_max) {
    std::fprintf(stderr, "kelpctl: wrong number of arguments for %s\n%s", c.c_str(), usage_text);
    return exit_usage;
  }
  return refuse_inapplicable(o);
}

bool resolve(const std::string& host, uint16_t port, sockaddr_in& to) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    std::fprintf(stderr, "kelpctl: cannot resolve '%s': %s\n", host.c_str(), gai_strerror(rc));
    return false;
  }
  std::memcpy(&to, res->ai_addr, sizeof to);
  to.sin_port = htons(port);
  freeaddrinfo(res);
  return true;
}

// A socket on an ephemeral port, or, for the state-changing commands that
// the daemon takes only from ports below 1024, on the first free port from
// 1000 down
// (never 698 itself, which a daemon on this host owns).
int open_socket(bool privileged) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::fprintf(stderr, "kelpctl: socket: %s\n", std::strerror(errno));
    return -1;
  }
  // A broadcast address as host: daemons answer it over loopback only.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // A closed port comes back as an ICMP error on this unconnected socket
  // too, so that a missing daemon is told at once, not after the wait.
  setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  // A routing table of 10 000 routes comes as some 250 datagrams at once.
  int buffer = 8 << 20;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!privileged) {
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return s;
    std::fprintf(stderr, "kelpctl: bind: %s\n", std::strerror(errno));
    close(s);
    return -1;
  }
  for (int p = highest_trace_port; p >= lowest_trace_port; --p) {
    if (p == OLSR_PORT) continue;
    local.sin_port = htons(static_cast<uint16_t>(p));
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return s;
    if (errno == EACCES || errno == EPERM) {
      std::fprintf(stderr, "kelpctl: need root or CAP_NET_BIND_SERVICE to send from a port below 1024\n");
      close(s);
      return -1;
    }
    if (errno != EADDRINUSE) {
      std::fprintf(stderr, "kelpctl: bind to port %d: %s\n", p, std::strerror(errno));
      close(s);
      return -1;
    }
  }
  std::fprintf(stderr, "kelpctl: no free port between %d and %d to send from\n", lowest_trace_port,
               highest_trace_port);
  close(s);
  return -1;
}

uint32_t source_towards(const sockaddr_in& to);

// A datagram of one message: packet header, message header, body.
std::vector<uint8_t> datagram(uint8_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> d(PACKET_HEADER_SIZE + MESSAGE_HEADER_SIZE + body.size());
  put16(d.data(), static_cast<uint16_t>(d.size()));
  uint8_t* m = d.data() + PACKET_HEADER_SIZE;
  m[off::type] = type;
  put16(m + off::message_size, static_cast<uint16_t>(MESSAGE_HEADER_SIZE + body.size()));
  std::copy(body.begin(), body.end(), m + MESSAGE_HEADER_SIZE);
  return d;
}

// UPDATE NEIGHBORHOOD datagrams with one block of the given operation each,
// split so that none exceeds what the daemon sends itself.
std::vector<std::vector<uint8_t>> neighborhood_updates(uint8_t operation, const std::vector<uint32_t>& addrs,
                                                       bool room_for_block) {
  const size_t per_datagram = (MAX_SENT_PACKET - PACKET_HEADER_SIZE - HELLO_HEADER_SIZE - LINK_HEADER_SIZE -
                               (room_for_block ? INTEGRITY_BLOCK_SIZE : 0)) /
                              4;
  std::vector<std::vector<uint8_t>> out;
  for (size_t first = 0; first < addrs.size(); first += per_datagram) {
    size_t n = std::min(per_datagram, addrs.size() - first);
    // seq and mpr_seq (read and ignored), then the block.
    std::vector<uint8_t> body(4 + LINK_HEADER_SIZE + 4 * n, 0);
    uint8_t* b = body.data() + 4;
    b[off::link_type] = operation;
    put16(b + off::link_size, static_cast<uint16_t>(LINK_HEADER_SIZE + 4 * n));
    for (size_t i = 0; i < n; ++i) put_addr(b + LINK_HEADER_SIZE + 4 * i, addrs[first + i]);
    out.push_back(datagram(UPDATE_NEIGHBORHOOD_MSG, body));
  }
  return out;
}

// Appends an integrity block made with the sending key to each datagram,
// in the name of the address this host sends from towards the daemon. The
// counters start at the wall clock in microseconds, above those of any
// earlier run.
bool sign_all(const key_ring& keys, const sockaddr_in& to, std::vector<std::vector<uint8_t>>& ds) {
  uint32_t source = source_towards(to);
  if (source == 0) {
    std::fprintf(stderr, "kelpctl: cannot tell the address this host sends from to %s\n",
                 dotted(to.sin_addr.s_addr).c_str());
    return false;
  }
  uint64_t counter = integrity_clock_seed();
  for (auto& d : ds) {
    size_t length = d.size();
    d.resize(length + INTEGRITY_BLOCK_SIZE);
    if (!integrity_sign(d.data(), length, d.size(), keys.sender(), source, counter++)) return false;
  }
  return true;
}

// The requests among ds, each carrying the cookie after its header.
std::vector<std::vector<uint8_t>> with_cookie(const std::vector<std::vector<uint8_t>>& ds,
                                              const std::vector<uint8_t>& cookie) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& d : ds) {
    const uint8_t type = d[PACKET_HEADER_SIZE + off::type];
    if (type != HELLO_REQUEST && type != ROUTE_REQUEST) continue;
    out.push_back(datagram(type, cookie));
  }
  return out;
}

bool send_all(int s, const sockaddr_in& to, const std::vector<std::vector<uint8_t>>& ds) {
  for (const auto& d : ds) {
    if (sendto(s, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      // The port unreachable of an earlier datagram of this command.
      if (errno == ECONNREFUSED) {
        std::fprintf(stderr,
                     "kelpctl: no answer from kelpd at %s:%u: nothing listens on that port (port unreachable)\n",
                     dotted(to.sin_addr.s_addr).c_str(), ntohs(to.sin_port));
        return false;
      }
      std::fprintf(stderr, "kelpctl: sendto %s:%u: %s\n", dotted(to.sin_addr.s_addr).c_str(),
                   ntohs(to.sin_port), std::strerror(errno));
      return false;
    }
  }
  return true;
}

// Walks one reply datagram with the daemon's own decoder; reads stay inside
// the received bytes.
void take_datagram(stream& decoder, const uint8_t* d, size_t size, const sockaddr_in& from, reply& r) {
  if (size < PACKET_HEADER_SIZE || get16(d) != size) return;
  int hellos = r.hello_messages, routes = r.route_messages;
  size_t at = PACKET_HEADER_SIZE;
  while (size - at >= MESSAGE_HEADER_SIZE) {
    const uint8_t* m = d + at;
    size_t msize = get16(m + off::message_size);
    if (msize < MESSAGE_HEADER_SIZE || msize > size - at) break;
    if (m[off::type] == HELLO_MSG && msize >= HELLO_HEADER_SIZE) {
      hello_message h;
      if (!decode_hello(decoder, h, m, static_cast<int>(size - at), from)) break;
      ++r.hello_messages;
      r.mpr_seq = h.hello_mprseq;
      // The decoded list is in reverse wire order; keep wire order.
      std::vector<neighbor> piece;
      for (const auto& e : h.hello_neighbors) piece.push_back({e.address, e.link_type});
      r.neighbors.insert(r.neighbors.end(), piece.rbegin(), piece.rend());
    } else if (m[off::type] == REPLY_COOKIE_MSG && msize == REPLY_COOKIE_MESSAGE_SIZE) {
      r.cookie.assign(m + MESSAGE_HEADER_SIZE, m + msize);
    } else if (m[off::type] == ROUTE_RESPONSE) {
      ++r.route_messages;
      for (size_t e = off::rr_entries; e + ROUTE_ENTRY_SIZE <= msize; e += ROUTE_ENTRY_SIZE)
        r.routes.push_back({get_addr(m + e + off::rr_destination), get_addr(m + e + off::rr_next_hop),
                            m[e + off::rr_hop_count]});
    }
    at += msize;
  }
  if (r.hello_messages > hellos) ++r.hello_datagrams;
  if (r.route_messages > routes) ++r.route_datagrams;
}

// Reads one error of the socket's queue: true when it says that the port
// asked is closed at the address asked.
bool port_refused(int s, const sockaddr_in& to) {
  char data[64], control[512];
  iovec io{data, sizeof data};
  sockaddr_in offender{};
  msghdr msg{};
  msg.msg_name = &offender;
  msg.msg_namelen = sizeof offender;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(s, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err e;
    std::memcpy(&e, CMSG_DATA(c), sizeof e);
    if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_errno == ECONNREFUSED &&
        offender.sin_addr.s_addr == to.sin_addr.s_addr && offender.sin_port == to.sin_port)
      return true;
  }
  return false;
}

// Collects replies from the daemon until the reply is complete (`done`) and
// quiet_ms have passed without a datagram, or the wait runs out.
template <typename Done>
void collect(int s, const sockaddr_in& to, double wait_s, reply& r, Done done) {
  uint64_t deadline = now_ms() + static_cast<uint64_t>(wait_s * 1000);
  uint64_t quiet_until = 0;
  std::vector<uint8_t> buf(65536);
  stream decoder = stream::null_sink();
  for (;;) {
    uint64_t t = now_ms();
    if (t >= deadline) return;
    uint64_t until = deadline;
    if (done(r)) {
      if (t >= quiet_until) return;
      until = std::min(deadline, quiet_until);
    }
    pollfd p{s, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(until - t));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    if ((p.revents & POLLERR) && port_refused(s, to)) {
      r.refused = true;
      if (r.answered_by == 0) return;
      continue;
    }
    if (!(p.revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      // A refused port (no daemon) shows up as ECONNREFUSED only on a
      // connected socket; other errors are worth telling.
      if (errno != EAGAIN && errno != EINTR)
        std::fprintf(stderr, "kelpctl: recvfrom: %s\n", std::strerror(errno));
      continue;
    }
    // One daemon answers. It replies from the address of the interface that
    // leads back here, which need not be the address asked (a gateway's
    // attached address, a broadcast), so the first sender on the daemon's
    // port is the one listened to, unless the address asked answers.
    if (from.sin_port != to.sin_port) continue;
    if (r.answered_by == 0 || from.sin_addr.s_addr == to.sin_addr.s_addr) {
      if (r.answered_by != from.sin_addr.s_addr && r.answered_by != 0) r = reply{};
      r.answered_by = from.sin_addr.s_addr;
    }
    if (from.sin_addr.s_addr != r.answered_by) continue;
    take_datagram(decoder, buf.data(), static_cast<size_t>(n), from, r);
    quiet_until = now_ms() + quiet_ms;
  }
}

int no_answer(const options& o, const sockaddr_in& to, const reply& r, const char* what) {
  if (r.refused)
    std::fprintf(stderr, "kelpctl: no answer from kelpd at %s:%u: nothing listens on that port (port unreachable)\n",
                 dotted(to.sin_addr.s_addr).c_str(), o.port);
  else
    std::fprintf(stderr, "kelpctl: no answer from kelpd at %s:%u within %g s (%s)\n",
                 dotted(to.sin_addr.s_addr).c_str(), o.port, o.wait_s, what);
  return exit_no_answer;
}

bool is_loopback(uint32_t a) { return (ntohl(a) >> 24) == 127; }

// This host's IPv4 addresses, loopback aside.
std::vector<uint32_t> local_addresses() {
  ifaddrs* list = nullptr;
  std::vector<uint32_t> found;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
      uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      if (std::find(found.begin(), found.end(), a) == found.end()) found.push_back(a);
    }
    freeifaddrs(list);
  }
  return found;
}

// The answering node's own address: the address it replied from, or for a
// daemon reached over loopback this host's one non-loopback IPv4 address;
// 0 when it cannot be told.
uint32_t node_address(uint32_t answered_by) {
  if (answered_by == 0 || !is_loopback(answered_by)) return answered_by;
  std::vector<uint32_t> local = local_addresses();
  return local.size() == 1 ? local[0] : 0;
}

std::string self_name(uint32_t answered_by) {
  uint32_t a = node_address(answered_by);
  return a ? dotted(a) : "self";
}

void sort_routes(std::vector<route>& rs) {
  std::stable_sort(rs.begin(), rs.end(), [](const route& a, const route& b) {
    return ntohl(a.destination) < ntohl(b.destination);
  });
}

// The node that answered: for a broadcast query not the address asked.
uint32_t answering_host(const sockaddr_in& to, const reply& r) {
  return r.answered_by != 0 ? r.answered_by : to.sin_addr.s_addr;
}

// The answering node as text output names it in its first line: its own
// address (from its HELLO), and where the reply came from when that differs.
std::string answered_line(const options& o, const sockaddr_in& to, const reply& r) {
  const uint32_t from = answering_host(to, r);
  std::string line = r.node ? "kelpd " + dotted(r.node) : std::string("kelpd on this host");
  if (r.node != from) line += " (replying from " + dotted(from) + ":" + std::to_string(o.port) + ")";
  return line;
}

// The fields every reply document starts with.
json reply_head(const options& o, const sockaddr_in& to, const reply& r) {
  json j;
  j["node"] = r.node ? dotted(r.node) : nullptr;
  j["host"] = dotted(answering_host(to, r));
  j["port"] = o.port;
  return j;
}

void print_neighbors(const options& o, const sockaddr_in& to, const reply& r) {
  if (o.json) {
    json j = reply_head(o, to, r);
    j["datagrams"] = r.hello_datagrams;
    j["mpr_seq"] = r.mpr_seq;
    j["neighbors"] = json::array();
    for (const auto& n : r.neighbors)
      j["neighbors"].push_back({{"address", dotted(n.address)}, {"link_type", n.link_type}, {"link", link_name(n.link_type)}});
    print_json(j);
    return;
  }
  std::printf("%s: %zu neighbor%s\n", answered_line(o, to, r).c_str(), r.neighbors.size(),
              r.neighbors.size() == 1 ? "" : "s");
  std::printf("%-16s %s\n", "NEIGHBOR", "STATUS");
  for (const auto& n : r.neighbors)
    std::printf("%-16s %s\n", dotted(n.address).c_str(), status_name(n.link_type));
}

void print_routes(const options& o, const sockaddr_in& to, const reply& r) {
  if (o.json) {
    json j = reply_head(o, to, r);
    j["datagrams"] = r.route_datagrams;
    j["routes"] = json::array();
    for (const auto& rt : r.routes)
      j["routes"].push_back({{"destination", dotted(rt.destination)},
                             {"next_hop", dotted(rt.next_hop)},
                             {"hop_count", rt.hop_count}});
    print_json(j);
    return;
  }
  std::printf("%s: %zu route%s\n", answered_line(o, to, r).c_str(), r.routes.size(),
              r.routes.size() == 1 ? "" : "s");
  std::printf("%-16s %-16s %s\n", "DESTINATION", "NEXT HOP", "HOPS");
  for (const auto& rt : r.routes)
    std::printf("%-16s %-16s %u\n", rt.destination == 0 ? "default" : dotted(rt.destination).c_str(),
                dotted(rt.next_hop).c_str(), rt.hop_count);
}

// The daemon may hold a route to itself (a neighbor lists it as MPR
// selector); it is never installed, and status does not count it. Over
// loopback every address of this host is the daemon's own.
void drop_own_route(reply& r) {
  std::vector<uint32_t> own{r.answered_by};
  if (is_loopback(r.answered_by)) own = local_addresses();
  r.routes.erase(std::remove_if(r.routes.begin(), r.routes.end(),
                                [&](const route& rt) {
                                  return std::find(own.begin(), own.end(), rt.destination) != own.end();
                                }),
                 r.routes.end());
}

void print_dot(const reply& r) {
  std::string self = self_name(r.answered_by);
  std::printf("digraph kelp {\n  rankdir=LR;\n");
  std::printf("  label=\"kelpd %s: neighbors (MPR in red) and routes (dashed: next hop to destination)\";\n",
              self.c_str());
  std::printf("  node [shape=ellipse, fontname=\"Helvetica\"];\n");
  std::printf("  \"%s\" [shape=doubleoctagon, style=filled, fillcolor=lightblue];\n", self.c_str());
  for (const auto& n : r.neighbors) {
    const char* attrs = "color=black";
    switch (n.link_type) {
      case 1:
        attrs = "style=dashed, color=gray40";
        break;
      case 3:
        attrs = "color=red, penwidth=2.5, fontcolor=red";
        break;
      case 4:
        attrs = "style=dotted, color=gray60";
        break;
    }
    std::printf("  \"%s\" -> \"%s\" [label=\"%s\", %s];\n", self.c_str(), dotted(n.address).c_str(),
                status_name(n.link_type), attrs);
    if (n.link_type == 3) std::printf("  \"%s\" [color=red, penwidth=2];\n", dotted(n.address).c_str());
  }
  for (const auto& rt : r.routes) {
    if (rt.hop_count <= 1 && rt.destination == rt.next_hop) continue;  // drawn as a neighbor
    // The daemon may hold a route to itself (a neighbor lists it as MPR
    // selector); it is never installed and would only clutter the graph.
    if (dotted(rt.destination) == self) continue;
    std::string dst = rt.destination == 0 ? "default" : dotted(rt.destination);
    std::printf("  \"%s\" -> \"%s\" [style=dashed, color=blue, fontcolor=blue, label=\"%u hop%s\"];\n",
                dotted(rt.next_hop).c_str(), dst.c_str(), rt.hop_count, rt.hop_count == 1 ? "" : "s");
  }
  std::printf("}\n");
}

// The address this host sends from towards `to`, as the daemon sees it; 0
// when it cannot be told.
uint32_t source_towards(const sockaddr_in& to) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  uint32_t a = 0;
  // A connected datagram socket sends nothing: connect only picks the route.
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    a = local.sin_addr.s_addr;
  close(s);
  return a;
}

// What kelpctl can tell about a state-changing command the daemon does not
// acknowledge: whether its rule takes it from this host.
struct sender_check {
  uint32_t source = 0;
  bool from_itself = false;  // loopback or the daemon's own address: always taken
};

sender_check check_sender(const sockaddr_in& to, const reply& r) {
  sender_check c;
  c.source = source_towards(to);
  c.from_itself = is_loopback(c.source) ||
                  (c.source != 0 && (c.source == r.answered_by || c.source == to.sin_addr.s_addr));
  return c;
}

int print_sent(const options& o, const sockaddr_in& to, const reply& r, const std::string& what,
               const std::vector<std::string>& items) {
  sender_check sc = check_sender(to, r);
  const std::string host = dotted(answering_host(to, r));
  // For allow and disallow the answer to the HELLO REQUEST sent behind the
  // update shows whether each address is a neighbor now.
  std::vector<std::string> notes;
  if (o.command == "allow" || o.command == "disallow") {
    for (const auto& item : items) {
      const neighbor* found = nullptr;
      for (const auto& nb : r.neighbors)
        if (dotted(nb.address) == item) found = &nb;
      if (o.command == "allow")
        notes.push_back(found ? item + " is a neighbor (" + status_name(found->link_type) + ")"
                              : item + " is not a neighbor yet: it becomes one when its next HELLO arrives");
      else
        notes.push_back(found ? item + " is still listed (" + std::string(status_name(found->link_type)) +
                                    ") until its entry times out, in at most 6 s"
                              : item + " is not a neighbor");
    }
  }
  if (o.json) {
    json j = reply_head(o, to, r);
    j["command"] = o.command;
    j["arguments"] = items;
    j["daemon_answered"] = true;
    j["acknowledged"] = false;
    j["sent_from"] = sc.source ? dotted(sc.source) : "";
    j["sender_always_allowed"] = sc.from_itself;
    j["notes"] = notes;
    print_json(j);
  } else {
    std::printf("%s sent to %s", what.c_str(), answered_line(o, to, r).c_str());
    for (const auto& i : items) std::printf(" %s", i.c_str());
    std::printf("; kelpd does not acknowledge it\n");
    for (const auto& note : notes) std::printf("  %s\n", note.c_str());
  }
  if (sc.from_itself) return 0;
  if (!o.keys.empty()) {
    // Taken by a daemon that holds this key, whatever its -c says.
    if (!o.json)
      std::printf("  signed with key %u from %s\n", o.keys.sender().id,
                  sc.source ? dotted(sc.source).c_str() : "?");
    return 0;
  }
  std::fprintf(stderr,
               "kelpctl: kelpd at %s takes %s only from itself and from hosts named with -c; this host sends "
               "from %s, so kelpd ignored it unless it runs with -c %s\n",
               host.c_str(), what.c_str(), sc.source ? dotted(sc.source).c_str() : "an unknown address",
               sc.source ? dotted(sc.source).c_str() : "ADDRESS");
  return exit_unconfirmed;
}

// status: asks the daemon on this host over its local socket, an abstract
// name in this network namespace (see the daemon's status.hpp). The names
// the namespace has are listed in /proc/net/unix.
std::vector<std::string> status_sockets() {
  constexpr const char* prefix = "@kelpd-status/";
  std::vector<std::string> found;
  FILE* f = std::fopen("/proc/net/unix", "re");
  if (!f) return found;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    const char* at = std::strstr(buf, prefix);
    if (!at) continue;
    std::string name(at + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
  }
  std::fclose(f);
  return found;
}

// Who sent the status answer, as the kernel tells it (SCM_CREDENTIALS: the
// sender cannot claim another user's): any user can take the daemon's name
// before it starts and answer in its place.
struct status_answer {
  std::string text;
  bool have_sender = false;
  uid_t uid = 0;
};

// The daemon runs as root or as its own user (-u, the unit's kelpd).
bool trusted_status_sender(uid_t uid, const std::string& daemon_user) {
  if (uid == 0 || uid == geteuid()) return true;
  const passwd* pw = getpwnam(daemon_user.c_str());
  return pw && pw->pw_uid == uid;
}

// One request to one daemon's socket; the reply's text, or "" on silence.
status_answer ask_status(const std::string& name, double wait_s, const std::string& request = "status\n") {
  status_answer answer;
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return answer;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  // Bound to an abstract name of the kernel's choosing, so that the reply
  // can come back.
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) != 0) {
    close(s);
    return answer;
  }
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path + 1, name.data(), std::min(name.size(), sizeof to.sun_path - 1));
  socklen_t tolen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), tolen) ==
      static_cast<ssize_t>(request.size())) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait_s * 1000)) > 0) {
      std::vector<char> buf(65536);
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t n = recvmsg(s, &m, 0);
      if (n > 0) answer.text.assign(buf.data(), static_cast<size_t>(n));
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); n > 0 && c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        answer.have_sender = true;
        answer.uid = cred.uid;
      }
    }
  }
  close(s);
  return answer;
}

bool all_digits(const std::string& v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A status name as a JSON key: lower case, words joined by '_'.
std::string snake(const std::string& name) {
  std::string k;
  for (unsigned char c : name) {
    if (std::isalnum(c))
      k += static_cast<char>(std::tolower(c));
    else if (!k.empty() && k.back() != '_')
      k += '_';
  }
  while (!k.empty() && k.back() == '_') k.pop_back();
  return k;
}

void print_status(const options& o, const std::string& text) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(at, end - at);
    at = end + 1;
    size_t tab = l.find('\t');
    if (tab != std::string::npos) items.emplace_back(l.substr(0, tab), l.substr(tab + 1));
  }
  if (!o.json) {
    std::string address = "?", device = "?";
    for (const auto& [name, value] : items) {
      if (name == "address") address = value;
      if (name == "interface") device = value;
    }
    std::printf("kelpd %s on %s (this host)\n", address.c_str(), device.c_str());
    for (const auto& [name, value] : items) std::printf("%-30s %s\n", (name + ":").c_str(), value.c_str());
    return;
  }
  // "group: name" lines (the drop counters) become one object per group.
  json j = json::object();
  for (const auto& [name, value] : items) {
    json v = all_digits(value) && value.size() < 20 ? json(std::stoull(value)) : json(value);
    size_t colon = name.find(": ");
    if (colon == std::string::npos) {
      j[snake(name)] = v;
    } else {
      json& group = j[snake(name.substr(0, colon))];
      if (!group.is_object()) group = json::object();
      group[snake(name.substr(colon + 2))] = v;
    }
  }
  print_json(j);
}

// False, with the reason on standard error, when the answer came from
// someone else than root, the daemon's user or the caller.
bool from_the_daemon(const options& o, const std::string& name, const status_answer& answer) {
  if (answer.have_sender && trusted_status_sender(answer.uid, o.daemon_user)) return true;
  const passwd* pw = answer.have_sender ? getpwuid(answer.uid) : nullptr;
  std::fprintf(stderr,
               "kelpctl: @%s was answered by uid %s%s%s%s, neither root nor the daemon's user %s: another "
               "process holds the daemon's name; its answer is not shown\n",
               name.c_str(), answer.have_sender ? std::to_string(answer.uid).c_str() : "unknown", pw ? " (" : "",
               pw ? pw->pw_name : "", pw ? ")" : "", o.daemon_user.c_str());
  return false;
}

int run_status(const options& o) {
  std::vector<std::string> names;
  if (!o.args.empty())
    names.push_back("kelpd-status/" + o.args[0]);
  else
    names = status_sockets();
  if (names.empty()) {
    std::fprintf(stderr, "kelpctl: no kelpd runs on this host (in this network namespace)\n");
    return exit_no_answer;
  }
  if (names.size() > 1) {
    std::fprintf(stderr, "kelpctl: several daemons run here; name the device:");
    for (const auto& n : names) std::fprintf(stderr, " %s", n.c_str() + std::strlen("kelpd-status/"));
    std::fprintf(stderr, "\n");
    return exit_usage;
  }
  status_answer answer = ask_status(names[0], o.wait_s);
  if (answer.text.empty()) {
    std::fprintf(stderr, "kelpctl: no answer from kelpd at @%s within %g s\n", names[0].c_str(), o.wait_s);
    return exit_no_answer;
  }
  if (!from_the_daemon(o, names[0], answer)) return exit_not_daemon;
  print_status(o, answer.text);
  return 0;
}

// metrics: the daemons' counters in the Prometheus text exposition format
// (for node_exporter's textfile collector). Each family is printed once,
// with one sample per daemon, labelled by its device. The daemon's answer
// is "key<TAB>value" lines (daemon/metrics.hpp); only the keys below are
// printed, and only with a plain decimal value, so that whatever sits on
// the socket's name cannot break the output.
struct metric_family {
  const char* key;  // the daemon's key; ending in '/': a prefix whose rest is the label
  const char* name;
  const char* type;
  const char* help;
  const char* label = nullptr;  // the label of a key prefix, or fixed label="value"
};

const metric_family METRIC_FAMILIES[] = {
    {"link_up", "kelpd_link_up", "gauge", "1 while the mesh device is up and has its IPv4 address, else 0."},
    {"uptime_seconds", "kelpd_uptime_seconds", "gauge", "Seconds since the daemon started."},
    {"sent_datagrams", "kelpd_sent_datagrams_total", "counter", "Control datagrams sent."},
    {"sent_bytes", "kelpd_sent_bytes_total", "counter", "Bytes of the control datagrams sent (UDP payload)."},
    {"sent_messages", "kelpd_sent_messages_total", "counter", "Messages sent in the control datagrams."},
    {"received_datagrams", "kelpd_received_datagrams_total", "counter", "Control datagrams received."},
    {"received_bytes", "kelpd_received_bytes_total", "counter",
     "Bytes of the control datagrams received (UDP payload)."},
    {"dropped/", "kelpd_dropped_total", "counter",
     "Datagrams, or parts of them, dropped before they reached a table, by reason.", "reason"},
    {"route_calculations", "kelpd_route_calculations_total", "counter", "Route calculations run."},
    {"routes", "kelpd_routes", "gauge", "Destinations in the routing table."},
    {"neighbors", "kelpd_neighbors", "gauge", "Entries in the neighbor table."},
    {"symmetric_neighbors", "kelpd_symmetric_neighbors", "gauge", "Neighbors with a symmetric link."},
    {"two_hop_neighbors", "kelpd_two_hop_neighbors", "gauge", "Entries in the two-hop neighbor table."},
    {"mpr_selectors", "kelpd_mpr_selectors", "gauge", "Neighbors that selected this node as an MPR."},
    {"topology_destinations", "kelpd_topology_destinations", "gauge", "Destinations in the topology table."},
    {"topology_last_hops", "kelpd_topology_last_hops", "gauge", "Last hops in the topology table."},
    {"attached_networks", "kelpd_attached_networks", "gauge", "Networks announced by gateways, as held."},
    {"kernel_routes_in_sync", "kelpd_kernel_routes", "gauge", "Kernel routes wanted or installed, by state.",
     "state=\"in_sync\""},
    {"kernel_routes_pending", "kelpd_kernel_routes", "gauge", "Kernel routes wanted or installed, by state.",
     "state=\"pending\""},
    {"kernel_repairs", "kelpd_kernel_repairs_total", "counter",
     "Kernel routes put back after someone else changed or removed them."},
};

// A label value in the exposition format: backslash, quote and newline escaped.
std::string label_value(const std::string& v) {
  std::string o;
  for (char c : v) {
    if (c == '\\' || c == '"')
      o += std::string("\\") + c;
    else if (c == '\n')
      o += "\\n";
    else
      o += c;
  }
  return o;
}

bool metric_key_ok(const std::string& k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](unsigned char c) {
    return std::islower(c) || std::isdigit(c) || c == '_' || c == '/';
  });
}

struct daemon_metrics {
  std::string device;
  std::vector<std::pair<std::string, std::string>> items;  // in the daemon's order
  std::string item(const std::string& key) const {
    for (const auto& [k, v] : items)
      if (k == key) return v;
    return "";
  }
};

daemon_metrics parse_metrics(const std::string& device, const std::string& text) {
  daemon_metrics m;
  m.device = device;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(at, end - at);
    at = end + 1;
    size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    std::string key = l.substr(0, tab), value = l.substr(tab + 1);
    if (metric_key_ok(key)) m.items.emplace_back(key, value);
  }
  return m;
}

void print_metrics(const std::vector<daemon_metrics>& daemons) {
  std::printf("# HELP kelpd_info The daemon on a device: its address and version; always 1.\n");
  std::printf("# TYPE kelpd_info gauge\n");
  for (const auto& d : daemons)
    std::printf("kelpd_info{device=\"%s\",address=\"%s\",version=\"%s\"} 1\n", label_value(d.device).c_str(),
                label_value(d.item("address")).c_str(), label_value(d.item("version")).c_str());
  const char* last_name = "";
  for (const metric_family& f : METRIC_FAMILIES) {
    if (std::strcmp(f.name, last_name) != 0) {
      std::printf("# HELP %s %s\n# TYPE %s %s\n", f.name, f.help, f.name, f.type);
      last_name = f.name;
    }
    const std::string key = f.key;
    const bool prefix = key.back() == '/';
    for (const auto& d : daemons)
      for (const auto& [k, v] : d.items) {
        if (prefix ? k.rfind(key, 0) != 0 || k.size() == key.size() : k != key) continue;
        if (!all_digits(v) || v.size() > 20) continue;
        std::string labels = "device=\"" + label_value(d.device) + "\"";
        if (prefix)
          labels += std::string(",") + f.label + "=\"" + label_value(k.substr(key.size())) + "\"";
        else if (f.label)
          labels += std::string(",") + f.label;
        std::printf("%s{%s} %s\n", f.name, labels.c_str(), v.c_str());
      }
  }
}

int run_metrics(const options& o) {
  if (o.host_given || o.json) {
    std::fprintf(stderr, "kelpctl: metrics answers for the daemons on this host only, in the Prometheus "
                         "text format: drop %s\n", o.host_given ? "-H" : "--json");
    return exit_usage;
  }
  constexpr const char* prefix = "kelpd-status/";
  std::vector<std::string> names;
  if (!o.args.empty())
    names.push_back(prefix + o.args[0]);
  else
    names = status_sockets();
  if (names.empty()) {
    std::fprintf(stderr, "kelpctl: no kelpd runs on this host (in this network namespace)\n");
    return exit_no_answer;
  }
  std::sort(names.begin(), names.end());
  std::vector<daemon_metrics> daemons;
  int status = 0;
  for (const auto& name : names) {
    status_answer answer = ask_status(name, o.wait_s, std::string(METRICS_REQUEST) + "\n");
    if (answer.text.empty()) {
      std::fprintf(stderr, "kelpctl: no answer from kelpd at @%s within %g s\n", name.c_str(), o.wait_s);
      status = exit_no_answer;
      continue;
    }
    if (!from_the_daemon(o, name, answer)) {
      status = exit_not_daemon;
      continue;
    }
    daemons.push_back(parse_metrics(name.substr(std::strlen(prefix)), answer.text));
  }
  if (!daemons.empty()) print_metrics(daemons);
  return status;
}

int run(const options& o) {
  if (o.command == "status") return run_status(o);
  if (o.command == "metrics") return run_metrics(o);
  sockaddr_in to{};
  if (!resolve(o.host, o.port, to)) return exit_no_answer;

  std::vector<std::vector<uint8_t>> out;
  bool privileged = false;
  const std::string& c = o.command;
  std::vector<uint32_t> addrs;
  if (c == "allow" || c == "disallow") {
    for (const auto& a : o.args) {
      in_addr ia{};
      if (inet_pton(AF_INET, a.c_str(), &ia) != 1) {
        std::fprintf(stderr, "kelpctl: '%s' is not an IPv4 address\n", a.c_str());
        return exit_usage;
      }
      addrs.push_back(ia.s_addr);
    }
  }
  if (c == "trace-on") {
    const std::string& f = o.args[0];
    // The daemon takes only a plain name in its own working directory and
    // ignores anything else without a word; say so here instead.
    if (f.find('\0') != std::string::npos || !trace_file_name_ok(f.data(), f.size()) ||
        f.size() > MAXPACKETSIZE - PACKET_HEADER_SIZE - MESSAGE_HEADER_SIZE) {
      std::fprintf(stderr,
                   "kelpctl: the trace file must be a plain file name (no '/'), opened in the daemon's "
                   "working directory\n");
      return exit_usage;
    }
    std::vector<uint8_t> name(f.begin(), f.end());
    // The name runs to the first zero byte, else to the end of the
    // datagram, where a block would follow.
    if (!o.keys.empty()) name.push_back(0);
    out.push_back(datagram(TRACE_ON_MSG, name));
    privileged = true;
  } else if (c == "trace-off") {
    out.push_back(datagram(TRACE_OFF_MSG, {}));
    privileged = true;
  } else if (c == "allow" || c == "disallow") {
    out = neighborhood_updates(c == "allow" ? NEIGHBORHOOD_ADD : NEIGHBORHOOD_REMOVE, addrs, !o.keys.empty());
    privileged = true;
  } else if (c == "routes" || c == "dot") {
    // A daemon with an empty routing table does not answer a ROUTE REQUEST;
    // the HELLO REQUEST behind it tells an empty table from a silent daemon.
    out.push_back(datagram(ROUTE_REQUEST, {}));
  }
  const bool state_changing = c == "trace-on" || c == "trace-off" || c == "allow" || c == "disallow";
  if (state_changing && !o.keys.empty() && !sign_all(o.keys, to, out)) return exit_no_answer;
  // Every command ends with a HELLO REQUEST: its answer proves the daemon
  // is there (the other control messages have no reply) and, because the
  // daemon handles datagrams in order, that any earlier reply has been sent.
  out.push_back(datagram(HELLO_REQUEST, {}));

  int s = open_socket(privileged);
  if (s < 0) return exit_no_answer;
  if (!send_all(s, to, out)) {
    close(s);
    return exit_no_answer;
  }
  reply r;
  auto answered = [](const reply& x) { return x.hello_messages > 0 || !x.cookie.empty(); };
  collect(s, to, o.wait_s, r, answered);
  if (!r.cookie.empty()) {
    // The requests again, with the cookie; the state changes went already.
    std::vector<std::vector<uint8_t>> again = with_cookie(out, r.cookie);
    r = reply{};
    if (!send_all(s, to, again)) {
      close(s);
      return exit_no_answer;
    }
    collect(s, to, o.wait_s, r, [](const reply& x) { return x.hello_messages > 0; });
  }
  close(s);
  r.node = node_address(r.answered_by);

  if (c == "routes" || c == "dot") {
    if (r.hello_messages == 0 && r.route_messages == 0) return no_answer(o, to, r, "ROUTE REQUEST");
    sort_routes(r.routes);
    drop_own_route(r);
    if (c == "routes")
      print_routes(o, to, r);
    else
      print_dot(r);
    return 0;
  }
  if (r.hello_messages == 0) return no_answer(o, to, r, "HELLO REQUEST");
  if (c == "neighbors") {
    print_neighbors(o, to, r);
  } else if (c == "trace-on") {
    return print_sent(o, to, r, "TRACE ON", o.args);
  } else if (c == "trace-off") {
    return print_sent(o, to, r, "TRACE OFF", {});
  } else {
    return print_sent(o, to, r, c == "allow" ? "UPDATE NEIGHBORHOOD (add)" : "UPDATE NEIGHBORHOOD (remove)",
                      o.args);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  int rc = parse_args(argc, argv, o);
  if (rc == -1) return 0;
  if (rc != 0) return rc;
  return run(o);
}
