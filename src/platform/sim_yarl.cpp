/*
 * Plays the kernel and sockets in memory for the daemon: the yarl calls read and change queues, a
 * route table and a clock that tests also reach directly. Most calls first ask failing(), which
 * may use up an injected failure, and return 1 for success and 0 for failure; the socket-style
 * ones return -1 or a byte count. Changes to routes, link and addresses queue kernel events once
 * watch_kernel has run; select then names a descriptor with input waiting, and the matching read
 * call empties that queue. Log files are the exception, opened, written and closed for real.
 */
#include "platform/sim_yarl.hpp"

#include <optional>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/random.hpp"

namespace kelp {

sim_yarl::sim_yarl(sim_clock* shared_clock) : clock(shared_clock ? shared_clock : &own_clock) {}

// Both words are kept in network order, as inet_addr gives them. Word 2 is the address and word 3
// the netmask; an address word of 0 means the device has none.
void sim_yarl::add_device(const std::string& name, const char* address, const char* netmask) {
  device_attrs a;
  a.words[2] = ::inet_addr(address);
  a.words[3] = ::inet_addr(netmask);
  devices.emplace_back(name, a);
}

// A second call for the same name replaces the count left from the first, so a count of 0 lifts
// the failure.
void sim_yarl::fail(const std::string& call, int times) { failures_[call] = times; }

bool sim_yarl::failing(const char* call) {
  // Every call asks; a world without injected failures need not build a
  // name to look up.
  if (failures_.empty()) return false;
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second == 0) return false;
  // Only positive counts run down: after fail("bind", 2) two binds fail as the count goes 2, 1, 0,
  // and the third succeeds. A count of -1 is never changed and so fails for good.
  if (it->second > 0) --it->second;
  last_error_code_ = 1;
  last_error_text_ = std::string("simulated failure of ") + call;
  errno = EIO;
  return true;
}

int sim_yarl::startup(int) {
  if (failing("startup")) return 0;
  started = true;
  return 1;
}

int sim_yarl::cleanup() {
  cleaned_up = true;
  return 1;
}

int sim_yarl::is_administrator(int* flag) {
  if (failing("is_administrator")) return 0;
  *flag = administrator ? 1 : 0;
  return 1;
}

// A check neither uses up an injected failure nor records the user; only the real drop does.
int sim_yarl::drop_privileges(const char* user, int check_only) {
  if (std::string(user) == "nobody-here") {
    errno = ENOENT;
    return 0;
  }
  if (!check_only && failing("drop_privileges")) return 0;
  if (!check_only) dropped_to = user;
  return 1;
}

int sim_yarl::set_forwarding(int on) {
  if (failing("set_forwarding")) return 0;
  forwarding = on != 0;
  return 1;
}

int sim_yarl::open_file(int* handle, const char* name, int, int mode_b) {
  if (failing("open_file")) return 0;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (mode_b == OPEN_NO_FOLLOW ? O_NOFOLLOW : 0);
  int fd = ::open(name, flags, 0644);
  if (fd < 0) return 0;
  *handle = fd;
  return 1;
}

int sim_yarl::write_to_file(int handle, const char* text, int length) {
  if (failing("write_to_file")) return 0;
  if (discard_file_writes) return 1;
  // A short write counts as a failure too.
  return ::write(handle, text, static_cast<size_t>(length)) == length ? 1 : 0;
}

int sim_yarl::get_time_str(const char** text) {
  if (failing("get_time_str")) return 0;
  // A fixed origin keeps simulated time texts reproducible.
  std::time_t t = 1797836693 + static_cast<std::time_t>(clock->ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  // Kept in a member because the caller gets a pointer into it; the next call overwrites the text.
  time_text = buf;
  *text = time_text.c_str();
  return 1;
}

uint64_t sim_yarl::get_curr_time() { return clock->ms; }

uint32_t sim_yarl::random_u32() { return static_cast<uint32_t>(splitmix64(random_state) >> 32); }

int sim_yarl::create_socket(int* sock, int, int, int, int) {
  if (failing("create_socket")) return 0;
  socket_ = 3;
  *sock = socket_;
  return 1;
}

int sim_yarl::close_socket(int) { return 1; }

int sim_yarl::add_desc(int) {
  if (failing("add_desc")) return 0;
  return 1;
}

// Nothing is taken from a queue here, so the same descriptor is reported again until its read call
// has emptied the queue. Datagrams come before local requests, and those before kernel events.
int sim_yarl::select(int32_t timeout_ms, select_result* res) {
  if (failing("select")) return 0;
  // A timeout already due wins over waiting input, and the clock stays where it is.
  if (timeout_ms <= 0) {
    res->code = SELECT_TIMEOUT;
    return 1;
  }
  if (!inbox.empty()) {
    res->code = 1;
    res->ready = socket_;
    return 1;
  }
  if (!local_name.empty() && !local_inbox.empty()) {
    res->code = 1;
    res->ready = LOCAL_DESC;
    return 1;
  }
  if (watching && !kernel_events.empty()) {
    res->code = 1;
    res->ready = KERNEL_WATCH_DESC;
    return 1;
  }
  // The world that owns the clock must move it on, so this returns 0 with res untouched, just as
  // an injected failure does; idle_selects tells the two apart.
  if (!self_driving) {
    ++idle_selects;
    return 0;
  }
  // Time jumps by the whole timeout at once: at 1000 ms with a timeout of 250, the next reading is
  // 1250.
  clock->ms += static_cast<uint64_t>(timeout_ms);
  res->code = SELECT_TIMEOUT;
  return 1;
}

int sim_yarl::get_available_devices(device_list* devs) {
  if (failing("get_available_devices")) return 0;
  devs->count = 0;
  for (const auto& d : devices) {
    if (devs->count == MAX_DEVICES) break;
    std::snprintf(devs->names[devs->count], DEVICE_NAME_SLOT, "%s", d.first.c_str());
    ++devs->count;
  }
  return 1;
}

int sim_yarl::get_device_attrs(const char* name, device_attrs* attrs) {
  if (failing("get_device_attrs")) return 0;
  for (const auto& d : devices) {
    if (d.first == name) {
      // Leaves the loop for the same ENODEV answer an unknown name gets.
      if (d.second.words[2] == 0) break;  // a device without an address
      *attrs = d.second;
      return 1;
    }
  }
  last_error_code_ = ENODEV;
  last_error_text_ = "No such device";
  errno = ENODEV;
  return 0;
}

int sim_yarl::add_route(uint32_t dst, uint32_t mask, uint32_t gw, int metric, const char* dev) {
  // Recorded before any failure is decided, so route_calls holds attempts, while route_changes
  // counts successes.
  if (keep_route_calls) route_calls.push_back({true, dst, mask, gw, metric, dev});
  if (failing("add_route")) return 0;
  // Accepted, yet not in the table afterwards and not notified: a call
  // the kernel took differently from what was asked.
  if (failing("add_route_lost")) return 1;
  if (!link_up) {
    last_error_code_ = ENETDOWN;
    last_error_text_ = "Network is down";
    errno = ENETDOWN;
    return 0;
  }
  const sim_route r{gw, metric, dev};
  // As the real kernel tells it: another next hop or metric goes in beside
  // the old route, which is then deleted; the same route again is a replace.
  std::optional<sim_route> old;
  // The old route is copied out before set() overwrites it, since its removal is still to be
  // notified.
  if (auto it = routes.find({dst, mask}); it != routes.end()) old = it->second;
  routes.set({dst, mask}, r);
  // The device is not compared: the same gateway and metric on another device still counts as a
  // replace.
  const bool same = old && old->gw == r.gw && old->metric == r.metric;
  notify_route(dst, mask, r, false, same);
  // Changing a metric from 2 to 3 queues an add with metric 3, then a removal with metric 2. A
  // reader that matched removals by destination and mask alone would drop the new route.
  if (old && !same) notify_route(dst, mask, *old, true);
  ++route_changes;
  return 1;
}

// The route is found by destination and mask alone; gw and dev are only recorded.
int sim_yarl::del_route(uint32_t dst, uint32_t mask, uint32_t gw, const char* dev) {
  if (keep_route_calls) route_calls.push_back({false, dst, mask, gw, 0, dev});
  if (failing("del_route")) return 0;
  auto it = routes.find({dst, mask});
  if (it == routes.end()) {
    last_error_code_ = ESRCH;
    last_error_text_ = "No such process";
    errno = ESRCH;
    return 0;
  }
  // Notified before the erase, while the iterator still points at the route.
  notify_route(dst, mask, it->second, true);
  routes.erase(it);
  ++route_changes;
  return 1;
}

// Successful calls do not reset the error, so this tells of the latest failure that set one. The
// text is cut to 99 characters and a terminator.
int sim_yarl::get_last_error(char text[100], int* code) {
  std::snprintf(text, 100, "%s", last_error_text_.c_str());
  *code = last_error_code_;
  return 1;
}

int sim_yarl::flush_routes(const char*) {
  if (failing("flush_routes")) return 0;
  // One removal is queued per route, yet the whole flush adds just one to route_changes.
  for (const auto& [key, r] : routes) notify_route(key.first, key.second, r, true);
  routes.clear();
  ++route_changes;
  return 1;
}

void sim_yarl::notify_route(uint32_t dst, uint32_t mask, const sim_route& r, bool removed, bool replaced) {
  if (!watching) return;
  kernel_event e;
  e.kind = kernel_event::ROUTE_CHANGED;
  e.removed = removed;
  e.replaced = replaced;
  e.dst = dst;
  e.mask = mask;
  // A gateway equal to the first device's address is told as 0, on-link; get_owned_routes maps it
  // the same way, so events and dumps agree.
  e.gw = r.gw == device_address() ? 0 : r.gw;
  e.metric = r.metric;
  kernel_events.push_back(e);
}

uint32_t sim_yarl::device_address() const { return devices.empty() ? 0 : devices.front().second.words[2]; }

void sim_yarl::set_link(bool up) {
  if (up == link_up) return;
  link_up = up;
  // Happens whether or not anyone watches; a watcher gets only the link event and must infer the
  // loss of the routes.
  if (!up) routes.clear();
  if (!watching) return;
  kernel_event e;
  e.kind = kernel_event::LINK_CHANGED;
  e.up = up;
  kernel_events.push_back(e);
}

// Going from one address to another queues the old one's removal and then the new one's arrival,
// and keeps the routes. An unknown device changes nothing. With a null address the netmask is not
// read.
void sim_yarl::set_address(const std::string& dev, const char* address, const char* netmask) {
  for (auto& d : devices) {
    if (d.first != dev) continue;
    kernel_event e;
    e.kind = kernel_event::ADDRESS_CHANGED;
    if (d.second.words[2] != 0) {
      e.removed = true;
      e.dst = d.second.words[2];
      e.mask = d.second.words[3];
      if (watching) kernel_events.push_back(e);
    }
    // The last address gone, the kernel drops the device's routes unannounced.
    if (!address) routes.clear();
    d.second.words[2] = address ? ::inet_addr(address) : 0;
    d.second.words[3] = address ? ::inet_addr(netmask) : 0;
    if (address) {
      // Later datagrams leave from the new address; when the address is removed, own_address keeps
      // its last value.
      own_address = d.second.words[2];
      e.removed = false;
      e.dst = d.second.words[2];
      e.mask = d.second.words[3];
      if (watching) kernel_events.push_back(e);
    }
    return;
  }
}

// Goes past injected failures, route_calls and route_changes, which therefore reflect the daemon's
// own calls alone.
void sim_yarl::delete_route_by_hand(uint32_t dst, uint32_t mask) {
  auto it = routes.find({dst, mask});
  if (it == routes.end()) return;
  notify_route(dst, mask, it->second, true);
  routes.erase(it);
}

void sim_yarl::add_route_by_hand(uint32_t dst, uint32_t mask, uint32_t gw, int metric) {
  const sim_route r{gw, metric, devices.empty() ? std::string() : devices.front().first};
  routes.set({dst, mask}, r);
  notify_route(dst, mask, r, false, true);
}

int sim_yarl::watch_kernel(const char*, int* desc) {
  if (failing("watch_kernel")) return 0;
  // Changes made before this point queued nothing, so a caller learns the earlier state from
  // get_owned_routes and get_link_state.
  watching = true;
  *desc = KERNEL_WATCH_DESC;
  return 1;
}

int sim_yarl::read_kernel_events(std::vector<kernel_event>* events) {
  if (failing("read_kernel_events")) return 0;
  // Appends to what the caller already holds, whereas get_owned_routes clears its output first.
  events->insert(events->end(), kernel_events.begin(), kernel_events.end());
  kernel_events.clear();
  return 1;
}

int sim_yarl::open_local_socket(const char* name, int* sock) {
  if (failing("open_local_socket")) return 0;
  // A non-empty name is what marks the socket as open for select and pending_input.
  local_name = name;
  *sock = LOCAL_DESC;
  return 1;
}

long sim_yarl::recv_local(int, uint8_t* buf, int len, local_peer* peer) {
  if (local_inbox.empty()) {
    errno = EAGAIN;
    return -1;
  }
  // Moved into locals, because pop_front destroys the queued element.
  auto [from, bytes] = std::move(local_inbox.front());
  local_inbox.pop_front();
  // A longer request is cut and its rest lost: 10 bytes read with len 4 return 4. A negative len
  // counts as 0.
  const size_t n = std::min(bytes.size(), static_cast<size_t>(len > 0 ? len : 0));
  std::memcpy(buf, bytes.data(), n);
  peer->address = from;
  return static_cast<long>(n);
}

long sim_yarl::send_local(int, const uint8_t* buf, int len, const local_peer& peer) {
  local_sent.emplace_back(peer.address,
                          std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)));
  return len;
}

int sim_yarl::get_link_state(const char*, int* up) {
  if (failing("get_link_state")) return 0;
  *up = link_up ? 1 : 0;
  return 1;
}

int sim_yarl::get_owned_routes(const char*, std::vector<owned_route>* out) {
  // Counts attempts, failed ones included.
  ++route_dumps;
  if (failing("get_owned_routes")) return 0;
  out->clear();
  const uint32_t self = device_address();
  for (const auto& [key, r] : routes)
    out->push_back({key.first, key.second, r.gw == self ? 0 : r.gw, r.metric});
  return 1;
}

int sim_yarl::set_socket_option(int, int level, int name, const void* value, int length) {
  ++setsockopt_calls;
  // The size is noted before the injected failure is asked for, so a refused request still shows
  // in last_rcvbuf.
  if (level == SOL_SOCKET && name == SO_RCVBUF && length == 4) std::memcpy(&last_rcvbuf, value, 4);
  if (level == SOL_SOCKET && name == SO_BROADCAST && failing("setsockopt_broadcast")) return -1;
  if (level == SOL_SOCKET && name == SO_RCVBUF && failing("setsockopt_rcvbuf")) return -1;
  return 0;
}

int sim_yarl::bind(int, const sockaddr_in*) {
  if (failing("bind")) return -1;
  return 0;
}

long sim_yarl::recvfrom(int, uint8_t* buf, int len, sockaddr_in* from, int* fromlen) {
  if (failing("recvfrom")) return -1;
  if (inbox.empty()) {
    errno = EWOULDBLOCK;
    return -1;
  }
  // Held until copied out: a datagram of the inbox's own may be its last owner.
  const std::shared_ptr<const sim_datagram> held = std::move(inbox.front().d);
  // The pointer stays good after the move and the pop: held now owns the datagram, or is null for
  // a lent one, which the lender keeps alive.
  const sim_datagram& d = *inbox.front().p;
  inbox.pop_front();
  // The datagram has already left the inbox, so one of 600 bytes read with len 516 is lost, not
  // offered again.
  if (static_cast<int>(d.bytes.size()) > len) {
    errno = EMSGSIZE;
    return -1;
  }
  if (!d.bytes.empty()) std::memcpy(buf, d.bytes.data(), d.bytes.size());  // an empty vector has no data()
  *from = d.from;
  *fromlen = sizeof(sockaddr_in);
  return static_cast<long>(d.bytes.size());
}

int sim_yarl::enable_arrival_info(int) { return failing("enable_arrival_info") ? 0 : 1; }

long sim_yarl::recv_datagram(int sock, uint8_t* buf, int len, sockaddr_in* from, int* fromlen, int* arrival) {
  *arrival = inbox.empty() ? 0 : inbox.front()->arrival;
  // Read before recvfrom, which pops the datagram these details belong to.
  last_destination_ = inbox.empty() ? 0 : inbox.front()->to.sin_addr.s_addr;
  return recvfrom(sock, buf, len, from, fromlen);
}

void sim_yarl::recreate_device(const std::string& name) {
  set_link(false);
  // Indexes of recreated devices count up from 100, in a separate map, so the numbers of the other
  // devices do not shift.
  recreated_index_[name] = next_index_++;
  set_link(true);
}

// The second device added has index 2 until it is recreated; 0 means the name is unknown.
int sim_yarl::device_index(const char* name) {
  if (auto it = recreated_index_.find(name); it != recreated_index_.end()) return it->second;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].first == name) return static_cast<int>(i) + 1;
  return 0;
}

long sim_yarl::sendto(int, const uint8_t* buf, int len, int flags, const sockaddr_in* to) {
  if (failing("sendto")) return -1;
  if (!link_up) {
    ++failed_sends;
    errno = ENETUNREACH;
    return -1;
  }
  sim_datagram d;
  d.from.sin_family = AF_INET;
  d.from.sin_port = htons(698);
  d.from.sin_addr.s_addr = own_address;
  d.to = *to;
  d.flags = flags;
  d.bytes.assign(buf, buf + len);
  d.sent_ms = clock->ms;
  // Without a record the hook sees a local datagram that ends with this call, so it must copy or
  // deliver what it needs at once.
  if (!keep_sent) {
    if (on_send) on_send(d);
    return len;
  }
  sent.push_back(std::move(d));
  // The reference is into sent and holds only until that vector next grows.
  if (on_send) on_send(sent.back());
  return len;
}

// Only counted, which leaves the test program's own streams alone.
void sim_yarl::std_streams_onto(int) { ++std_redirects; }
void sim_yarl::std_streams_to_null() { ++std_nulled; }
int sim_yarl::close_handle(int handle) { return ::close(handle) == 0 ? 1 : 0; }

// Also finds devices without an address, which get_device_attrs answers with ENODEV.
int sim_yarl::device_exists(const char* name) {
  for (const auto& d : devices)
    if (d.first == name) return 1;
  for (const auto& d : bare_devices)
    if (d == name) return 1;
  return 0;
}

int sim_yarl::spawn_detached(const std::vector<std::string>& args) {
  // Recorded even when the spawn is then made to fail; no process is started.
  spawned.push_back(args);
  if (failing("spawn_detached")) return 0;
  return 1;
}

}  // namespace kelp
