// The portability layer: every call the daemon makes to its host. The Linux
// backend (platform/linux_yarl) is the real one; sim_yarl (platform/sim_yarl)
// keeps a virtual clock, virtual devices, an in-process medium and a record
// of route calls for tests. Calls return nonzero for success, 0 for failure,
// unless said otherwise.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelp {

constexpr int SELECT_TIMEOUT = 255;  // select result code of an expired timeout
constexpr int MAX_DEVICES = 32;
constexpr int OPEN_NO_FOLLOW = 2;
constexpr int DEVICE_NAME_SLOT = 128;

struct device_list {
  int32_t count = 0;
  char names[MAX_DEVICES][DEVICE_NAME_SLOT] = {};
};

// Five words; [2] is the IPv4 address, [3] the netmask, both network order.
struct device_attrs {
  uint32_t words[5] = {};
};

struct select_result {
  int code = 0;    // SELECT_TIMEOUT, or 1 when a descriptor is ready
  int ready = -1;  // the ready descriptor
};

// What the kernel reported about the watched device: its link state, its
// IPv4 addresses, and the routes of kelpd's protocol on it.
struct kernel_event {
  enum kind_t : uint8_t {
    LINK_CHANGED,     // up: administratively up with carrier
    ADDRESS_CHANGED,  // an IPv4 address of the device came (removed false) or went
    ROUTE_CHANGED,    // one of kelpd's routes on the device came or went
    EVENTS_LOST,      // the kernel dropped events: anything may have changed
  };
  kind_t kind = LINK_CHANGED;
  bool removed = false;
  bool up = false;
  // ROUTE_CHANGED, not removed: the route took the place of the one of the
  // same metric (a replace); otherwise it went in beside it.
  bool replaced = false;
  // ADDRESS_CHANGED: dst is the address; ROUTE_CHANGED: the route. Network order.
  uint32_t dst = 0, mask = 0, gw = 0;
  int metric = 0;
};

// One route of kelpd's protocol on a device, as the kernel holds it; gw 0
// for an on-link route.
struct owned_route {
  uint32_t dst = 0, mask = 0, gw = 0;
  int metric = 0;
  friend bool operator==(const owned_route&, const owned_route&) = default;
};

// The sender of a datagram on the local socket: its socket address, as the
// reply goes back to it.
struct local_peer {
  std::string address;
};

class yarl {
 public:
  virtual ~yarl() = default;

  virtual int startup(int mode) = 0;
  virtual int cleanup() = 0;
  virtual int is_administrator(int* flag) = 0;
  virtual int set_forwarding(int on) = 0;

  // Opens (creates or appends) a file for writing; the handle is a
  // descriptor. mode_a is 1; mode_b is 1, or OPEN_NO_FOLLOW to refuse a name
  // that is a symbolic link (file names that arrive from the network).
  virtual int open_file(int* handle, const char* name, int mode_a, int mode_b) = 0;
  virtual int write_to_file(int handle, const char* text, int length) = 0;
  // True when writes to this handle are thrown away unread (a simulated
  // world that keeps no logs): the writer need not format them at all.
  virtual bool discards_writes(int) const { return false; }
  // Current date and time in the classic ctime form without the newline.
  virtual int get_time_str(const char** text) = 0;
  // Monotonic milliseconds.
  virtual uint64_t get_curr_time() = 0;
  // A random number for timing jitter; the simulated layer draws it from a
  // seed, so that a simulated mesh runs the same way every time.
  virtual uint32_t random_u32() = 0;

  virtual int create_socket(int* sock, int family, int type, int a, int b) = 0;
  virtual int close_socket(int sock) = 0;
  virtual int add_desc(int sock) = 0;
  // Waits at most timeout_ms; reports SELECT_TIMEOUT whenever the deadline
  // has passed (timeout 0), even with datagrams waiting.
  virtual int select(int32_t timeout_ms, select_result* res) = 0;
  // While held, input on sock ends no wait: the caller reads it when it
  // chooses. Ignored by layers whose waits cost nothing.
  virtual void hold_desc(int /*sock*/, bool /*held*/) {}

  virtual int get_available_devices(device_list* devs) = 0;
  virtual int get_device_attrs(const char* name, device_attrs* attrs) = 0;
  // Nonzero when a device of that name exists, with or without an IPv4
  // address; only used to say why a device is not listed.
  virtual int device_exists(const char*) { return 0; }

  // Addresses and masks in network byte order. A gateway of 0 or of the
  // node's own address means an on-link route. An add for a prefix where
  // kelpd already has a route replaces it, and the prefix is never without
  // a route meanwhile; a route of another protocol with the same prefix and
  // metric is never replaced. A delete removes kelpd's route of the prefix,
  // whatever its gateway or metric; ESRCH when there is none.
  virtual int add_route(uint32_t dst, uint32_t mask, uint32_t gw, int metric, const char* dev) = 0;
  virtual int del_route(uint32_t dst, uint32_t mask, uint32_t gw, const char* dev) = 0;
  virtual int get_last_error(char text[100], int* code) = 0;
  // Deletes every route that carries kelpd's protocol number on the device.
  virtual int flush_routes(const char* dev) = 0;

  // Watching the kernel. watch_kernel starts following one device; *desc is
  // the descriptor to register for select, or -1 when the layer reports no
  // events. read_kernel_events appends what arrived since the last read.
  virtual int watch_kernel(const char* dev, int* desc) = 0;
  virtual int read_kernel_events(std::vector<kernel_event>* events) = 0;
  // *up nonzero when the device is administratively up and has carrier.
  virtual int get_link_state(const char* dev, int* up) = 0;
  // The local socket for this host's tools: a datagram socket under an
  // abstract name (seen only inside the network namespace). Requests from
  // users other than root and the daemon's own are dropped by the layer.
  // recv_local returns the length, or -1 with errno (EAGAIN: none waiting).
  virtual int open_local_socket(const char* name, int* sock) = 0;
  virtual long recv_local(int sock, uint8_t* buf, int len, local_peer* peer) = 0;
  virtual long send_local(int sock, const uint8_t* buf, int len, const local_peer& peer) = 0;
  // Every route of kelpd's protocol on the device, read from the kernel.
  virtual int get_owned_routes(const char* dev, std::vector<owned_route>* routes) = 0;

  // Socket calls the daemon makes directly. Failures set errno.
  virtual int set_socket_option(int sock, int level, int name, const void* value, int length) = 0;
  virtual int bind(int sock, const sockaddr_in* addr) = 0;
  // A datagram longer than len is a failed receive (errno EMSGSIZE).
  virtual long recvfrom(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen) = 0;
  virtual long sendto(int sock, const uint8_t* buf, int len, int flags, const sockaddr_in* to) = 0;

  // Arrival interfaces. The socket listens on every interface, so input
  // asks which device each datagram came in on: enable_arrival_info once
  // (nonzero on success), then recv_datagram, which receives like recvfrom
  // and sets *arrival to the device index, 0 when unknown.
  virtual int enable_arrival_info(int sock) = 0;
  // The system hands a broadcast back to every local socket, its sender's
  // too. This drops, before the socket is woken, the copies of what the
  // socket sent from `port` itself; nonzero on success. Nothing to do where
  // broadcasts are not handed back.
  virtual int drop_own_broadcasts(int /*sock*/, uint16_t /*port*/) { return 1; }
  virtual long recv_datagram(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen,
                             int* arrival) = 0;
  // The destination address (network order) of the datagram recv_datagram
  // returned last, 0 when unknown: requests sent to a broadcast address are
  // told from requests sent to the node.
  virtual uint32_t last_destination() { return 0; }
  // False when a receive on sock would find nothing without asking the
  // system (what it read ahead is handed out and left the queue empty):
  // a receive pass ends there without reading the clock.
  virtual bool may_have_datagram(int) const { return true; }
  // Index of the named device, and of the loopback device; 0 when unknown.
  virtual int device_index(const char* name) = 0;
  virtual int loopback_index() = 0;

  // Process-level calls. Points standard output and error at a handle
  // (tracing), or at the null device when tracing stops.
  virtual void std_streams_onto(int handle) = 0;
  virtual void std_streams_to_null() = 0;
  virtual int close_handle(int handle) = 0;
  // Becomes the named user, keeping CAP_NET_ADMIN (routes, the kernel watch)
  // and no other capability; check_only: only says whether the user exists.
  // With errno set on failure.
  virtual int drop_privileges(const char* user, int check_only) = 0;
  // Starts a detached copy of this program with the given arguments
  // (argv[0] included) in a new session; nonzero on success.
  virtual int spawn_detached(const std::vector<std::string>& args) = 0;
};

}  // namespace kelp
