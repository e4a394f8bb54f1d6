#include "platform/linux_yarl.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "base/random.hpp"

#ifndef POSIX_SPAWN_SETSID
#define POSIX_SPAWN_SETSID 0x80
#endif

extern char** environ;

namespace kelp {

namespace {

// Large enough for one part of a route dump.
constexpr size_t NETLINK_BUFFER = 32768;
constexpr int CAP_NET_ADMIN_BIT = 12;
constexpr uint64_t DEVICE_CACHE_MS = 1000;

// One route of the main table as a dump reports it.
struct kernel_route {
  uint32_t dst = 0;  // network order
  uint8_t len = 0;
  uint8_t type = 0;
  uint32_t oif = 0;
  uint32_t gw = 0;
  bool has_gw = false;
  uint32_t priority = 0;
};

struct netlink_context {
  std::vector<kernel_route>* routes = nullptr;
  std::string extack;  // the kernel's explanation of a refused request
};

// Mask in network order to prefix length; -1 when the ones are not contiguous.
int prefix_length(uint32_t mask) {
  uint32_t m = ntohl(mask);
  int len = 0;
  while (len < 32 && (m & (0x80000000u >> len))) ++len;
  uint32_t rebuilt = len == 0 ? 0 : ~0u << (32 - len);
  return rebuilt == m ? len : -1;
}

int attr_cb(const nlattr* attr, void* data) {
  auto** tb = static_cast<const nlattr**>(data);
  int type = mnl_attr_get_type(attr);
  if (mnl_attr_type_valid(attr, RTA_MAX) < 0) return MNL_CB_OK;
  switch (type) {
    case RTA_DST:
    case RTA_OIF:
    case RTA_GATEWAY:
    case RTA_PRIORITY:
    case RTA_TABLE:
      // A field we read, of the wrong size: the whole message is refused.
      if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_ERROR;
      break;
    default:
      break;
  }
  tb[type] = attr;
  return MNL_CB_OK;
}

// One of kelpd's routes of the main table, from a dump entry or a
// notification; false for any other route.
bool owned_route_of(const nlmsghdr* nlh, kernel_route* r) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return false;
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || rtm->rtm_protocol != RTPROT_KELP || rtm->rtm_dst_len > 32) return false;
  const nlattr* tb[RTA_MAX + 1] = {};
  if (mnl_attr_parse(nlh, sizeof(rtmsg), attr_cb, tb) != MNL_CB_OK) return false;
  // The kernel names the destination of every route but the default one.
  if (rtm->rtm_dst_len > 0 && !tb[RTA_DST]) return false;
  uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
  if (table != RT_TABLE_MAIN) return false;
  *r = kernel_route{};
  r->len = rtm->rtm_dst_len;
  r->type = rtm->rtm_type;
  if (tb[RTA_DST]) r->dst = mnl_attr_get_u32(tb[RTA_DST]);
  if (tb[RTA_OIF]) r->oif = mnl_attr_get_u32(tb[RTA_OIF]);
  if (tb[RTA_GATEWAY]) {
    r->gw = mnl_attr_get_u32(tb[RTA_GATEWAY]);
    r->has_gw = true;
  }
  if (tb[RTA_PRIORITY]) r->priority = mnl_attr_get_u32(tb[RTA_PRIORITY]);
  return true;
}

int route_cb(const nlmsghdr* nlh, void* data) {
  auto* ctx = static_cast<netlink_context*>(data);
  if (nlh->nlmsg_type != RTM_NEWROUTE || !ctx->routes) return MNL_CB_OK;
  kernel_route r;
  if (owned_route_of(nlh, &r)) ctx->routes->push_back(r);
  return MNL_CB_OK;
}

int extack_cb(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == NLMSGERR_ATTR_MSG && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) == 0)
    *static_cast<std::string*>(data) = mnl_attr_get_str(attr);
  return MNL_CB_OK;
}

int error_cb(const nlmsghdr* nlh, void* data) {
  auto* ctx = static_cast<netlink_context*>(data);
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
    errno = EBADMSG;
    return MNL_CB_ERROR;
  }
  const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
  if (err->error == 0) return MNL_CB_STOP;  // the acknowledgement
  if ((nlh->nlmsg_flags & NLM_F_ACK_TLVS) && err->msg.nlmsg_len >= sizeof(nlmsghdr)) {
    // The echoed request's length, checked: it must not wrap the offset.
    size_t offset = sizeof(nlmsgerr);
    if (!(nlh->nlmsg_flags & NLM_F_CAPPED)) offset += err->msg.nlmsg_len - sizeof(nlmsghdr);
    if (offset < mnl_nlmsg_get_payload_len(nlh))
      mnl_attr_parse(nlh, static_cast<unsigned>(offset), extack_cb, &ctx->extack);
  }
  errno = err->error < 0 ? -err->error : err->error;
  return MNL_CB_ERROR;
}

int done_cb(const nlmsghdr* nlh, void*) {
  // A dump that failed part way says so in its last message.
  if (mnl_nlmsg_get_payload_len(nlh) >= sizeof(int)) {
    int code;
    std::memcpy(&code, mnl_nlmsg_get_payload(nlh), sizeof code);
    if (code < 0) {
      errno = -code;
      return MNL_CB_ERROR;
    }
  }
  return MNL_CB_STOP;
}

int noop_cb(const nlmsghdr*, void*) { return MNL_CB_OK; }

int overrun_cb(const nlmsghdr*, void*) {
  errno = ENOBUFS;
  return MNL_CB_ERROR;
}

mnl_cb_t control_callbacks[NLMSG_MIN_TYPE] = {
    nullptr, noop_cb, error_cb, done_cb, overrun_cb,
};

// One netlink datagram and its sender's port id (0: the kernel). A datagram
// longer than the buffer is a failure (ENOSPC), as libmnl has it.
ssize_t netlink_recv(int fd, char* buf, size_t size, int flags, uint32_t* sender) {
  sockaddr_nl from{};
  iovec iov{buf, size};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t got = ::recvmsg(fd, &msg, flags);
  if (got < 0) return got;
  if (msg.msg_flags & MSG_TRUNC) {
    errno = ENOSPC;
    return -1;
  }
  *sender = msg.msg_namelen >= sizeof from && from.nl_family == AF_NETLINK ? from.nl_pid : UINT32_MAX;
  return got;
}

// Reads replies to request `seq` until it is answered. 1, or 0 with errno set.
int netlink_receive(mnl_socket* nl, uint32_t seq, mnl_cb_t cb, netlink_context* ctx) {
  std::vector<char> buf(NETLINK_BUFFER);
  unsigned portid = mnl_socket_get_portid(nl);
  for (;;) {
    uint32_t sender = 0;
    ssize_t got = netlink_recv(mnl_socket_get_fd(nl), buf.data(), buf.size(), 0, &sender);
    if (got < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (sender != 0) continue;  // another process's, not the kernel's answer
    int ret = mnl_cb_run2(buf.data(), static_cast<size_t>(got), seq, portid, cb, ctx, control_callbacks,
                          NLMSG_MIN_TYPE);
    if (ret == MNL_CB_ERROR) return 0;
    if (ret == MNL_CB_STOP) return 1;
  }
}

// Replies left over from a request that was abandoned would not match the
// next sequence number.
void netlink_drain(mnl_socket* nl) {
  char buf[4096];
  int fd = mnl_socket_get_fd(nl);
  while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// Dumps the routes of the main table that carry our protocol (route_cb keeps
// only those) into *out; false with errno set, and the kernel's explanation
// in ctx->extack, when it fails.
bool dump_kelp_routes(mnl_socket* nl, uint32_t& seq, std::vector<kernel_route>* out, netlink_context* ctx) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  netlink_drain(nl);
  nlh->nlmsg_seq = ++seq;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return false;
  ctx->routes = out;
  return netlink_receive(nl, nlh->nlmsg_seq, route_cb, ctx);
}

// A request about one IPv4 route of the main table carrying our protocol, in
// buf; the caller adds the attributes beyond the destination. On a delete
// the protocol makes the kernel itself refuse to match a route of others.
nlmsghdr* put_route_request(char* buf, uint16_t type, uint16_t flags, uint32_t dst, int len, uint8_t scope,
                            uint8_t route_type) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = static_cast<uint8_t>(len);
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_KELP;
  rtm->rtm_scope = scope;
  rtm->rtm_type = route_type;
  if (len > 0) mnl_attr_put_u32(nlh, RTA_DST, dst);
  return nlh;
}

// The IPv4 addresses (and masks) of a device, in the order the kernel lists them.
std::vector<std::pair<uint32_t, uint32_t>> device_addresses(const char* name, int* err) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    *err = errno;
    return out;
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || std::strcmp(i->ifa_name, name) != 0) continue;
    uint32_t addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    uint32_t mask =
        i->ifa_netmask ? reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr : 0;
    out.emplace_back(addr, mask);
  }
  ::freeifaddrs(list);
  *err = out.empty() ? ENODEV : 0;
  return out;
}

// The callers have checked len <= 32.
uint32_t mask_of_length(unsigned len) { return len == 0 ? 0 : htonl(~0u << (32 - len)); }

// Decodes the notifications about one device.
struct event_context {
  const std::string* dev = nullptr;
  unsigned* index = nullptr;
  std::vector<kernel_event>* events = nullptr;
};

int link_attr_cb(const nlattr* attr, void* data) {
  if (mnl_attr_type_valid(attr, IFLA_MAX) < 0) return MNL_CB_OK;
  int type = mnl_attr_get_type(attr);
  if (type == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) return MNL_CB_ERROR;
  static_cast<const nlattr**>(data)[type] = attr;
  return MNL_CB_OK;
}

int address_attr_cb(const nlattr* attr, void* data) {
  if (mnl_attr_type_valid(attr, IFA_MAX) < 0) return MNL_CB_OK;
  int type = mnl_attr_get_type(attr);
  if ((type == IFA_LOCAL || type == IFA_ADDRESS) && mnl_attr_validate(attr, MNL_TYPE_U32) < 0)
    return MNL_CB_ERROR;
  static_cast<const nlattr**>(data)[type] = attr;
  return MNL_CB_OK;
}

void link_event(const nlmsghdr* nlh, event_context& ctx) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg)) return;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  const nlattr* tb[IFLA_MAX + 1] = {};
  if (mnl_attr_parse(nlh, sizeof(ifinfomsg), link_attr_cb, tb) != MNL_CB_OK) return;
  // A device deleted and made again under the same name has a new index.
  if (nlh->nlmsg_type == RTM_NEWLINK && tb[IFLA_IFNAME] && *ctx.dev == mnl_attr_get_str(tb[IFLA_IFNAME]))
    *ctx.index = static_cast<unsigned>(ifi->ifi_index);
  if (static_cast<unsigned>(ifi->ifi_index) != *ctx.index) return;
  kernel_event e;
  e.kind = kernel_event::LINK_CHANGED;
  e.removed = nlh->nlmsg_type == RTM_DELLINK;
  e.up = !e.removed && (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
  ctx.events->push_back(e);
}

void address_event(const nlmsghdr* nlh, event_context& ctx) {
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(ifaddrmsg)) return;
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  if (ifa->ifa_family != AF_INET || ifa->ifa_index != *ctx.index || ifa->ifa_prefixlen > 32) return;
  const nlattr* tb[IFA_MAX + 1] = {};
  if (mnl_attr_parse(nlh, sizeof(ifaddrmsg), address_attr_cb, tb) != MNL_CB_OK) return;
  const nlattr* a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
  kernel_event e;
  e.kind = kernel_event::ADDRESS_CHANGED;
  e.removed = nlh->nlmsg_type == RTM_DELADDR;
  e.dst = a ? mnl_attr_get_u32(a) : 0;
  e.mask = mask_of_length(ifa->ifa_prefixlen);
  ctx.events->push_back(e);
}

void route_event(const nlmsghdr* nlh, event_context& ctx) {
  kernel_route r;
  if (!owned_route_of(nlh, &r) || r.oif != *ctx.index || r.type != RTN_UNICAST) return;
  kernel_event e;
  e.kind = kernel_event::ROUTE_CHANGED;
  e.removed = nlh->nlmsg_type == RTM_DELROUTE;
  e.replaced = !e.removed && (nlh->nlmsg_flags & NLM_F_REPLACE);
  e.dst = r.dst;
  e.mask = mask_of_length(r.len);
  e.gw = r.has_gw ? r.gw : 0;
  e.metric = static_cast<int>(r.priority);
  ctx.events->push_back(e);
}

int event_cb(const nlmsghdr* nlh, void* data) {
  auto& ctx = *static_cast<event_context*>(data);
  switch (nlh->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
      link_event(nlh, ctx);
      break;
    case RTM_NEWADDR:
    case RTM_DELADDR:
      address_event(nlh, ctx);
      break;
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
      route_event(nlh, ctx);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

}  // namespace

void decode_kernel_notifications(const void* buf, size_t len, uint32_t sender, const std::string& dev,
                                 unsigned* index, std::vector<kernel_event>* events) {
  // Anyone with CAP_NET_ADMIN may send to the groups; only the kernel speaks
  // for the device.
  if (sender != 0) return;
  // Only the messages that lie within the datagram: libmnl takes a length
  // of 2^31 or more for a negative one and walks past the end.
  size_t whole = 0;
  while (len - whole >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, static_cast<const char*>(buf) + whole, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - whole) break;
    whole += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), len - whole);
  }
  event_context ctx{&dev, index, events};
  // Notifications carry sequence 0; a malformed message ends the datagram.
  mnl_cb_run(buf, whole, 0, 0, event_cb, &ctx);
}

struct linux_yarl::receive_batch {
  // A receive pass rarely finds more waiting; more stay in the kernel for
  // the next read.
  static constexpr int SLOTS = 16;
  int sock = -1;
  int count = 0;          // datagrams read
  int next = 0;           // the next one handed out
  bool drained = false;   // the read that filled it emptied the queue
  size_t slot_size = 0;   // the caller's buffer size at that read
  std::vector<uint8_t> data;
  mmsghdr headers[SLOTS];
  iovec iov[SLOTS];
  sockaddr_in from[SLOTS];
  alignas(cmsghdr) char control[SLOTS][CMSG_SPACE(sizeof(in_pktinfo))];

  void clear() {
    sock = -1;
    count = next = 0;
    drained = false;
  }
};

linux_yarl::linux_yarl() = default;

linux_yarl::~linux_yarl() {
  cleanup();
  if (epoll_ >= 0) ::close(epoll_);
}

int linux_yarl::fail(int err, const std::string& detail) {
  last_error_code_ = err;
  last_error_text_ = std::strerror(err);
  if (!detail.empty()) last_error_text_ += ": " + detail;
  if (last_error_text_.size() > 99) last_error_text_.resize(99);
  errno = err;
  return 0;
}

bool linux_yarl::netlink_ready() {
  if (nl_) return true;
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!nl) return fail(errno);
  // Ask for the kernel's reason with every refusal, without the echoed request.
  int on = 1;
  mnl_socket_setsockopt(nl, NETLINK_EXT_ACK, &on, sizeof on);
  mnl_socket_setsockopt(nl, NETLINK_CAP_ACK, &on, sizeof on);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(nl);
    return fail(e);
  }
  nl_ = nl;
  seq_ = static_cast<uint32_t>(::time(nullptr));
  return true;
}

int linux_yarl::startup(int) { return netlink_ready() ? 1 : 0; }

int linux_yarl::cleanup() {
  if (nl_) {
    mnl_socket_close(nl_);
    nl_ = nullptr;
  }
  if (events_) {
    forget_desc(mnl_socket_get_fd(events_));
    mnl_socket_close(events_);
    events_ = nullptr;
  }
  return 1;
}

int linux_yarl::is_administrator(int* flag) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return fail(errno);
  char line[256];
  bool found = false;
  unsigned long long caps = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "CapEff: %llx", &caps) == 1) {
      found = true;
      break;
    }
  }
  std::fclose(f);
  if (!found) return fail(ENOENT, "no CapEff in /proc/self/status");
  *flag = (caps >> CAP_NET_ADMIN_BIT) & 1 ? 1 : 0;
  return 1;
}

int linux_yarl::set_forwarding(int on) {
  int fd = ::open("/proc/sys/net/ipv4/ip_forward", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  const char* value = on ? "1\n" : "0\n";
  ssize_t put = ::write(fd, value, 2);
  int e = errno;
  ::close(fd);
  if (put != 2) return fail(put < 0 ? e : EIO);
  return 1;
}

int linux_yarl::open_file(int* handle, const char* name, int, int mode_b) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (mode_b == OPEN_NO_FOLLOW) flags |= O_NOFOLLOW;
  int fd = ::open(name, flags, 0644);
  if (fd < 0) return fail(errno);
  *handle = fd;
  return 1;
}

int linux_yarl::write_to_file(int handle, const char* text, int length) {
  size_t done = 0, total = length > 0 ? static_cast<size_t>(length) : 0;
  while (done < total) {
    ssize_t put = ::write(handle, text + done, total - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(put);
  }
  return 1;
}

int linux_yarl::get_time_str(const char** text) {
  // Built by hand rather than with ctime so that the text needs no locale
  // and no shared static buffer.
  static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  // A busy node logs many lines a second: the text is made once a second.
  if (!time_text_.empty() && t == time_text_at_) {
    *text = time_text_.c_str();
    return 1;
  }
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return fail(EOVERFLOW);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[tm.tm_wday % 7],
                months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1900 + tm.tm_year);
  time_text_ = buf;
  time_text_at_ = t;
  *text = time_text_.c_str();
  return 1;
}

uint64_t linux_yarl::get_curr_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t linux_yarl::random_u32() {
  if (!random_seeded_) {
    // Seeded once from the kernel so that daemons started together draw
    // different jitter; the clock stands in should getrandom fail.
    if (::getrandom(&random_state_, sizeof random_state_, GRND_NONBLOCK) != sizeof random_state_) {
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      random_state_ = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(::getpid()) << 32);
    }
    random_seeded_ = true;
  }
  return static_cast<uint32_t>(splitmix64(random_state_) >> 32);
}

int linux_yarl::create_socket(int* sock, int family, int type, int a, int) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, a);
  if (fd < 0) return fail(errno);
  *sock = fd;
  return 1;
}

int linux_yarl::close_socket(int sock) {
  forget_desc(sock);
  if (::close(sock) != 0) return fail(errno);
  return 1;
}

bool linux_yarl::epoll_register(int sock) {
  if (epoll_ < 0) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = sock;
  // Registered already (the same open file): nothing to do.
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &ev) == 0 || errno == EEXIST;
}

void linux_yarl::forget_desc(int sock) {
  if (held_ == sock) held_ = -1;
  std::erase(descs_, sock);
  if (epoll_ >= 0) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, sock, nullptr);
  if (batch_ && batch_->sock == sock) batch_->clear();
}

int linux_yarl::add_desc(int sock) {
  int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return fail(errno);
  // Always asked of the kernel: a number closed behind the layer's back and
  // given to a new socket is a new registration.
  if (!epoll_register(sock)) return fail(errno);
  if (std::find(descs_.begin(), descs_.end(), sock) == descs_.end()) descs_.push_back(sock);
  return 1;
}

void linux_yarl::hold_desc(int sock, bool held) {
  if (held == (held_ == sock)) return;
  if (held && held_ >= 0) hold_desc(held_, false);
  if (std::find(descs_.begin(), descs_.end(), sock) == descs_.end()) return;
  held_ = held ? sock : -1;
  if (epoll_ < 0) return;  // the next select registers it again
  epoll_event ev{};
  ev.events = held ? 0 : EPOLLIN;
  ev.data.fd = sock;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, sock, &ev) != 0 && !held) epoll_register(sock);
}

int linux_yarl::select(int32_t timeout_ms, select_result* res) {
  // A new pass reads the socket again before it believes it empty.
  if (batch_) batch_->drained = false;
  // A passed deadline wins over waiting datagrams so that a steady stream of
  // input can never hold back the ticks.
  if (timeout_ms <= 0) {
    res->code = SELECT_TIMEOUT;
    res->ready = -1;
    return 1;
  }
  if (epoll_ < 0 && !descs_.empty()) {
    for (int d : descs_)
      if (!epoll_register(d)) return fail(errno);
    if (held_ >= 0) {
      epoll_event ev{};
      ev.data.fd = held_;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, held_, &ev);
    }
  }
  // Datagrams read ahead are waiting already: the others are only looked at.
  const bool waiting = batch_waiting() && batch_->sock != held_;
  constexpr int MAX_EVENTS = 16;
  epoll_event events[MAX_EVENTS];
  int n = 0;
  if (epoll_ >= 0) {
    n = ::epoll_wait(epoll_, events, MAX_EVENTS, waiting ? 0 : timeout_ms);
    if (n < 0) {
      const int e = errno;
      if (e == EBADF || e == EINVAL) {
        // The epoll descriptor itself was closed behind the layer's back.
        epoll_ = -1;
      }
      return fail(e);  // EINTR included: the caller looks at its stop flag
    }
  } else if (!waiting) {
    // Nothing to wait for but the time.
    timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    if (::nanosleep(&ts, nullptr) != 0) return fail(errno);
  }
  if (n == 0 && !waiting) {
    res->code = SELECT_TIMEOUT;
    res->ready = -1;
    return 1;
  }
  auto ready = [&](int d) {
    if (waiting && batch_->sock == d) return true;
    for (int k = 0; k < n; ++k)
      if (events[k].data.fd == d && (events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
        // A held one only for an error, which reading clears.
        return d != held_ || (events[k].events & (EPOLLERR | EPOLLHUP)) != 0;
    return false;
  };
  // The search starts after the descriptor reported last, so that a flood
  // on one (datagrams) cannot keep the others (the kernel's notifications,
  // the status socket) waiting.
  for (size_t k = 0; k < descs_.size(); ++k) {
    const size_t at = (next_ready_ + k) % descs_.size();
    if (ready(descs_[at])) {
      next_ready_ = (at + 1) % descs_.size();
      res->code = 1;
      res->ready = descs_[at];
      return 1;
    }
  }
  // Only descriptors the layer no longer follows were ready: they leave the
  // set rather than wake every wait.
  for (int k = 0; k < n; ++k)
    if (events[k].data.fd != held_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, events[k].data.fd, nullptr);
  return fail(EAGAIN);
}

int linux_yarl::get_available_devices(device_list* devs) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(errno);
  devs->count = 0;
  for (ifaddrs* i = list; i && devs->count < MAX_DEVICES; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    bool listed = false;  // a device with several addresses appears once
    for (int k = 0; k < devs->count && !listed; ++k) listed = std::strcmp(devs->names[k], i->ifa_name) == 0;
    if (listed) continue;
    std::snprintf(devs->names[devs->count], DEVICE_NAME_SLOT, "%s", i->ifa_name);
    ++devs->count;
  }
  ::freeifaddrs(list);
  return 1;
}

int linux_yarl::get_device_attrs(const char* name, device_attrs* attrs) {
  int err = 0;
  auto addrs = device_addresses(name, &err);
  if (addrs.empty()) return fail(err);
  *attrs = device_attrs{};
  attrs->words[2] = addrs.front().first;
  attrs->words[3] = addrs.front().second;
  return 1;
}

int linux_yarl::device_exists(const char* name) { return ::if_nametoindex(name) != 0 ? 1 : 0; }

int linux_yarl::netlink_request(void* msg) {
  auto* nlh = static_cast<nlmsghdr*>(msg);
  netlink_drain(nl_);
  nlh->nlmsg_seq = ++seq_;
  if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return fail(errno);
  netlink_context ctx;
  if (!netlink_receive(nl_, nlh->nlmsg_seq, nullptr, &ctx)) return fail(errno, ctx.extack);
  return 1;
}

int linux_yarl::delete_owned_on(unsigned oif) {
  std::vector<kernel_route> routes;
  netlink_context ctx;
  if (!dump_kelp_routes(nl_, seq_, &routes, &ctx)) return fail(errno, ctx.extack);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);

  // Deleted once the dump is complete, so that the dump is not disturbed.
  for (const kernel_route& r : routes) {
    if (r.oif != oif) continue;
    nlmsghdr* nlh = put_route_request(buf.data(), RTM_DELROUTE, 0, r.dst, r.len, RT_SCOPE_NOWHERE, r.type);
    if (r.oif) mnl_attr_put_u32(nlh, RTA_OIF, r.oif);
    if (r.has_gw) mnl_attr_put_u32(nlh, RTA_GATEWAY, r.gw);
    if (r.priority) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.priority);
    if (!netlink_request(nlh)) {
      if (errno == ESRCH) continue;  // already gone
      return 0;
    }
  }
  return 1;
}

int linux_yarl::delete_owned_prefix(uint32_t dst, int len, unsigned oif, int* deleted) {
  // Each request removes the first route of the prefix that carries our
  // protocol (and device); the kernel skips the routes of others. Repeated
  // until none is left, which keeps a route change free of table dumps.
  *deleted = 0;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (int round = 0; round < 256; ++round) {
    nlmsghdr* nlh = put_route_request(buf.data(), RTM_DELROUTE, 0, dst, len, RT_SCOPE_NOWHERE, RTN_UNSPEC);
    if (oif) mnl_attr_put_u32(nlh, RTA_OIF, oif);
    if (!netlink_request(nlh)) return errno == ESRCH ? 1 : 0;
    ++*deleted;
  }
  return 1;
}

const linux_yarl::device_info* linux_yarl::device(const char* name) {
  if (!name || !*name) return nullptr;
  const uint64_t now = get_curr_time();
  if (device_.index && device_.name == name && now - device_.read_ms < DEVICE_CACHE_MS) return &device_;
  device_ = {};
  device_.read_ms = now;
  unsigned index = ::if_nametoindex(name);
  if (index == 0) return nullptr;
  int err = 0;
  for (const auto& a : device_addresses(name, &err)) device_.addresses.push_back(a.first);
  device_.name = name;
  device_.index = index;
  return &device_;
}

int linux_yarl::new_route(uint32_t dst, int len, uint32_t gw, bool on_link, int metric, unsigned oif,
                          uint16_t flags) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = put_route_request(buf.data(), RTM_NEWROUTE, flags, dst, len,
                                    on_link ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE, RTN_UNICAST);
  mnl_attr_put_u32(nlh, RTA_OIF, oif);
  mnl_attr_put_u32(nlh, RTA_PRIORITY, static_cast<uint32_t>(metric));
  if (!on_link) mnl_attr_put_u32(nlh, RTA_GATEWAY, gw);
  return netlink_request(nlh);
}

int linux_yarl::delete_owned_metric(uint32_t dst, int len, int metric) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = put_route_request(buf.data(), RTM_DELROUTE, 0, dst, len, RT_SCOPE_NOWHERE, RTN_UNSPEC);
  // A zero priority matches any metric; the daemon's metrics start at 1.
  if (metric > 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, static_cast<uint32_t>(metric));
  return netlink_request(nlh);
}

int linux_yarl::delete_owned_exact(uint32_t dst, int len, int metric, uint32_t gw, unsigned oif) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // Without a gateway only the scope tells an on-link route from one via a
  // gateway: the request would match either.
  nlmsghdr* nlh = put_route_request(buf.data(), RTM_DELROUTE, 0, dst, len, gw ? RT_SCOPE_NOWHERE : RT_SCOPE_LINK,
                                    RTN_UNSPEC);
  if (metric > 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, static_cast<uint32_t>(metric));
  if (oif) mnl_attr_put_u32(nlh, RTA_OIF, oif);
  if (gw) mnl_attr_put_u32(nlh, RTA_GATEWAY, gw);
  return netlink_request(nlh);
}

int linux_yarl::add_route(uint32_t dst, uint32_t mask, uint32_t gw, int metric, const char* dev) {
  int len = prefix_length(mask);
  if (len < 0) return fail(EINVAL, "netmask not contiguous");
  if (metric < 0) return fail(EINVAL, "negative metric");
  const device_info* d = device(dev);
  if (!d) return fail(ENODEV);
  if (!netlink_ready()) return 0;
  const unsigned oif = d->index;
  const bool on_link =
      gw == 0 || std::find(d->addresses.begin(), d->addresses.end(), gw) != d->addresses.end();

  // The kernel never lacks a route for the prefix while it changes. With the
  // same metric the new route goes in beside the old one, which is deleted
  // after it by its own next hop: a replace would take the first route of
  // that prefix and metric whoever's it is, another protocol's included.
  // With another metric (a different key) the new one goes in before the
  // old one is deleted.
  const uint64_t key = (static_cast<uint64_t>(dst) << 8) | static_cast<uint64_t>(len);
  auto it = owned_.find(key);
  owned_route next;
  next.oif = oif;
  next.metric = metric;
  next.gw = on_link ? 0 : gw;
  int rc;
  if (it != owned_.end() && it->second.metric == metric) {
    // After any route of others of that key, which keeps its precedence.
    rc = new_route(dst, len, gw, on_link, metric, oif, NLM_F_CREATE | NLM_F_APPEND);
    if (!rc && errno == EEXIST) rc = 1;  // this very route of ours is there
    next.stale = it->second.stale;
    next.stale_metric = it->second.stale_metric;
    next.stale_gw = it->second.stale_gw;
    if (rc && it->second.gw != next.gw && !delete_owned_exact(dst, len, metric, it->second.gw, oif) &&
        errno != ESRCH) {
      next.stale = true;
      next.stale_metric = metric;
      next.stale_gw = it->second.gw;
    }
  } else {
    // EXCL: a route of others with the same prefix and metric stays untouched.
    rc = new_route(dst, len, gw, on_link, metric, oif, NLM_F_CREATE | NLM_F_EXCL);
    if (!rc && errno == EEXIST) {
      // Perhaps ours from before this layer knew it (a restart that could not
      // flush): that one is ours to replace; one of others is not.
      const int saved_code = last_error_code_;
      const std::string saved_text = last_error_text_;
      if (delete_owned_metric(dst, len, metric)) {
        rc = new_route(dst, len, gw, on_link, metric, oif, NLM_F_CREATE | NLM_F_EXCL);
      } else {
        last_error_code_ = saved_code;
        last_error_text_ = saved_text;
        errno = saved_code;
      }
    }
    if (rc && it != owned_.end()) {
      next.stale = true;
      next.stale_metric = it->second.metric;
      next.stale_gw = it->second.gw;
    }
  }
  if (!rc) {
    // A device that went away or changed its addresses explains many refusals.
    forget_device();
    return 0;
  }
  if (next.stale && !(next.stale_metric == metric && next.stale_gw == next.gw)) {
    const bool gone = next.stale_metric == metric
                          ? delete_owned_exact(dst, len, metric, next.stale_gw, oif)
                          : delete_owned_metric(dst, len, next.stale_metric);
    if (gone || errno == ESRCH) next.stale = false;
  } else {
    next.stale = false;
  }
  owned_[key] = next;
  if (next.stale) return fail(errno, "old route of the prefix not deleted");
  return 1;
}

int linux_yarl::del_route(uint32_t dst, uint32_t mask, uint32_t, const char* dev) {
  // The gateway is not compared: the caller may name another gateway than
  // the one the route was added with.
  int len = prefix_length(mask);
  if (len < 0) return fail(EINVAL, "netmask not contiguous");
  const device_info* d = device(dev);
  if (!d) return fail(ENODEV);
  if (!netlink_ready()) return 0;
  const uint64_t key = (static_cast<uint64_t>(dst) << 8) | static_cast<uint64_t>(len);
  auto it = owned_.find(key);
  int deleted = 0;
  if (it != owned_.end()) {
    // Known: one request per route of ours there, no search.
    const owned_route o = it->second;
    owned_.erase(it);
    if (delete_owned_metric(dst, len, o.metric))
      ++deleted;
    else if (errno != ESRCH)
      return 0;
    if (o.stale && (o.stale_metric != o.metric || o.stale_gw != o.gw)) {
      const bool gone = o.stale_metric == o.metric ? delete_owned_exact(dst, len, o.metric, o.stale_gw, o.oif)
                                                   : delete_owned_metric(dst, len, o.stale_metric);
      if (gone)
        ++deleted;
      else if (errno != ESRCH)
        return 0;
    }
  } else if (!delete_owned_prefix(dst, len, d->index, &deleted)) {
    return 0;
  }
  if (deleted == 0) return fail(ESRCH);
  return 1;
}

int linux_yarl::flush_routes(const char* dev) {
  const device_info* d = device(dev);
  if (!d) return fail(ENODEV);
  if (!netlink_ready()) return 0;
  const unsigned oif = d->index;
  for (auto it = owned_.begin(); it != owned_.end();)
    it = it->second.oif == oif ? owned_.erase(it) : std::next(it);
  return delete_owned_on(oif);
}

int linux_yarl::watch_kernel(const char* dev, int* desc) {
  *desc = -1;
  if (events_) {
    forget_desc(mnl_socket_get_fd(events_));
    mnl_socket_close(events_);
    events_ = nullptr;
  }
  unsigned index = dev && *dev ? ::if_nametoindex(dev) : 0;
  if (index == 0) return fail(ENODEV);
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!nl) return fail(errno);
  // A flush of many routes comes as a burst; a large buffer keeps it whole
  // (a lost burst costs a dump to find out what changed).
  int size = 1 << 20;
  if (::setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (mnl_socket_bind(nl, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(nl);
    return fail(e);
  }
  events_ = nl;
  watched_dev_ = dev;
  watched_index_ = index;
  *desc = mnl_socket_get_fd(nl);
  return 1;
}

int linux_yarl::read_kernel_events(std::vector<kernel_event>* events) {
  if (!events_) return fail(EBADF);
  std::vector<char> buf(NETLINK_BUFFER);
  int fd = mnl_socket_get_fd(events_);
  for (;;) {
    uint32_t sender = 0;
    ssize_t got = netlink_recv(fd, buf.data(), buf.size(), MSG_DONTWAIT, &sender);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The queue overflowed: what was dropped is unknown.
        kernel_event lost;
        lost.kind = kernel_event::EVENTS_LOST;
        events->push_back(lost);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 1;
      return fail(errno);
    }
    if (got == 0) return 1;
    const size_t before = events->size();
    decode_kernel_notifications(buf.data(), static_cast<size_t>(got), sender, watched_dev_, &watched_index_,
                                events);
    // The device's index and addresses may have changed: a route call right
    // after a new address must know it as the node's own (on-link).
    for (size_t i = before; i < events->size(); ++i)
      if ((*events)[i].kind != kernel_event::ROUTE_CHANGED) device_ = {};
  }
}

int linux_yarl::get_link_state(const char* dev, int* up) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(errno);
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (std::strcmp(i->ifa_name, dev) != 0) continue;
    found = true;
    *up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING) ? 1 : 0;
  }
  ::freeifaddrs(list);
  return found ? 1 : fail(ENODEV);
}

int linux_yarl::get_owned_routes(const char* dev, std::vector<kelp::owned_route>* routes) {
  unsigned oif = dev && *dev ? ::if_nametoindex(dev) : 0;
  if (oif == 0) return fail(ENODEV);
  if (!netlink_ready()) return 0;
  std::vector<kernel_route> found;
  netlink_context ctx;
  if (!dump_kelp_routes(nl_, seq_, &found, &ctx)) return fail(errno, ctx.extack);
  routes->clear();
  for (const kernel_route& r : found)
    if (r.oif == oif && r.type == RTN_UNICAST)
      routes->push_back({r.dst, mask_of_length(r.len), r.has_gw ? r.gw : 0, static_cast<int>(r.priority)});
  return 1;
}

int linux_yarl::open_local_socket(const char* name, int* sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(name);
  if (len == 0 || len + 1 > sizeof addr.sun_path) return fail(ENAMETOOLONG);
  // Abstract: a leading NUL, no file, and the namespace's own.
  std::memcpy(addr.sun_path + 1, name, len);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno);
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len)) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  *sock = fd;
  return 1;
}

long linux_yarl::recv_local(int sock, uint8_t* buf, int len, local_peer* peer) {
  // Refused datagrams are skipped, but only so many per call: a flood from
  // other users must not keep the main loop in here.
  constexpr int MAX_SKIPPED = 16;
  for (int skipped = 0; skipped <= MAX_SKIPPED; ++skipped) {
    sockaddr_un from{};
    iovec iov{buf, len > 0 ? static_cast<size_t>(len) : 0};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(sock, &msg, MSG_DONTWAIT);
    if (got < 0) return -1;
    bool allowed = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      allowed = cred.uid == 0 || cred.uid == ::geteuid();
    }
    // Another user's request, or a sender without an address to answer.
    if (!allowed || msg.msg_namelen <= offsetof(sockaddr_un, sun_path) || (msg.msg_flags & MSG_TRUNC))
      continue;
    peer->address.assign(reinterpret_cast<const char*>(&from), msg.msg_namelen);
    return static_cast<long>(got);
  }
  errno = EAGAIN;  // the rest waits for the next pass
  return -1;
}

long linux_yarl::send_local(int sock, const uint8_t* buf, int len, const local_peer& peer) {
  if (peer.address.empty() || peer.address.size() > sizeof(sockaddr_un)) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_un to{};
  std::memcpy(&to, peer.address.data(), peer.address.size());
  return ::sendto(sock, buf, len > 0 ? static_cast<size_t>(len) : 0, MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&to), static_cast<socklen_t>(peer.address.size()));
}

int linux_yarl::get_last_error(char text[100], int* code) {
  std::snprintf(text, 100, "%s", last_error_text_.c_str());
  *code = last_error_code_;
  return 1;
}

int linux_yarl::set_socket_option(int sock, int level, int name, const void* value, int length) {
  return ::setsockopt(sock, level, name, value, static_cast<socklen_t>(length));
}

int linux_yarl::bind(int sock, const sockaddr_in* addr) {
  return ::bind(sock, reinterpret_cast<const sockaddr*>(addr), sizeof(sockaddr_in));
}

long linux_yarl::recvfrom(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen) {
  socklen_t flen = sizeof(sockaddr_in);
  // MSG_TRUNC gives the datagram's true length; an oversized one is consumed
  // and reported as a failed receive.
  ssize_t got = ::recvfrom(sock, buf, len > 0 ? static_cast<size_t>(len) : 0, MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(from), &flen);
  if (got < 0) return -1;
  if (got > len) {
    errno = EMSGSIZE;
    return -1;
  }
  if (fromlen) *fromlen = static_cast<int>(flen);
  return static_cast<long>(got);
}

int linux_yarl::enable_arrival_info(int sock) {
  int on = 1;
  return ::setsockopt(sock, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 ? 1 : 0;
}

int linux_yarl::drop_own_broadcasts(int sock, uint16_t port) {
  // A copy handed back to the host is of the loopback type; one from this
  // socket's own port can only be the socket's own, since the port is bound.
  // The filter sees the UDP header first.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_LOOPBACK, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return ::setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0 ? 1 : 0;
}

bool linux_yarl::batch_waiting() const {
  return batch_ && batch_->next < batch_->count &&
         std::find(descs_.begin(), descs_.end(), batch_->sock) != descs_.end();
}

bool linux_yarl::may_have_datagram(int sock) const {
  return !(batch_ && batch_->sock == sock && batch_->next >= batch_->count && batch_->drained);
}

namespace {

// The arrival device and destination address of one received datagram.
void read_arrival(msghdr& m, int* arrival, uint32_t* destination) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      *arrival = info.ipi_ifindex;
      *destination = info.ipi_addr.s_addr;
    }
  }
}

// The header of one datagram's receive: its sender, one buffer, room for
// the arrival information.
msghdr datagram_header(sockaddr_in* from, iovec* iov, void* control, size_t control_size) {
  msghdr m{};
  m.msg_name = from;
  m.msg_namelen = sizeof(sockaddr_in);
  m.msg_iov = iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = control_size;
  return m;
}

}  // namespace

long linux_yarl::recv_datagram(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen,
                               int* arrival) {
  *arrival = 0;
  last_destination_ = 0;
  const size_t want = len > 0 ? static_cast<size_t>(len) : 0;
  if (!batch_) batch_ = std::make_unique<receive_batch>();
  receive_batch& b = *batch_;
  if (b.sock != sock && b.next < b.count) {
    // Another socket's datagrams are waiting: this one is read on its own.
    iovec iov{buf, want};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr m = datagram_header(from, &iov, control, sizeof control);
    // MSG_TRUNC: the true length, as recvfrom reports it.
    ssize_t got = ::recvmsg(sock, &m, MSG_TRUNC);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) > want) {
      errno = EMSGSIZE;
      return -1;
    }
    read_arrival(m, arrival, &last_destination_);
    if (fromlen) *fromlen = static_cast<int>(m.msg_namelen);
    return static_cast<long>(got);
  }
  if (b.sock != sock || b.next >= b.count) {
    if (b.sock == sock && b.drained) {
      // The queue was empty when the batch was read, within this pass:
      // what came since wakes the next select.
      b.clear();
      errno = EAGAIN;
      return -1;
    }
    b.clear();
    if (b.slot_size != want || b.data.empty()) {
      b.slot_size = want;
      b.data.assign(receive_batch::SLOTS * std::max<size_t>(want, 1), 0);
    }
    const size_t slot = std::max<size_t>(want, 1);
    for (int i = 0; i < receive_batch::SLOTS; ++i) {
      b.iov[i] = {b.data.data() + static_cast<size_t>(i) * slot, want};
      b.headers[i].msg_hdr = datagram_header(&b.from[i], &b.iov[i], b.control[i], sizeof b.control[i]);
      b.headers[i].msg_len = 0;
    }
    // MSG_TRUNC: each true length, as recvfrom reports it. MSG_WAITFORONE:
    // a blocking socket waits for the first datagram only.
    const int got = ::recvmmsg(sock, b.headers, receive_batch::SLOTS, MSG_TRUNC | MSG_WAITFORONE, nullptr);
    if (got < 0) return -1;
    b.sock = sock;
    b.count = got;
    b.drained = got < receive_batch::SLOTS;
    if (got == 0) {
      b.clear();
      return 0;
    }
  }
  const int i = b.next++;
  msghdr& m = b.headers[i].msg_hdr;
  const size_t got = b.headers[i].msg_len;
  // Consumed, like a datagram recvfrom finds too large.
  if (got > want) {
    errno = EMSGSIZE;
    return -1;
  }
  std::memcpy(buf, b.iov[i].iov_base, got);
  *from = b.from[i];
  read_arrival(m, arrival, &last_destination_);
  if (fromlen) *fromlen = static_cast<int>(m.msg_namelen);
  return static_cast<long>(got);
}

int linux_yarl::device_index(const char* name) {
  return name && *name ? static_cast<int>(::if_nametoindex(name)) : 0;
}

int linux_yarl::loopback_index() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* i = list; i && !index; i = i->ifa_next)
    if (i->ifa_name && (i->ifa_flags & IFF_LOOPBACK)) index = static_cast<int>(::if_nametoindex(i->ifa_name));
  ::freeifaddrs(list);
  return index;
}

long linux_yarl::sendto(int sock, const uint8_t* buf, int len, int flags, const sockaddr_in* to) {
  return ::sendto(sock, buf, len > 0 ? static_cast<size_t>(len) : 0, flags,
                  reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in));
}

void linux_yarl::std_streams_onto(int handle) {
  // What is buffered belongs to the old destination.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(handle, STDOUT_FILENO);
  ::dup2(handle, STDERR_FILENO);
}

void linux_yarl::std_streams_to_null() {
  std::fflush(stdout);
  std::fflush(stderr);
  // Kept open on 1 and 2 so that a later open cannot land there.
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) ::close(fd);
}

int linux_yarl::close_handle(int handle) {
  if (::close(handle) != 0) return fail(errno);
  return 1;
}

int linux_yarl::spawn_detached(const std::vector<std::string>& args) {
  if (args.empty()) return fail(EINVAL);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of the caller's: a pipe or socket held open by the daemon
  // would keep the caller's reader waiting for ever.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The copy must not inherit a blocked stop signal.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // The program's real path, so that the copy's name (comm) is the
  // program's and not "exe"; /proc/self/exe when the file has gone.
  std::string self = "/proc/self/exe";
  char target[PATH_MAX];
  ssize_t length = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (length > 0) {
    std::string real(target, static_cast<size_t>(length));
    if (real[0] == '/' && ::access(real.c_str(), X_OK) == 0) self = real;
  }
  int rc = ::posix_spawn(&pid, self.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(rc);
  return 1;
}

}  // namespace kelp
