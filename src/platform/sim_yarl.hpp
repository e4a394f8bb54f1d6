// The simulated portability layer for tests: a virtual clock (shared by the
// nodes of a simulated world), virtual devices, an inbox and a record of sent
// datagrams, a kernel routing table with a record of every route call, and
// failures that tests can inject into any call.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/yarl.hpp"
#include "platform/sim_routes.hpp"

namespace kelp {

struct sim_clock {
  uint64_t ms = 0;
};

struct sim_datagram {
  sockaddr_in from{};
  sockaddr_in to{};
  int flags = 0;
  std::vector<uint8_t> bytes;
  int arrival = 0;  // device index it arrived on; 0 unknown
  uint64_t sent_ms = 0;  // clock reading when it was sent
};

// A datagram waiting in an inbox. The receivers of one broadcast share its
// bytes; a datagram put in by hand gets its own copy.
struct inbox_datagram {
  inbox_datagram(sim_datagram d) : d(std::make_shared<const sim_datagram>(std::move(d))), p(this->d.get()) {}
  inbox_datagram(std::shared_ptr<const sim_datagram> shared) : d(std::move(shared)), p(d.get()) {}
  // Lent by a world that keeps the datagram until this receiver has read it.
  static inbox_datagram lent(const sim_datagram* p) { return inbox_datagram(p); }
  const sim_datagram* operator->() const { return p; }
  std::shared_ptr<const sim_datagram> d;  // null when lent
  const sim_datagram* p;

 private:
  explicit inbox_datagram(const sim_datagram* lent) : p(lent) {}
};

struct route_call {
  bool add = false;
  uint32_t dst = 0, mask = 0, gw = 0;
  int metric = 0;
  std::string dev;
  friend bool operator==(const route_call&, const route_call&) = default;
};

class sim_yarl : public yarl {
 public:
  explicit sim_yarl(sim_clock* shared_clock = nullptr);

  // Test set-up.
  void add_device(const std::string& name, const char* address, const char* netmask);
  // Makes the named call fail the next `times` times (-1: always);
  // "add_route_lost" makes add_route succeed without effect.
  void fail(const std::string& call, int times = -1);
  void deliver(const sim_datagram& d) { inbox.push_back(d); }
  // The kernel's side of the watch, as tests play it. A link that goes down
  // loses its routes without a notification, as IPv4 does.
  void set_link(bool up);
  // The device deleted and made again under its name: a new index, the
  // link down and up (its routes lost), its addresses kept.
  void recreate_device(const std::string& name);
  // Replaces the device's first address; a null address removes it.
  void set_address(const std::string& dev, const char* address, const char* netmask);
  // Another program deletes one of kelpd's routes, or adds one with kelpd's
  // protocol number; both are notified.
  void delete_route_by_hand(uint32_t dst, uint32_t mask);
  void add_route_by_hand(uint32_t dst, uint32_t mask, uint32_t gw, int metric);
  // Datagrams and notifications waiting for the daemon.
  size_t pending_input() const {
    return inbox.size() + (watching ? kernel_events.size() : 0) +
           (local_name.empty() ? 0 : local_inbox.size());
  }
  uint64_t& now_ms() { return clock->ms; }

  // Observable state.
  sim_clock own_clock;
  sim_clock* clock;
  bool administrator = true;
  bool forwarding = false;
  bool started = false;
  bool cleaned_up = false;
  // When true, select advances the clock itself by the timeout when nothing
  // is waiting (one node alone); a world that drives the clock turns it off.
  bool self_driving = true;
  int idle_selects = 0;  // selects that found neither a due tick nor a datagram
  // Large worlds need not pay for log lines nobody reads: writes succeed
  // without reaching the file.
  bool discard_file_writes = false;
  uint32_t own_address = 0;  // the bound socket's address, for outgoing datagrams
  std::vector<std::pair<std::string, device_attrs>> devices;
  // Devices that exist without an IPv4 address: not listed, but known.
  std::vector<std::string> bare_devices;
  std::deque<inbox_datagram> inbox;
  std::vector<sim_datagram> sent;
  // Large worlds run for long: what they send and every route call need not
  // be kept, only counted.
  bool keep_sent = true;
  bool keep_route_calls = true;
  uint64_t route_changes = 0;                        // successful adds, deletes and flushes
  std::function<void(const sim_datagram&)> on_send;  // the medium's hook
  std::vector<route_call> route_calls;
  sim_route_table routes;  // (dst, mask) -> route
  // Routes of other protocols: kelpd's calls never reach them.
  sim_route_table foreign_routes;
  bool link_up = true;
  bool watching = false;
  std::deque<kernel_event> kernel_events;
  int route_dumps = 0;   // get_owned_routes calls
  int failed_sends = 0;  // sendto while the link is down
  // The local socket: its name once open, requests (peer, bytes) and replies.
  std::string local_name;
  std::deque<std::pair<std::string, std::string>> local_inbox;
  std::vector<std::pair<std::string, std::string>> local_sent;
  std::vector<std::vector<std::string>> spawned;
  int std_redirects = 0;
  int std_nulled = 0;
  int setsockopt_calls = 0;
  int last_rcvbuf = 0;
  std::string time_text;
  // The state random_u32 draws from; a world seeds each node its own.
  uint64_t random_state = 1;

  // yarl
  int startup(int mode) override;
  int cleanup() override;
  int is_administrator(int* flag) override;
  // Records the user and pretends; "nobody-here" does not exist.
  int drop_privileges(const char* user, int check_only) override;
  std::string dropped_to;
  int set_forwarding(int on) override;
  int open_file(int* handle, const char* name, int mode_a, int mode_b) override;
  int write_to_file(int handle, const char* text, int length) override;
  bool discards_writes(int) const override { return discard_file_writes; }
  int get_time_str(const char** text) override;
  uint64_t get_curr_time() override;
  uint32_t random_u32() override;
  int create_socket(int* sock, int family, int type, int a, int b) override;
  int close_socket(int sock) override;
  int add_desc(int sock) override;
  int select(int32_t timeout_ms, select_result* res) override;
  int get_available_devices(device_list* devs) override;
  int get_device_attrs(const char* name, device_attrs* attrs) override;
  int device_exists(const char* name) override;
  int add_route(uint32_t dst, uint32_t mask, uint32_t gw, int metric, const char* dev) override;
  int del_route(uint32_t dst, uint32_t mask, uint32_t gw, const char* dev) override;
  int get_last_error(char text[100], int* code) override;
  int flush_routes(const char* dev) override;
  int watch_kernel(const char* dev, int* desc) override;
  int read_kernel_events(std::vector<kernel_event>* events) override;
  int get_link_state(const char* dev, int* up) override;
  int get_owned_routes(const char* dev, std::vector<owned_route>* routes) override;
  int open_local_socket(const char* name, int* sock) override;
  long recv_local(int sock, uint8_t* buf, int len, local_peer* peer) override;
  long send_local(int sock, const uint8_t* buf, int len, const local_peer& peer) override;
  int set_socket_option(int sock, int level, int name, const void* value, int length) override;
  int bind(int sock, const sockaddr_in* addr) override;
  long recvfrom(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen) override;
  int enable_arrival_info(int sock) override;
  long recv_datagram(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen, int* arrival) override;
  uint32_t last_destination() override { return last_destination_; }
  uint32_t last_destination_ = 0;
  // Devices are numbered from 1 in the order they were added; loopback is
  // SIM_LOOPBACK_INDEX whether or not a device "lo" was added.
  int device_index(const char* name) override;
  int loopback_index() override { return SIM_LOOPBACK_INDEX; }
  static constexpr int SIM_LOOPBACK_INDEX = 1000;
  long sendto(int sock, const uint8_t* buf, int len, int flags, const sockaddr_in* to) override;
  void std_streams_onto(int handle) override;
  void std_streams_to_null() override;
  int close_handle(int handle) override;
  int spawn_detached(const std::vector<std::string>& args) override;

 private:
  bool failing(const char* call);
  void notify_route(uint32_t dst, uint32_t mask, const sim_route& r, bool removed, bool replaced = false);
  // The first device's address: a gateway equal to it means on-link.
  uint32_t device_address() const;
  std::map<std::string, int> failures_;
  std::map<std::string, int> recreated_index_;
  int next_index_ = 100;
  int socket_ = -1;
  static constexpr int KERNEL_WATCH_DESC = 4;
  static constexpr int LOCAL_DESC = 5;
  int last_error_code_ = 0;
  std::string last_error_text_;
};

}  // namespace kelp
