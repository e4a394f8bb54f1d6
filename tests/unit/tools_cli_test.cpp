// The command lines of kelpd, kelpctl and kelpsim (--help, --version, what
// does not apply), and kelpctl's JSON for each command, read back from a
// fake daemon on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/version.hpp"
#include "daemon/status.hpp"
#include "support/messages.hpp"
#include "support/test_node.hpp"
#include "wire/format.hpp"

namespace kelp::test {
namespace {

// The tools are started by their path in the build directory, so an installed copy on the search
// path is not picked up by mistake.
const std::string BUILD = KELP_BUILD_DIR;

struct ran {
  // Stays -1 when the command could not be started or did not exit normally, so it matches none of
  // the expected statuses.
  int status = -1;
  std::string out;  // standard output only
};

// Runs a shell command line; standard error goes to the null device, or
// with standard output when merged.
ran run(const std::string& cmd, bool merged = false) {
  ran r;
  // The command goes through a shell, which is what makes the appended redirection work. Only the
  // merged form lets a caller see error messages.
  std::FILE* p = ::popen((cmd + (merged ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Output is read to its end before pclose. Closing the pipe early could end a tool that is still
  // writing and change its status.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(tool_cli, HelpAndVersionExitZeroAndMistakesDoNot) {
  const std::string version = KELP_VERSION;
  // The expected status depends on the tool: a bad kelpd command line gives 1, while kelpctl and
  // kelpsim give 2.
  struct {
    std::string cmd;
    int status;
    std::string out_starts;  // "" for no standard output at all
  } cases[] = {
      {"kelpd --help", 0, "usage: kelpd "},
      {"kelpd -d --help -i eth0", 0, "usage: kelpd "},
      {"kelpd --version", 0, "kelpd " + version + "\n"},
      {"kelpctl --help", 0, "usage: kelpctl "},
      {"kelpctl --version", 0, "kelpctl " + version + "\n"},
      {"kelpsim --help", 0, "usage: kelpsim "},
      {"kelpsim --version", 0, "kelpsim " + version + "\n"},
      // Mistakes keep their usage text on standard error and their status.
      {"kelpd", 1, ""},
      {"kelpd -x -i eth0", 1, ""},
      {"kelpd -l loud -i eth0", 1, ""},
      {"kelpctl frobnicate", 2, ""},
      {"kelpctl --json dot", 2, ""},
      {"kelpctl -p 1000 status", 2, ""},
      {"kelpctl -H 10.0.0.1 status", 2, ""},
      {"kelpsim", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    ran r = run(BUILD + "/" + c.cmd);
    EXPECT_EQ(r.status, c.status);
    // An empty expectation needs its own comparison, because a search for an empty prefix succeeds
    // on any output. Otherwise rfind from position 0 tests that the output begins with the text.
    if (c.out_starts.empty())
      EXPECT_EQ(r.out, "");
    else
      EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
  }
  // The options are listed with the usage text.
  EXPECT_NE(run(BUILD + "/kelpd --help").out.find("  -l LEVEL "), std::string::npos);
}

// Answers kelpctl as a daemon would, on 127.0.0.1 at a port of its own and
// on a status socket of its own name: a HELLO of two neighbors, a ROUTE
// RESPONSE that holds a route to one of this host's own addresses.
class fake_daemon {
 public:
  // The thread is started last, once both sockets are bound and the status text is stored. It only
  // reads those members, so they need no lock.
  fake_daemon() {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0 in the bind, so the system chose a free one; the address has to be
    // read back to learn which.
    socklen_t len = sizeof a;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);

    // The process id keeps the socket names of test processes running side by side apart.
    device_ = "kt" + std::to_string(::getpid());
    const std::string name = status_socket_name(device_);
    unix_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    // The name starts at the second byte, after a zero, which on Linux puts the socket in the
    // abstract namespace with no file to remove. The length given to bind counts exactly the name,
    // since in that namespace trailing zero bytes would be part of it.
    std::memcpy(u.sun_path + 1, name.data(), name.size());
    ::bind(unix_, reinterpret_cast<sockaddr*>(&u),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));

    // The node is needed only to produce a realistic status text; the reply is this fixed copy,
    // whatever happens later.
    dir_node status_node("kelp_fake_status_");
    status_ = status_text(status_node.n);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must have ended before the sockets are closed, as it polls both. It sees the flag
  // after at most about 50 ms, the poll timeout, when no request is being handled.
  ~fake_daemon() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(unix_);
  }
  uint16_t port() const { return port_; }
  const std::string& device() const { return device_; }
  static uint32_t a(const char* dotted) { return ::inet_addr(dotted); }

  // Every IPv4 address of this host but loopback: routes to them are the
  // daemon's own over loopback.
  static std::vector<uint32_t> own() {
    std::vector<uint32_t> found;
    ifaddrs* list = nullptr;
    // On failure the list is empty, and the route reply then holds just its two fixed routes. The
    // same happens on a host with no IPv4 address but loopback.
    if (::getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i; i = i->ifa_next)
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK))
        found.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    ::freeifaddrs(list);
    return found;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {unix_, POLLIN, 0}};
      // A timeout and an error are treated alike: the loop goes round and looks at stop_ again.
      if (::poll(p, 2, 50) <= 0) continue;
      uint8_t buf[1024];
      if (p[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // The type byte is read only when a packet header and a message header have fully arrived;
        // anything shorter gets no reply.
        if (n >= PACKET_HEADER_SIZE + MESSAGE_HEADER_SIZE) answer(buf[PACKET_HEADER_SIZE + off::type], from);
      }
      if (p[1].revents & POLLIN) {
        sockaddr_un from{};
        socklen_t fl = sizeof from;
        // The length filled in by recvfrom is passed back unchanged to sendto, because a Unix
        // socket address is valid only together with its length.
        if (::recvfrom(unix_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) > 0)
          ::sendto(unix_, status_.data(), status_.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }
  }
  void answer(uint8_t type, const sockaddr_in& to) {
    std::vector<uint8_t> d;
    if (type == HELLO_REQUEST) {
      // The 7 is the sequence number that kelpctl is expected to print as mpr_seq, and the two
      // links come back in this order as its neighbors.
      d = datagram_of({hello_message_bytes({{SYM_LINK, a("10.1.0.2")}, {MPR_LINK, a("10.1.0.3")}}, 7)});
    } else if (type == ROUTE_REQUEST) {
      std::vector<std::pair<uint32_t, uint32_t>> routes = {{a("10.1.0.2"), a("10.1.0.2")},
                                                           {a("10.1.0.4"), a("10.1.0.3")}};
      // These routes are added so that kelpctl has something to leave out: the tests expect two
      // routes however many addresses the host has.
      for (uint32_t own_address : own()) routes.push_back({own_address, a("10.1.0.2")});
      // The message is sized for all entries at once and filled with zeros, so any field not set
      // below is sent as 0.
      std::vector<uint8_t> m(off::rr_entries + ROUTE_ENTRY_SIZE * routes.size(), 0);
      m[off::type] = ROUTE_RESPONSE;
      put16(m.data() + off::message_size, static_cast<uint16_t>(m.size()));
      for (size_t i = 0; i < routes.size(); ++i) {
        uint8_t* e = m.data() + off::rr_entries + ROUTE_ENTRY_SIZE * i;
        e[off::rr_hop_count] = routes[i].first == routes[i].second ? 1 : 2;
        put_addr(e + off::rr_destination, routes[i].first);
        put_addr(e + off::rr_next_hop, routes[i].second);
      }
      d = datagram_of({m});
    } else {
      return;  // the others have no reply
    }
    ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  static constexpr uint8_t SYM_LINK = 2, MPR_LINK = 3;
  int udp_ = -1, unix_ = -1;
  uint16_t port_ = 0;
  std::string device_, status_;
  // Written by the destroying thread while serve() reads it, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The ordered JSON type keeps keys in the order they were printed, so comparing this list checks
// their order as well as their names.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

using keys = std::vector<std::string>;

TEST(kelpctl_json, EachCommandPrintsOneDocumentWithTheDocumentedKeys) {
  fake_daemon fake;
  const std::string ctl = BUILD + "/kelpctl -p " + std::to_string(fake.port()) + " --json ";
  const keys reply_head = {"node", "host", "port"};
  // The list is taken by value and the common head copied, so each case gets a list of its own
  // that begins with node, host and port.
  auto with = [&](keys more) {
    keys k = reply_head;
    k.insert(k.end(), more.begin(), more.end());
    return k;
  };
  struct {
    std::string command;
    keys expected;
  } cases[] = {
      {"neighbors", with({"datagrams", "mpr_seq", "neighbors"})},
      {"routes", with({"datagrams", "routes"})},
      {"allow 10.1.0.9", with({"command", "arguments", "daemon_answered", "acknowledged", "sent_from",
                               "sender_always_allowed", "notes"})},
      {"disallow 10.1.0.2", with({"command", "arguments", "daemon_answered", "acknowledged", "sent_from",
                                  "sender_always_allowed", "notes"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ran r = run(ctl + c.command);
    ASSERT_EQ(r.status, 0) << r.out;
    // With exceptions turned off, text that is not JSON gives a discarded value, and the assertion
    // below can then show the output itself.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(keys_of(j), c.expected) << r.out;
    EXPECT_EQ(j["host"], "127.0.0.1");
    EXPECT_EQ(j["port"], fake.port());
    EXPECT_TRUE(j["node"].is_string() || j["node"].is_null());
  }

  // From here the plain JSON type is used, which compares objects by content, so the order of keys
  // no longer matters.
  nlohmann::json n = nlohmann::json::parse(run(ctl + "neighbors").out);
  EXPECT_EQ(n["mpr_seq"], 7);
  ASSERT_EQ(n["neighbors"].size(), 2u);
  EXPECT_EQ(n["neighbors"][0],
            (nlohmann::json{{"address", "10.1.0.2"}, {"link_type", 2}, {"link", "symmetric"}}));
  EXPECT_EQ(n["neighbors"][1], (nlohmann::json{{"address", "10.1.0.3"}, {"link_type", 3}, {"link", "mpr"}}));

  // The node's own entry is left out, as status leaves it out of its count.
  nlohmann::json rt = nlohmann::json::parse(run(ctl + "routes").out);
  // Only the fixed routes may remain, whatever own() added. The size is asserted before an entry
  // is indexed.
  ASSERT_EQ(rt["routes"].size(), 2u) << rt.dump();
  EXPECT_EQ(rt["routes"][1],
            (nlohmann::json{{"destination", "10.1.0.4"}, {"next_hop", "10.1.0.3"}, {"hop_count", 2}}));

  nlohmann::json sent = nlohmann::json::parse(run(ctl + "allow 10.1.0.9").out);
  EXPECT_EQ(sent["command"], "allow");
  EXPECT_EQ(sent["arguments"], nlohmann::json::array({"10.1.0.9"}));
  EXPECT_EQ(sent["sender_always_allowed"], true);

  // status: snake_case keys, numbers as numbers, the drop counters grouped.
  ran st = run(BUILD + "/kelpctl --json status " + fake.device());
  ASSERT_EQ(st.status, 0) << st.out;
  nlohmann::ordered_json s = nlohmann::ordered_json::parse(st.out, nullptr, false);
  ASSERT_TRUE(s.is_object()) << st.out;
  for (const char* k : {"address", "interface", "state", "uptime_seconds", "neighbors", "symmetric_neighbors",
                        "two_hop_neighbors", "mpr_selectors", "routes", "kernel_routes_in_sync",
                        "kernel_routes_pending", "kernel_routes_repaired", "dropped"})
    EXPECT_TRUE(s.contains(k)) << k << " in " << st.out;
  static const std::regex snake("[a-z0-9]+(_[a-z0-9]+)*");
  // The whole key has to match: two_hop_neighbors passes, while a capital letter or a doubled
  // underscore fails.
  for (const auto& k : keys_of(s)) EXPECT_TRUE(std::regex_match(k, snake)) << k;
  EXPECT_TRUE(s["routes"].is_number_unsigned());
  ASSERT_TRUE(s["dropped"].is_object());
  for (const char* k : {"wrong_interface", "off_link_source", "at_cap", "reply_limited"})
    EXPECT_TRUE(s["dropped"][k].is_number_unsigned()) << k << " in " << st.out;
}

TEST(kelpctl_json, TextNamesTheAnsweringNodeFirstAndNoDaemonIsToldAtOnce) {
  fake_daemon fake;
  const std::string ctl = BUILD + "/kelpctl -p " + std::to_string(fake.port()) + " ";
  const std::string replying = "(replying from 127.0.0.1:" + std::to_string(fake.port()) + ")";
  // Allow is included although the fake daemon never replies to it, so its first line must name
  // the node without an answer to that request.
  for (const char* command : {"neighbors", "routes", "allow 10.1.0.9"}) {
    SCOPED_TRACE(command);
    ran r = run(ctl + command);
    ASSERT_EQ(r.status, 0);
    const std::string first = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(first.find("kelpd "), std::string::npos) << first;
    EXPECT_NE(first.find(replying), std::string::npos) << first;
  }
  // The count in the text must agree with the JSON: routes to the host's own addresses are not
  // included.
  EXPECT_NE(run(ctl + "routes").out.find(": 2 routes\n"), std::string::npos) << run(ctl + "routes").out;
  ran st = run(BUILD + "/kelpctl status " + fake.device());
  EXPECT_EQ(st.out.rfind("kelpd ", 0), 0u) << st.out;
  // The search runs across the line break, so the address line must follow directly after the
  // heading.
  EXPECT_NE(st.out.find(" (this host)\naddress: "), std::string::npos) << st.out;

  // A port that nothing holds: the port unreachable ends every command
  // without the wait, and says so.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  for (const char* command : {"neighbors", "routes", "dot", "allow 10.1.0.9"}) {
    SCOPED_TRACE(command);
    // Both output streams are merged because the text looked for may be on standard error, which
    // run() otherwise discards.
    ran r = run(BUILD + "/kelpctl -w 30 -p " + std::to_string(ntohs(a.sin_port)) + " " + command, true);
    // A daemon that cannot be reached gives 1, distinct from the 2 that a wrong kelpctl command
    // line gives.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("nothing listens on that port (port unreachable)"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kelp::test
