// The Linux portability layer: /proc, capabilities, descriptors, epoll,
// getifaddrs, and kernel routes through rtnetlink (libmnl).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/yarl.hpp"

struct mnl_socket;

namespace kelp {

// Protocol number that marks the routes kelpd installs (rtm_protocol).
constexpr uint8_t RTPROT_KELP = 0x4b;

// Decodes one datagram of rtnetlink notifications about the device named
// dev, whose index *index follows the device when it is made again under its
// name, into events. Datagrams not sent by the kernel (sender port id 0),
// malformed messages and attributes, and prefix lengths beyond 32 yield no
// event.
void decode_kernel_notifications(const void* buf, size_t len, uint32_t sender, const std::string& dev,
                                 unsigned* index, std::vector<kernel_event>* events);

class linux_yarl : public yarl {
 public:
  linux_yarl();
  ~linux_yarl() override;

  int startup(int mode) override;
  int cleanup() override;
  int is_administrator(int* flag) override;
  int drop_privileges(const char* user, int check_only) override;  // linux_privileges.cpp
  int set_forwarding(int on) override;
  int open_file(int* handle, const char* name, int mode_a, int mode_b) override;
  int write_to_file(int handle, const char* text, int length) override;
  int get_time_str(const char** text) override;
  uint64_t get_curr_time() override;
  uint32_t random_u32() override;
  int create_socket(int* sock, int family, int type, int a, int b) override;
  int close_socket(int sock) override;
  int add_desc(int sock) override;
  int select(int32_t timeout_ms, select_result* res) override;
  void hold_desc(int sock, bool held) override;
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
  int get_owned_routes(const char* dev, std::vector<kelp::owned_route>* routes) override;
  int open_local_socket(const char* name, int* sock) override;
  long recv_local(int sock, uint8_t* buf, int len, local_peer* peer) override;
  long send_local(int sock, const uint8_t* buf, int len, const local_peer& peer) override;
  int set_socket_option(int sock, int level, int name, const void* value, int length) override;
  int bind(int sock, const sockaddr_in* addr) override;
  long recvfrom(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen) override;
  long sendto(int sock, const uint8_t* buf, int len, int flags, const sockaddr_in* to) override;
  int enable_arrival_info(int sock) override;
  int drop_own_broadcasts(int sock, uint16_t port) override;
  long recv_datagram(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen, int* arrival) override;
  bool may_have_datagram(int sock) const override;
  uint32_t last_destination() override { return last_destination_; }
  int device_index(const char* name) override;
  int loopback_index() override;
  void std_streams_onto(int handle) override;
  void std_streams_to_null() override;
  int close_handle(int handle) override;
  int spawn_detached(const std::vector<std::string>& args) override;

  // A device changed (link, index or addresses): the next route call looks
  // it up again.
  void forget_device() { device_ = {}; }

 private:
  // Records err as the last failure, sets errno and returns 0.
  int fail(int err, const std::string& detail = {});
  bool netlink_ready();
  // Deletes the main-table routes carrying RTPROT_KELP on a device (a dump).
  int delete_owned_on(unsigned oif);
  // Deletes ours for one prefix (and device, when oif is nonzero) without a
  // dump: the kernel matches the protocol. Counts them in *deleted.
  int delete_owned_prefix(uint32_t dst, int len, unsigned oif, int* deleted);
  // Sends one request and waits for its acknowledgement.
  int netlink_request(void* msg);

  // What this layer put in the kernel per prefix, so that a changed route
  // is added before the old one of ours goes.
  struct owned_route {
    unsigned oif = 0;
    int metric = 0;
    uint32_t gw = 0;     // 0: on-link
    bool stale = false;  // an older route of ours whose delete failed
    int stale_metric = 0;
    uint32_t stale_gw = 0;
  };
  // The device the routes go out of: its index and own addresses, looked up
  // again after a refused route call and at most a second after the last
  // look-up, so that a burst of route calls costs one look-up.
  struct device_info {
    std::string name;
    unsigned index = 0;
    std::vector<uint32_t> addresses;
    uint64_t read_ms = 0;
  };
  const device_info* device(const char* name);
  // RTM_NEWROUTE with the given flags.
  int new_route(uint32_t dst, int len, uint32_t gw, bool on_link, int metric, unsigned oif, uint16_t flags);
  // Deletes our route of the prefix with that metric; 0 with errno ESRCH
  // when there is none.
  int delete_owned_metric(uint32_t dst, int len, int metric);
  // Deletes our route of the prefix with that metric and next hop (gw 0:
  // on-link), leaving another of ours of the same metric.
  int delete_owned_exact(uint32_t dst, int len, int metric, uint32_t gw, unsigned oif);

  mnl_socket* nl_ = nullptr;
  std::unordered_map<uint64_t, owned_route> owned_;
  device_info device_;
  // The multicast listener of the kernel watch, and what it follows.
  mnl_socket* events_ = nullptr;
  std::string watched_dev_;
  unsigned watched_index_ = 0;
  uint32_t seq_ = 0;
  std::vector<int> descs_;
  size_t next_ready_ = 0;  // where the next search of ready descriptors starts
  // The descriptors of descs_ registered for readiness; made at the first
  // add_desc and again should it be lost (closed behind the layer's back).
  int epoll_ = -1;
  bool epoll_register(int sock);
  // The descriptor whose input ends no wait (hold_desc), -1 none. Its
  // registration asks for no input meanwhile, so that a datagram's arrival
  // wakes nobody: the sender's system call pays for every wake-up.
  int held_ = -1;
  // Out of descs_, the epoll set and the read-ahead.
  void forget_desc(int sock);
  // Datagrams read together by one recvmmsg and handed out one per
  // recv_datagram call: a receive pass costs one system call, not one per
  // datagram plus one that finds the queue empty.
  struct receive_batch;
  std::unique_ptr<receive_batch> batch_;
  bool batch_waiting() const;
  int last_error_code_ = 0;
  uint32_t last_destination_ = 0;
  std::string last_error_text_;
  std::string time_text_;
  int64_t time_text_at_ = 0;  // the second time_text_ tells
  uint64_t random_state_ = 0;
  bool random_seeded_ = false;
};

}  // namespace kelp
