// The Linux portability layer against a real kernel: routes, devices,
// sockets and select inside throw-away network namespaces, plus the
// process-level calls.
#include "platform/linux_yarl.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/address.hpp"
#include "support/netns.hpp"

namespace kelp {
namespace {

using test::in_netns;
using test::netns;

// GTEST_SKIP returns from the function it stands in, so use the macro directly in a test body or
// in SetUp, not in a helper that returns a value. When SetUp skips, googletest does not run the
// test body.
#define SKIP_UNLESS_ROOT() \
  if (!test::is_root()) GTEST_SKIP() << "needs root to create network namespaces"

// Compares command output as a set, so neither the order of the lines nor a repeated line matters.
// Trailing blanks are cut because ip pads its route lines with them, and an exact match against
// the expected text would fail otherwise. Empty output gives an empty set.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) out.insert(line);
  }
  return out;
}

uint32_t ip(const char* text) { return ::inet_addr(text); }

// A socket bound to a free loopback port and followed by select, and one to
// send to it from; false with msg saying what failed.
bool loopback_receiver(linux_yarl& y, bool arrival_info, int* sock, int* tx, sockaddr_in* at,
                       std::string& msg) {
  if (!y.create_socket(sock, AF_INET, SOCK_DGRAM, 0, 0) || !y.create_socket(tx, AF_INET, SOCK_DGRAM, 0, 0)) {
    msg = "socket failed";
    return false;
  }
  *at = sockaddr_in{};
  at->sin_family = AF_INET;
  at->sin_addr.s_addr = ip("127.0.0.1");
  socklen_t len = sizeof *at;
  // Port 0 in the bind lets the kernel choose a free port, and getsockname then writes that port
  // back into *at. The callers use *at as the destination for tx, so the address must be read
  // after the bind and before the first send.
  if (y.bind(*sock, at) != 0 || ::getsockname(*sock, reinterpret_cast<sockaddr*>(at), &len) != 0 ||
      (arrival_info && !y.enable_arrival_info(*sock)) || !y.add_desc(*sock)) {
    msg = "bind failed";
    return false;
  }
  return true;
}

// "ok", or "fail <code>" with the layer's last error.
std::string outcome(linux_yarl& y, int rc) {
  // Nonzero means success for the calls passed through here, unlike bind or set_socket_option,
  // whose 0 is success. The code is fetched at once, before a further call on y could change the
  // last error.
  if (rc) return "ok";
  char text[100];
  int code = 0;
  y.get_last_error(text, &code);
  return "fail " + std::to_string(code);
}

// A namespace with lo up and a veth pair kd0 (10.66.0.1/24) - kd1, both up.
class yarl_netns : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    // Created here and not in a constructor, so that nothing is set up when the root check above
    // has skipped the test.
    owned = std::make_unique<netns>("kty");
    ASSERT_TRUE(ns().ok()) << ns().error();
    ASSERT_TRUE(ns().must(
        "ip link set lo up && ip link add kd0 type veth peer name kd1 && ip addr add 10.66.0.1/24 dev kd0 && "
        "ip link set kd1 up && ip link set kd0 up"))
        << ns().error();
  }

  // Runs body with a started linux_yarl inside the namespace; returns what
  // body wrote, or the failure to run it.
  std::string with_yarl(const std::function<void(linux_yarl&, std::string&)>& body) {
    std::string out;
    int rc = in_netns(
        ns().name(),
        [&](std::string& msg) {
          // A fresh layer for each call of with_yarl, so it starts without memory of what an
          // earlier one installed. The routes themselves stay in the namespace after cleanup,
          // which lets a test inspect them from outside or act out a restart with a second call.
          linux_yarl y;
          if (!y.startup(0)) {
            msg = "startup failed";
            return 1;
          }
          body(y, msg);
          y.cleanup();
          return 0;
        },
        &out);
    // A failed run comes back as text in place of the body's own output, so the caller's
    // comparison fails and prints the reason. For the same reason the bodies report through msg
    // and leave the expectations to the code after the call.
    if (rc != 0) return "child status " + std::to_string(rc) + ": " + out;
    return out;
  }

  // 0x4b is 75, the protocol number that marks kelpd's routes. When ip filters by protocol it
  // leaves the "proto" field out of its lines, so the expected strings for this list carry none.
  std::set<std::string> kelp_routes() { return lines(ns().run("ip route show proto 0x4b").output); }
  // With -d, ip also prints the route type, the protocol and a global scope, which tell a kelpd
  // route (proto 75) from a foreign one with the same prefix.
  std::set<std::string> all_routes() { return lines(ns().run("ip -d route show table main").output); }

  // Valid only after SetUp has created the namespace, since it dereferences the pointer unchecked.
  netns& ns() { return *owned; }
  std::unique_ptr<netns> owned;
};

TEST_F(yarl_netns, routes_are_on_link_for_gateway_zero_or_own_address_and_via_the_gateway_otherwise) {
  struct route_case {
    const char *dst, *mask, *gw;
    int metric;
    const char* shown;   // in ip route show proto 0x4b
    const char* detail;  // in ip -d route: the protocol number is ours
  };
  const route_case cases[] = {
      {"10.66.0.9", "255.255.255.255", "0.0.0.0", 1, "10.66.0.9 dev kd0 scope link metric 1",
       "unicast 10.66.0.9 dev kd0 proto 75 scope link metric 1"},
      {"10.66.0.8", "255.255.255.255", "10.66.0.1", 1, "10.66.0.8 dev kd0 scope link metric 1",
       "unicast 10.66.0.8 dev kd0 proto 75 scope link metric 1"},
      {"10.66.9.0", "255.255.255.0", "10.66.0.2", 3, "10.66.9.0/24 via 10.66.0.2 dev kd0 metric 3",
       "unicast 10.66.9.0/24 via 10.66.0.2 dev kd0 proto 75 scope global metric 3"},
      {"0.0.0.0", "0.0.0.0", "10.66.0.2", 2, "default via 10.66.0.2 dev kd0 metric 2",
       "unicast default via 10.66.0.2 dev kd0 proto 75 scope global metric 2"},
  };
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    for (const auto& c : cases)
      msg += outcome(y, y.add_route(ip(c.dst), ip(c.mask), ip(c.gw), c.metric, "kd0")) + "\n";
  });
  EXPECT_EQ(out, "ok\nok\nok\nok\n");
  std::set<std::string> shown, all = all_routes();
  for (const auto& c : cases) {
    shown.insert(c.shown);
    EXPECT_TRUE(all.count(c.detail)) << c.detail << "\nnot in:\n" << ns().run("ip -d route").output;
  }
  // An exact comparison of the sets, so an additional route with kelpd's protocol number fails the
  // test too, not just a missing one.
  EXPECT_EQ(kelp_routes(), shown);

  // Deleted with whatever gateway the caller names, as the daemon does.
  out = with_yarl([&](linux_yarl& y, std::string& msg) {
    for (const auto& c : cases)
      msg += outcome(y, y.del_route(ip(c.dst), ip(c.mask), ip("10.66.0.77"), "kd0")) + "\n";
  });
  EXPECT_EQ(out, "ok\nok\nok\nok\n");
  EXPECT_TRUE(kelp_routes().empty()) << ns().run("ip route").output;
  // The connected route that the kernel made for kd0's address has to survive, as it is not of
  // protocol 75.
  EXPECT_TRUE(all_routes().count("unicast 10.66.0.0/24 dev kd0 proto kernel scope link src 10.66.0.1"));
}

TEST_F(yarl_netns, a_second_add_of_a_prefix_replaces_the_route) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    // The kernel counts the metric as part of a route's identity. Going from metric 3 to 4
    // therefore does not overwrite anything by itself: the old route has to be deleted as well, or
    // both would show up in the list below.
    uint32_t net = ip("10.66.9.0"), mask = ip("255.255.255.0");
    msg += outcome(y, y.add_route(net, mask, ip("10.66.0.2"), 3, "kd0")) + "\n";
    msg += outcome(y, y.add_route(net, mask, ip("10.66.0.2"), 3, "kd0")) + "\n";  // repeated as is
    msg += outcome(y, y.add_route(net, mask, ip("10.66.0.3"), 4, "kd0")) + "\n";
  });
  EXPECT_EQ(out, "ok\nok\nok\n");
  EXPECT_EQ(kelp_routes(), std::set<std::string>{"10.66.9.0/24 via 10.66.0.3 dev kd0 metric 4"});
  // A layer that did not install it (a daemon started again) replaces it too.
  out = with_yarl([&](linux_yarl& y, std::string& msg) {
    msg += outcome(y, y.add_route(ip("10.66.9.0"), ip("255.255.255.0"), ip("10.66.0.2"), 4, "kd0"));
  });
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(kelp_routes(), std::set<std::string>{"10.66.9.0/24 via 10.66.0.2 dev kd0 metric 4"});
}

// The kernel's own account of the changes: every route event of the prefix
// in order, and the prefix never without a route of ours in between.
TEST_F(yarl_netns, a_changing_route_is_never_missing_from_the_kernel) {
  test::scratch_dir d("kelp-monitor");
  const std::string events = d.path() + "/events";
  // The monitor runs in the background of a subshell, so the command returns while it is still
  // listening. The half second lets it subscribe before the first change, timeout ends it after
  // three seconds, and -o puts each event on one line, which the parsing below relies on.
  ASSERT_TRUE(ns().must("(timeout 3 ip -o monitor route > " + events + " 2>&1 &) ; sleep 0.5"))
      << ns().error();
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    uint32_t net = ip("10.66.9.0"), mask = ip("255.255.255.0");
    msg += outcome(y, y.add_route(net, mask, ip("10.66.0.2"), 3, "kd0"));
    msg += outcome(y, y.add_route(net, mask, ip("10.66.0.3"), 3, "kd0"));  // same metric: beside, then delete
    msg += outcome(y, y.add_route(net, mask, ip("10.66.0.3"), 4, "kd0"));  // new key: add, then delete
    msg += outcome(y, y.add_route(net, mask, ip("10.66.0.2"), 2, "kd0"));
    msg += outcome(y, y.del_route(net, mask, 0, "kd0"));
  });
  EXPECT_EQ(out, "okokokokok");
  // Gives the monitor time to write the last events to the file before it is read.
  ns().run("sleep 2");
  std::istringstream in(d.read("events"));
  struct change {
    bool deleted;
    std::string metric, route;  // route: the line from the prefix on
  };
  std::vector<change> changes;
  for (std::string line; std::getline(in, line);) {
    // Events of other prefixes are skipped. The metric is looked for only after this, because a
    // line without one would fail the assertion below.
    const size_t prefix = line.find("10.66.9.0/24");
    if (prefix == std::string::npos) continue;
    const size_t at = line.find("metric ");
    ASSERT_NE(at, std::string::npos) << line;
    // rfind with position 0 tests whether the line starts with "Deleted". "metric " has 7
    // characters, so the value starts at at + 7 and runs to the next blank: "metric 3 " gives "3".
    // Without a later blank the length is huge and substr stops at the end of the line.
    changes.push_back({line.rfind("Deleted", 0) == 0, line.substr(at + 7, line.find(' ', at + 7) - at - 7),
                       line.substr(prefix)});
  }
  // One sign and metric per event. The five calls should give "+3", then "+3 -3" for the new
  // gateway, "+4 -3" and "+2 -4" for the new metrics, and "-2" for the withdrawal. A delete that
  // came before its add would show as a swapped pair.
  std::string seen;
  // The routes present are replayed from the events. Their text starts at the prefix, without the
  // word "Deleted", so a delete finds the add it undoes. A multiset keeps two equal texts apart,
  // and a delete takes away just one of them.
  std::multiset<std::string> present;  // our routes of the prefix
  for (size_t k = 0; k < changes.size(); ++k) {
    const change& c = changes[k];
    seen += (c.deleted ? "-" : "+") + c.metric + " ";
    if (!c.deleted) {
      present.insert(c.route);
      continue;
    }
    if (present.count(c.route)) present.erase(present.find(c.route));
    // After every delete but the last event, at least one route must remain. For example, after
    // "+3 +3 -3" the set still holds the route via 10.66.0.3.
    if (k + 1 < changes.size()) {
      EXPECT_FALSE(present.empty()) << seen;
    }
  }
  // The last delete is the withdrawal at the end.
  EXPECT_EQ(seen, "+3 +3 -3 +4 -3 +2 -4 -2 ") << d.read("events");
}

// A repair after kelpd's route was deleted by hand and another protocol's
// took its prefix and metric, then changes of next hop at that metric: the
// other route is never replaced, and ours goes beside it.
TEST_F(yarl_netns, routes_of_others_with_the_same_prefix_and_metric_are_never_replaced) {
  // Same prefix and metric as kelpd's route, so only the protocol (static against 75) and the
  // gateway tell the two apart.
  const std::string theirs = "unicast 10.66.9.0/24 via 10.66.0.4 dev kd0 proto static scope global metric 5";
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    const uint32_t net = ip("10.66.9.0"), mask = ip("255.255.255.0");
    // What the kernel holds for the prefix after each step, one line.
    auto step = [&](int rc) {
      msg += outcome(y, rc) + ":";
      for (const std::string& l : lines(test::run_argv({"ip", "-d", "route", "show", "10.66.9.0/24"}).output))
        msg += " [" + l + "]";
      msg += "\n";
    };
    step(y.add_route(net, mask, ip("10.66.0.2"), 5, "kd0"));
    // Done with ip while the layer is running, so whatever it remembers about the prefix no longer
    // matches the kernel.
    if (std::system("ip route del 10.66.9.0/24 proto 0x4b && "
                    "ip route add 10.66.9.0/24 via 10.66.0.4 proto static metric 5") != 0)
      msg += "no foreign route\n";
    // No route of ours is in the kernel at this point, yet the add must succeed beside the foreign
    // one, because the layer's last call for this prefix was a successful add. Where its last call
    // was a delete, the test of routes kelpd did not install expects EEXIST for the same clash.
    step(y.add_route(net, mask, ip("10.66.0.2"), 5, "kd0"));  // the repair
    step(y.add_route(net, mask, ip("10.66.0.3"), 5, "kd0"));  // another gateway
    step(y.add_route(net, mask, 0, 5, "kd0"));                // on-link
    step(y.add_route(net, mask, ip("10.66.0.2"), 5, "kd0"));  // and back
    // Gateway 0 names no particular route, and two routes share the prefix and metric here. Only
    // the one with kelpd's protocol may go.
    step(y.del_route(net, mask, 0, "kd0"));
  });
  const std::string ours = "unicast 10.66.9.0/24 via 10.66.0.2 dev kd0 proto 75 scope global metric 5";
  const std::string via3 = "unicast 10.66.9.0/24 via 10.66.0.3 dev kd0 proto 75 scope global metric 5";
  const std::string on_link = "unicast 10.66.9.0/24 dev kd0 proto 75 scope link metric 5";
  EXPECT_EQ(out, "ok: [" + ours + "]\n" +                          //
                     "ok: [" + ours + "] [" + theirs + "]\n" +     //
                     "ok: [" + via3 + "] [" + theirs + "]\n" +     //
                     "ok: [" + on_link + "] [" + theirs + "]\n" +  //
                     "ok: [" + ours + "] [" + theirs + "]\n" +     //
                     "ok: [" + theirs + "]\n");
}

TEST_F(yarl_netns, own_addresses_are_looked_up_again_when_the_device_changes) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    uint32_t host = ip("255.255.255.255");
    msg += outcome(y, y.add_route(ip("10.66.0.9"), host, ip("10.66.0.1"), 1, "kd0")) + " ";
    // New own addresses behind the layer's back: seen a second later, or at
    // once when the layer is told.
    if (system("ip addr add 10.66.0.50/24 dev kd0 && ip addr add 10.66.0.51/24 dev kd0") != 0)
      msg += "no address ";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    msg += outcome(y, y.add_route(ip("10.66.0.8"), host, ip("10.66.0.50"), 1, "kd0")) + " ";
    y.forget_device();
    msg += outcome(y, y.add_route(ip("10.66.0.7"), host, ip("10.66.0.51"), 1, "kd0"));
  });
  EXPECT_EQ(out, "ok ok ok");
  std::set<std::string> routes = kelp_routes();
  EXPECT_TRUE(routes.count("10.66.0.8 dev kd0 scope link metric 1")) << ns().run("ip route").output;
  EXPECT_TRUE(routes.count("10.66.0.7 dev kd0 scope link metric 1")) << ns().run("ip route").output;
}

TEST_F(yarl_netns, routes_kelpd_did_not_install_are_never_touched) {
  ASSERT_TRUE(
      ns().must("ip route add 10.66.7.0/24 via 10.66.0.2 dev kd0 && "
                "ip route add 10.66.8.0/24 via 10.66.0.2 dev kd0 metric 10 && "
                "ip route add 10.66.8.0/24 via 10.66.0.4 dev kd0 metric 1"))
      << ns().error();
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    uint32_t mask = ip("255.255.255.0");
    // Nothing of ours there: a failure, and the foreign route stays.
    msg += outcome(y, y.del_route(ip("10.66.7.0"), mask, ip("10.66.0.2"), "kd0")) + "\n";
    // Same prefix as foreign routes (metrics 1 and 10): ours goes between
    // them, and its delete leaves them.
    msg += outcome(y, y.add_route(ip("10.66.8.0"), mask, ip("10.66.0.3"), 2, "kd0")) + "\n";
    // Three routes share the prefix here, with metrics 1, 2 and 10. The delete gives no metric, so
    // the layer has to pick its own, metric 2, by the protocol.
    msg += outcome(y, y.del_route(ip("10.66.8.0"), mask, 0, "kd0")) + "\n";
    // Same prefix and metric as a foreign route: refused rather than replacing it.
    msg += outcome(y, y.add_route(ip("10.66.8.0"), mask, ip("10.66.0.3"), 10, "kd0")) + "\n";
  });
  // Deleting where kelpd has no route gives ESRCH although a foreign route is there, and adding
  // onto a foreign route's prefix and metric gives EEXIST. Between them stand the add with its own
  // metric and its delete, which both succeed.
  EXPECT_EQ(out, "fail " + std::to_string(ESRCH) + "\nok\nok\nfail " + std::to_string(EEXIST) + "\n");
  EXPECT_TRUE(kelp_routes().empty());
  std::set<std::string> all = all_routes();
  // "proto boot" is what ip records when a route is added without naming a protocol, which makes
  // these routes foreign to the layer.
  EXPECT_TRUE(all.count("unicast 10.66.7.0/24 via 10.66.0.2 dev kd0 proto boot scope global"))
      << ns().run("ip -d route").output;
  EXPECT_TRUE(all.count("unicast 10.66.8.0/24 via 10.66.0.2 dev kd0 proto boot scope global metric 10"));
  EXPECT_TRUE(all.count("unicast 10.66.8.0/24 via 10.66.0.4 dev kd0 proto boot scope global metric 1"));
}

TEST_F(yarl_netns, flush_removes_only_kelpd_routes_of_the_device) {
  ASSERT_TRUE(
      ns().must("ip link add kd2 type veth peer name kd3 && ip addr add 10.68.0.1/24 dev kd2 && "
                "ip link set kd3 up && ip link set kd2 up && ip route add 10.66.7.0/24 via 10.66.0.2"))
      << ns().error();
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    uint32_t host = ip("255.255.255.255");
    msg += outcome(y, y.add_route(ip("10.66.0.5"), host, 0, 1, "kd0")) + " ";
    // A route through a gateway, next to the on-link one above, so that the flush is tried on both
    // kinds.
    msg += outcome(y, y.add_route(ip("10.66.20.0"), ip("255.255.255.0"), ip("10.66.0.5"), 2, "kd0")) + " ";
    msg += outcome(y, y.add_route(ip("10.68.0.5"), host, 0, 1, "kd2")) + " ";
    msg += outcome(y, y.flush_routes("kd0")) + " ";
    // An empty flush counts as success, unlike del_route, which reports ESRCH when it finds
    // nothing of ours.
    msg += outcome(y, y.flush_routes("kd0"));  // nothing left: still fine
  });
  EXPECT_EQ(out, "ok ok ok ok ok");
  // The route on kd2 has the same protocol number, so this shows that the flush selects by device
  // as well as by protocol.
  EXPECT_EQ(kelp_routes(), std::set<std::string>{"10.68.0.5 dev kd2 scope link metric 1"});
  EXPECT_TRUE(all_routes().count("unicast 10.66.7.0/24 via 10.66.0.2 dev kd0 proto boot scope global"));
}

TEST_F(yarl_netns, route_calls_report_errors) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    uint32_t host = ip("255.255.255.255");
    msg += outcome(y, y.add_route(ip("10.66.0.5"), host, 0, 1, "nosuchdev")) + "\n";
    msg += outcome(y, y.add_route(ip("10.66.0.5"), host, 0, 1, "")) + "\n";
    // A mask with a gap in its one bits has no prefix length, so it is turned down with EINVAL
    // although the device exists.
    msg += outcome(y, y.add_route(ip("10.66.0.0"), ip("255.0.255.0"), 0, 1, "kd0")) + "\n";
    msg += outcome(y, y.del_route(ip("10.66.0.5"), host, 0, "nosuchdev")) + "\n";
    // A gateway off the link: the kernel's refusal comes back with its reason.
    int rc = y.add_route(ip("10.66.30.0"), ip("255.255.255.0"), ip("10.99.0.1"), 2, "kd0");
    char text[100];
    // Read straight after the failed call and not through outcome(), because here the text is
    // wanted as well as the code.
    int code = 0;
    y.get_last_error(text, &code);
    msg += std::to_string(rc) + " " + std::to_string(code) + " " + text + "\n";
  });
  std::string enodev = "fail " + std::to_string(ENODEV) + "\n";
  std::string head = enodev + enodev + "fail " + std::to_string(EINVAL) + "\n" + enodev;
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  // The two extra characters are the "0 " in front: the return value 0, a failure, and a blank.
  // With code 101 that makes five characters, "0 101". The rest is only searched for the system's
  // message, so the wording around it is left open.
  EXPECT_EQ(out.substr(head.size(), 2 + std::to_string(ENETUNREACH).size()),
            "0 " + std::to_string(ENETUNREACH))
      << out;
  EXPECT_NE(out.find(std::strerror(ENETUNREACH)), std::string::npos) << out;
  // A refused add must leave nothing half done in the table.
  EXPECT_TRUE(kelp_routes().empty());
}

TEST_F(yarl_netns, devices_with_ipv4_are_listed_once_with_their_first_address_and_mask) {
  ASSERT_TRUE(ns().must("ip addr add 10.67.0.1/16 dev kd0")) << ns().error();
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    device_list devs;
    if (!y.get_available_devices(&devs)) {
      msg = "list failed";
      return;
    }
    for (int i = 0; i < devs.count; ++i) {
      device_attrs a;
      msg += devs.names[i];
      if (y.get_device_attrs(devs.names[i], &a)) {
        // words[2] is read as the address and words[3] as the mask, both in network byte order,
        // since they go into in_addr unchanged.
        in_addr addr{a.words[2]}, mask{a.words[3]};
        // inet_ntoa returns a buffer that its next call overwrites, so each result is copied into
        // a string before the following call.
        msg += std::string(" ") + inet_ntoa(addr);
        msg += std::string(" ") + inet_ntoa(mask);
      }
      msg += "\n";
    }
    device_attrs a;
    // kd1 is up but has no IPv4 address. It is missing from the list, and asking for it by name
    // gives ENODEV as if there were no such device.
    msg += "kd1 " + outcome(y, y.get_device_attrs("kd1", &a)) + "\n";
  });
  EXPECT_EQ(out,
            "lo 127.0.0.1 255.0.0.0\nkd0 10.66.0.1 255.255.255.0\nkd1 fail " + std::to_string(ENODEV) + "\n");
}

TEST_F(yarl_netns, select_reports_a_passed_deadline_and_oversized_datagrams_fail_without_blocking_the_rest) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    int sock = -1, tx = -1;
    sockaddr_in at{};
    if (!loopback_receiver(y, false, &sock, &tx, &at, msg)) return;
    msg += (::fcntl(sock, F_GETFD) & FD_CLOEXEC) ? "cloexec " : "inheritable ";
    msg += (::fcntl(sock, F_GETFL) & O_NONBLOCK) ? "nonblocking\n" : "blocking\n";
    // The read buffer below holds 516 bytes, so 517 is the smallest size that does not fit and 516
    // the largest that does. The fill bytes identify them when read: 0xcd prints as 205, and the
    // small one starts with 1.
    std::vector<uint8_t> big(517, 0xab), full(516, 0xcd), small{1, 2, 3};
    for (const auto* d : {&big, &full, &small}) y.sendto(tx, d->data(), static_cast<int>(d->size()), 0, &at);
    pollfd p{sock, POLLIN, 0};
    ::poll(&p, 1, 2000);  // the datagrams are waiting from here on

    select_result res;
    // A timeout of 0 is a deadline already passed, and it is reported as the timeout code 255 even
    // though datagrams are waiting. Only the later call with time left reports the socket.
    int rc = y.select(0, &res);
    msg += "select(0) " + std::to_string(rc) + " " + std::to_string(res.code) + "\n";
    res = {};
    rc = y.select(1000, &res);
    msg += "select(1000) " + std::to_string(rc) + " " + std::to_string(res.code) + " " +
           (res.ready == sock ? "sock" : std::to_string(res.ready)) + "\n";

    uint8_t buf[516];
    // Four reads for three datagrams. The first, too large, fails with EMSGSIZE and is used up by
    // that, so the next read gets the full one. The fourth finds the queue empty and must return
    // EAGAIN at once, not block.
    for (int i = 0; i < 4; ++i) {
      sockaddr_in from{};
      int fromlen = 0;
      errno = 0;
      long got = y.recvfrom(sock, buf, sizeof buf, &from, &fromlen);
      // Saved before the string operations below, which may change errno.
      int e = errno;
      msg += "recv " + std::to_string(got);
      if (got < 0)
        msg += std::string(" ") + (e == EMSGSIZE ? "EMSGSIZE" : e == EAGAIN ? "EAGAIN" : std::to_string(e));
      if (got > 0)
        msg += std::string(" ") + inet_ntoa(from.sin_addr) + " " + std::to_string(fromlen) + " " +
               std::to_string(buf[0]);
      msg += "\n";
    }
    res = {};
    rc = y.select(50, &res);
    msg += "select(50) " + std::to_string(rc) + " " + std::to_string(res.code) + "\n";
    y.close_socket(sock);
    y.close_socket(tx);
  });
  EXPECT_EQ(out,
            "cloexec nonblocking\n"
            "select(0) 1 255\n"
            "select(1000) 1 1 sock\n"
            "recv -1 EMSGSIZE\n"
            "recv 516 127.0.0.1 16 205\n"
            "recv 3 127.0.0.1 16 1\n"
            "recv -1 EAGAIN\n"
            "select(50) 1 255\n");
}

// Datagrams are read ahead in batches; each call still hands out one, in
// order, with its sender and arrival, and a batch not yet handed out keeps
// its socket ready although the kernel's queue is empty.
TEST_F(yarl_netns, datagrams_read_ahead_come_out_one_by_one_and_keep_the_socket_ready) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    int sock = -1, tx = -1;
    sockaddr_in at{};
    if (!loopback_receiver(y, true, &sock, &tx, &at, msg)) return;
    const int lo = y.loopback_index();
    // Each datagram is filled with its own number, so the first byte read tells which one it was
    // and the order can be checked.
    auto send = [&](uint8_t first, size_t size) {
      std::vector<uint8_t> d(size, first);
      y.sendto(tx, d.data(), static_cast<int>(d.size()), 0, &at);
    };
    // One pass: reads until the layer says the queue is empty.
    auto drain = [&](int most) {
      std::string seen;
      // most counts attempts and not datagrams: an oversized one uses up an attempt too, as does
      // the final read that finds nothing.
      for (int i = 0; i < most; ++i) {
        uint8_t buf[516];
        sockaddr_in from{};
        int fromlen = 0, arrival = -1;
        // Says "nothing" exactly when the read finds nothing without asking the system.
        const bool may = y.may_have_datagram(sock);
        errno = 0;
        long got = y.recv_datagram(sock, buf, sizeof buf, &from, &fromlen, &arrival);
        // "(asked)" means may_have_datagram could not rule a datagram out, so the read had to ask
        // the kernel. Plain "EAGAIN" means that the layer already knew the queue was empty. The
        // expected text tells the two apart.
        if (got < 0 && errno == EAGAIN) return seen + (may ? "EAGAIN(asked)" : "EAGAIN");
        if (!may) seen += "(said none) ";
        if (got < 0) {
          seen += errno == EMSGSIZE ? "EMSGSIZE " : "error ";
          continue;
        }
        seen += std::to_string(buf[0]);
        if (got != 10 || fromlen != 16 || from.sin_addr.s_addr != at.sin_addr.s_addr || arrival != lo ||
            y.last_destination() != at.sin_addr.s_addr)
          seen += "(wrong " + std::to_string(got) + " " + std::to_string(arrival) + ")";
        seen += " ";
      }
      return seen;
    };
    auto ready = [&](int timeout) {
      select_result res;
      int rc = y.select(timeout, &res);
      return std::string(!rc                         ? "failed"
                         : res.code == SELECT_TIMEOUT ? "timeout"
                         : res.ready == sock          ? "sock"
                                                      : "other");
    };
    // The select first, then the pass.
    auto pass = [&](int timeout, int most) {
      std::string r = ready(timeout);
      return r + ": " + drain(most) + "\n";
    };

    // More than one batch, with a datagram too large among them.
    for (uint8_t i = 1; i <= 40; ++i) send(i, i == 4 ? 517 : 10);
    // The limit of 64 leaves room for 40 attempts, the oversized number 4 among them, and the
    // final empty read. Number 4 must show as EMSGSIZE in its place and not cost the datagrams
    // around it.
    msg += pass(1000, 64);

    // Read ahead, then handed out one at a time across selects.
    for (uint8_t i = 41; i <= 43; ++i) send(i, 10);
    pollfd p{sock, POLLIN, 0};
    ::poll(&p, 1, 2000);
    // The poll above made sure something was waiting. This pass hands out 41 alone, and the
    // following selects must still report the socket for 42 and 43, although the kernel may have
    // nothing left for poll to see.
    msg += pass(1000, 1);
    msg += pass(1000, 1);
    msg += pass(1000, 8);
    // With the read-ahead used up the socket must stop being ready, or a caller would spin on it.
    msg += ready(50) + "\n";

    // What comes after an empty queue was seen is read at the next pass.
    send(44, 10);
    // The read that brought 44 also showed that nothing followed it, with no select in between, so
    // the pass ends with plain "EAGAIN".
    msg += pass(1000, 8);

    // A closed socket's read-ahead is gone with it.
    for (uint8_t i = 45; i <= 46; ++i) send(i, 10);
    ::poll(&p, 1, 2000);
    msg += pass(1000, 1);
    y.close_socket(sock);
    // 46 was still waiting when the socket was closed. If it counted on, this select would name a
    // descriptor that no longer exists, or one that a new socket has taken over.
    msg += ready(50) + "\n";
    y.close_socket(tx);
  });
  std::string first = "sock: 1 2 3 EMSGSIZE ";
  for (int i = 5; i <= 40; ++i) first += std::to_string(i) + " ";
  EXPECT_EQ(out, first + "EAGAIN\n"
                 "sock: 41 \n"
                 "sock: 42 \n"
                 "sock: 43 EAGAIN(asked)\n"  // a select came between: the queue is read again
                 "timeout\n"
                 "sock: 44 EAGAIN\n"
                 "sock: 45 \n"
                 "timeout\n");
}

TEST_F(yarl_netns, forwarding_is_turned_on_in_the_current_namespace_only) {
  std::string root_before = test::read_file("/proc/sys/net/ipv4/ip_forward");
  // Starts from 0, so the "1" read afterwards can only come from set_forwarding.
  ASSERT_TRUE(ns().must("echo 0 > /proc/sys/net/ipv4/ip_forward")) << ns().error();
  std::string out =
      with_yarl([&](linux_yarl& y, std::string& msg) { msg = outcome(y, y.set_forwarding(1)); });
  EXPECT_EQ(out, "ok");
  EXPECT_EQ(ns().run("cat /proc/sys/net/ipv4/ip_forward").output, "1\n");
  // Read by the test process, which stays outside the namespace: the setting there must be as it
  // was before.
  EXPECT_EQ(test::read_file("/proc/sys/net/ipv4/ip_forward"), root_before);
}

TEST(linux_yarl_segment, a_broadcast_from_one_node_reaches_the_others_on_the_segment) {
  SKIP_UNLESS_ROOT();
  test::segment seg(3);
  ASSERT_TRUE(seg.ok()) << seg.error();
  // Node 2 and 3 wait for one datagram on port 698; node 1 broadcasts.
  auto receive = [&](std::string& msg) {
    linux_yarl y;
    int sock = -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(698);
    // The address in at is left zero, so the socket takes datagrams for any local address. Bound
    // to the node's own address, it would not receive the broadcast.
    if (!y.create_socket(&sock, AF_INET, SOCK_DGRAM, 0, 0) || y.bind(sock, &at) != 0 || !y.add_desc(sock))
      return 1;
    select_result res;
    if (!y.select(5000, &res) || res.code != 1) return 2;
    uint8_t buf[516];
    sockaddr_in from{};
    int fromlen = 0;
    long got = y.recvfrom(sock, buf, sizeof buf, &from, &fromlen);
    msg = std::to_string(got) + " from " + inet_ntoa(from.sin_addr);
    return 0;
  };
  std::string msg2, msg3;
  int rc2 = -1, rc3 = -1;
  // in_netns returns only when its callback has ended, so each receiver waits in a thread of its
  // own while this thread sends. Each thread writes its own result and message, and these are read
  // only after the joins, so no lock is needed.
  std::thread t2([&] { rc2 = in_netns(seg.node(2).name(), receive, &msg2, 10000); });
  std::thread t3([&] { rc3 = in_netns(seg.node(3).name(), receive, &msg3, 10000); });
  std::string sent;
  int rc1 = in_netns(
      seg.node(1).name(),
      [&](std::string& msg) {
        linux_yarl y;
        int sock = -1, on = 1;
        // Without SO_BROADCAST the kernel refuses to send to a broadcast address.
        if (!y.create_socket(&sock, AF_INET, SOCK_DGRAM, 0, 0) ||
            y.set_socket_option(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
          return 1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(698);
        to.sin_addr.s_addr = ip(seg.broadcast().c_str());
        uint8_t hello[4] = {1, 2, 3, 4};
        // Repeated until both receivers stop, since they may bind late.
        for (int i = 0; i < 40; ++i) {
          // Forty sends 50 ms apart take about two seconds, well within the five seconds for which
          // each receiver waits.
          if (y.sendto(sock, hello, 4, 0, &to) != 4) msg = std::strerror(errno);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
      },
      &sent);
  t2.join();
  t3.join();
  EXPECT_EQ(rc1, 0) << sent;
  EXPECT_EQ(rc2, 0) << msg2;
  EXPECT_EQ(rc3, 0) << msg3;
  EXPECT_EQ(msg2, "4 from 10.77.0.1");
  EXPECT_EQ(msg3, "4 from 10.77.0.1");
}

TEST(linux_yarl_segment, a_daemon_process_runs_inside_the_namespace_and_its_directory) {
  SKIP_UNLESS_ROOT();
  test::segment seg(1);
  ASSERT_TRUE(seg.ok()) << seg.error();
  test::temp_dir dir;
  test::daemon_process d;
  ASSERT_TRUE(
      d.start(seg.node(1).name(), dir.path(),
              {"/bin/sh", "-c",
               "readlink /proc/self/ns/net; pwd; ip -4 -o addr show dev eth0 | awk '{print $4}'; "
               "echo warn >&2; trap 'exit 7' TERM; echo ready > ready; while :; do sleep 0.02; done"}));
  // The script sets its trap before it writes "ready", so once the file has content SIGTERM cannot
  // arrive ahead of the handler. The file has a relative name, so its appearing in dir also shows
  // the working directory. The wait is at most about five seconds.
  for (int i = 0; i < 500 && test::read_file(dir.file("ready")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(d.running());
  EXPECT_FALSE(d.wait(50));
  ASSERT_TRUE(d.signal(SIGTERM));
  ASSERT_TRUE(d.wait(5000));
  // 7 comes from the script's own trap, so the signal reached the shell and it ended by itself; a
  // process killed by SIGTERM would have no such exit code. The shell runs the trap once the
  // current sleep is over, which the short 0.02 seconds keeps quick.
  EXPECT_EQ(d.exit_code(), 7);
  std::string ns_id = seg.node(1).run("readlink /proc/self/ns/net").output;
  // ns_id still ends with the newline from readlink, which is why none is added before the path.
  EXPECT_EQ(d.stdout_text(), ns_id + dir.path() + "\n10.77.0.1/24\n");
  EXPECT_EQ(d.stderr_text(), "warn\n");
}

// ---- calls that need no namespace ----------------------------------------

TEST(linux_yarl, time_text_has_the_ctime_form_in_local_time) {
  linux_yarl y;
  // The time is taken before and after the call because the second may change in between. The text
  // has to match one of the seconds in that span.
  std::time_t before = std::time(nullptr);
  const char* text = nullptr;
  ASSERT_TRUE(y.get_time_str(&text));
  std::time_t after = std::time(nullptr);
  std::string s = text;
  // Fixed width, so that the first 19 characters end at the seconds.
  ASSERT_EQ(s.size(), 24u) << s;
  // In "Thu Jan  1 00:00:00 1970" the part up to the seconds fills positions 0 to 18, so position
  // 19 is the blank before the year.
  EXPECT_EQ(s[19], ' ') << s;
  bool matches = false;
  for (std::time_t t = before; t <= after; ++t) {
    char buf[32];
    std::string c = ::ctime_r(&t, buf);
    // ctime_r ends its text with a newline, which get_time_str leaves out: 24 characters here
    // against 25 there.
    matches = matches || c == s + "\n";
  }
  EXPECT_TRUE(matches) << s;
}

TEST(linux_yarl, administrator_means_net_admin_in_the_effective_set) {
  SKIP_UNLESS_ROOT();
  linux_yarl y;
  int flag = 0;
  ASSERT_TRUE(y.is_administrator(&flag));
  EXPECT_EQ(flag, 1);
  // A user id change drops the effective capabilities.
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, because a process that has given up user id 0 may no longer change its
    // group. Leaving user id 0 in all three ids is what makes the kernel clear the effective
    // capabilities.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    // Starts at 1 so that a call which succeeds without setting the flag fails the test. The exit
    // status is 0 for "not an administrator", 1 for the opposite, 2 when the call failed and 3
    // when the ids could not be changed.
    int f = 1;
    _exit(y.is_administrator(&f) ? f : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(linux_yarl, open_file_appends_and_refuses_a_link_when_asked) {
  test::temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  linux_yarl y;
  // With the umask at 0 the file gets exactly the mode that open_file asks for, so the 0644
  // checked below is the layer's choice and not that of the caller's umask. It is put back right
  // after the file is created.
  mode_t old = ::umask(0);
  int h1 = -1, h2 = -1, h3 = -1;
  ASSERT_TRUE(y.open_file(&h1, dir.file("log").c_str(), 1, 1));
  ::umask(old);
  ASSERT_TRUE(y.write_to_file(h1, "one\n", 4));
  ASSERT_TRUE(y.close_handle(h1));
  // The file now exists and is no link, so the no-follow flag must let it through, and the second
  // line must land after the first.
  ASSERT_TRUE(y.open_file(&h2, dir.file("log").c_str(), 1, OPEN_NO_FOLLOW));
  ASSERT_TRUE(y.write_to_file(h2, "two\n", 4));
  EXPECT_TRUE(::fcntl(h2, F_GETFD) & FD_CLOEXEC);
  y.close_handle(h2);
  EXPECT_EQ(test::read_file(dir.file("log")), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(::symlink(dir.file("log").c_str(), dir.file("link").c_str()), 0);
  // The link points to a valid file, so the refusal can come only from the flag, with ELOOP as its
  // code. The same link opens below with plain 1.
  EXPECT_FALSE(y.open_file(&h3, dir.file("link").c_str(), 1, OPEN_NO_FOLLOW));
  char text[100];
  int code = 0;
  y.get_last_error(text, &code);
  EXPECT_EQ(code, ELOOP);
  ASSERT_TRUE(y.open_file(&h3, dir.file("link").c_str(), 1, 1));
  y.close_handle(h3);
  // Closing a handle a second time must be reported as a failure.
  EXPECT_FALSE(y.close_handle(h3));
}

TEST(linux_yarl, standard_streams_move_onto_a_handle_and_to_the_null_device) {
  test::temp_dir dir;
  std::string path = dir.file("trace");
  // The streams are redirected in a child, so the test program keeps its own output. The child
  // reports by exit status: 2 if the file could not be opened, 3 if the final check failed, 0
  // otherwise.
  pid_t child = fork();
  if (child == 0) {
    linux_yarl y;
    int h = -1;
    if (!y.open_file(&h, path.c_str(), 1, 1)) _exit(2);
    y.std_streams_onto(h);
    std::printf("out ");
    // Output to a file is buffered. Without the flush, "out " would still be in the buffer when
    // the streams move to the null device and would be missing from the file.
    std::fflush(stdout);
    std::fprintf(stderr, "err ");
    y.close_handle(h);
    y.std_streams_to_null();
    std::printf("lost");
    std::fflush(stdout);
    // 1 and 2 stay taken, so a new file cannot become standard output.
    int fd = ::open(path.c_str(), O_RDONLY);
    char target[64] = {};
    // readlink does not end its result with a zero byte. The zeroed buffer and the size less one
    // make sure that there is one.
    ssize_t n = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
    _exit(fd > 2 && n > 0 && std::string(target) == "/dev/null" ? 0 : 3);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(test::read_file(path), "out err ");
}

// The copy that spawn_detached starts is this test program: before any test
// runs, it writes what it finds (session, descriptors, name, arguments) to
// the file named by KELP_SPAWN_PROBE and ends.
[[maybe_unused]] const bool spawn_probe_ran = [] {
  // Runs while static objects are initialised, before main. In a normal run the variable is not
  // set and the tests go on as usual.
  const char* report = std::getenv("KELP_SPAWN_PROBE");
  if (!report) return false;
  std::string s;
  s += getsid(0) == getpid() ? "session-leader\n" : "not-leader\n";
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The iterator's own descriptor may be gone by the time its link is read. With an error code
    // this gives an empty target instead of an exception before main.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // The directory listing's own descriptor is the only one that may be new.
    if (target.rfind("/proc/", 0) == 0 && target.find("/fd") != std::string::npos) continue;
    s += e.path().filename().string() + "=" + target + "\n";
  }
  s += "comm=" + test::read_file("/proc/self/comm");
  std::string cmdline = test::read_file("/proc/self/cmdline");
  // The kernel separates the arguments with zero bytes and ends the last one with one too, so the
  // text has a blank after "extra arg" as well.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  s += cmdline + "\n";
  // Written under another name and then renamed, so the waiting test sees either no report or the
  // complete one, never a part.
  std::string tmp = std::string(report) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(s.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), report);
  }
  // Ends the copy before main, so it runs no tests and cannot start a further copy.
  std::_Exit(0);
}();

TEST(linux_yarl, spawn_detached_starts_this_program_in_a_new_session_on_the_null_device) {
  test::temp_dir dir;
  std::string report = dir.file("report");
  ::setenv("KELP_SPAWN_PROBE", report.c_str(), 1);
  linux_yarl y;
  // A descriptor of the caller's without close-on-exec: the copy must not have it.
  int inherited = ::open("/dev/zero", O_RDONLY);
  // Above 2, so that in the report it could not be mistaken for one of the three standard
  // descriptors. Had the copy inherited it, an additional line with /dev/zero would appear.
  ASSERT_GT(inherited, 2);
  // The first entry becomes the copy's argv[0], as the report's command line shows. The variable
  // is in the environment only around this call, so the copy inherits it and later children do
  // not.
  int rc = y.spawn_detached({"probe", "--gtest_filter=none", "extra arg"});
  ::close(inherited);
  ::unsetenv("KELP_SPAWN_PROBE");
  ASSERT_EQ(rc, 1);
  std::string got;
  // The copy runs on its own, so its report is polled for, ten seconds at most. An empty read
  // means that it is not there yet.
  for (int i = 0; i < 1000 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = test::read_file(report);
  }
  EXPECT_EQ(got,
            "session-leader\n0=/dev/null\n1=/dev/null\n2=/dev/null\n"
            "comm=netns_tests\n"  // the program's own name, not "exe"
            "probe --gtest_filter=none extra arg \n");
  // Reap the copy if it is our child still (it is, until it exits).
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

// Turns an event into one comparable line. The longest, a route with full addresses and an
// eleven-character metric, needs about 80 characters, so 160 are enough. The up flag is used only
// for link events, and removed only for addresses and routes.
std::string event_text(const kernel_event& e) {
  char b[160];
  switch (e.kind) {
    case kernel_event::LINK_CHANGED:
      return e.up ? "link up" : "link down";
    case kernel_event::ADDRESS_CHANGED:
      std::snprintf(b, sizeof b, "address %s %s/%s", e.removed ? "gone" : "new", address_text(e.dst).s,
                    address_text(e.mask).s);
      return b;
    case kernel_event::ROUTE_CHANGED:
      std::snprintf(b, sizeof b, "route %s %s/%s gw %s metric %d", e.removed ? "gone" : "new",
                    address_text(e.dst).s, address_text(e.mask).s, address_text(e.gw).s, e.metric);
      return b;
    case kernel_event::EVENTS_LOST:
      return "lost";
  }
  return "?";
}

// Waits for the descriptor, then reads what is there; repeated lines once.
std::string read_events(linux_yarl& y, int desc) {
  std::string out, last;
  pollfd p{desc, POLLIN, 0};
  // Reading stops when nothing has arrived for 300 ms, so a call that expects silence takes that
  // long and returns an empty string.
  while (::poll(&p, 1, 300) > 0) {
    std::vector<kernel_event> events;
    if (!y.read_kernel_events(&events)) return out + "read failed\n";
    for (const kernel_event& e : events) {
      std::string t = event_text(e);
      // Only a repeat directly after the same line is dropped, also across two reads: A A B gives
      // A B, while A B A stays as it is. The kernel may announce one change of a link several
      // times, and the number is not fixed.
      if (t != last) out += t + "\n";
      last = t;
    }
  }
  return out;
}

TEST_F(yarl_netns, the_kernel_watch_reports_the_device_and_kelpds_routes_only) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    int desc = -1;
    if (!y.watch_kernel("kd0", &desc) || desc < 0) {
      msg = "watch failed";
      return;
    }
    int up = 0;
    y.get_link_state("kd0", &up);
    msg += "up " + std::to_string(up) + "\n";
    y.add_route(ip("10.66.0.9"), ip("255.255.255.255"), ip("10.66.0.1"), 1, "kd0");
    y.add_route(ip("10.66.7.0"), ip("255.255.255.0"), ip("10.66.0.2"), 3, "kd0");
    // Others' routes and other devices are not reported.
    (void)std::system(
        "ip route add 10.66.8.0/24 via 10.66.0.2 proto static && ip link add kd2 type veth peer name kd3 && "
        "ip link set kd2 up");
    // The layer's own two adds come back as events, since the watch does not tell who made a
    // change to a kelpd route. The static route and kd2 must leave no line.
    msg += read_events(y, desc);
    std::vector<owned_route> routes;
    y.get_owned_routes("kd0", &routes);
    msg += "owned " + std::to_string(routes.size()) + "\n";
    (void)std::system("ip route del 10.66.0.9 proto 0x4b && ip addr add 10.66.0.50/24 dev kd0");
    // The delete is made by hand and must be seen all the same. The second address also makes the
    // kernel add routes of its own, and these are not reported.
    msg += read_events(y, desc);
    (void)std::system("ip link set kd0 down");
    msg += read_events(y, desc);
    y.get_link_state("kd0", &up);
    msg += "up " + std::to_string(up) + "\n";
  });
  EXPECT_EQ(out,
            "up 1\n"
            "route new 10.66.0.9/255.255.255.255 gw 0.0.0.0 metric 1\n"
            "route new 10.66.7.0/255.255.255.0 gw 10.66.0.2 metric 3\n"
            "owned 2\n"
            "route gone 10.66.0.9/255.255.255.255 gw 0.0.0.0 metric 1\n"
            "address new 10.66.0.50/255.255.255.0\n"
            "link down\n"
            "up 0\n");
}

// Another process with CAP_NET_ADMIN sends to the groups the watch listens
// to: a link down and one of kelpd's routes, as the kernel would say them.
int send_forged_notifications(unsigned index) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return 1;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto send_to = [&](nlmsghdr* h, uint32_t group) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    // The group bits make this a multicast to all who listen to that group. The header flags stay
    // zero, and without NLM_F_REQUEST the kernel itself does not act on the message, so the real
    // link and route remain as they are.
    to.nl_groups = group;
    return ::sendto(fd, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(h->nlmsg_len);
  };
  nlmsghdr* h = mnl_nlmsg_put_header(buf.data());
  // The interface flags are left zero. Without IFF_UP the message reads as kd0 being down.
  h->nlmsg_type = RTM_NEWLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_index = static_cast<int>(index);
  mnl_attr_put_strz(h, IFLA_IFNAME, "kd0");
  bool sent = send_to(h, RTMGRP_LINK);
  // The buffer can be used again because sendto has already copied the first message.
  h = mnl_nlmsg_put_header(buf.data());
  h->nlmsg_type = RTM_DELROUTE;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 32;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_KELP;
  rtm->rtm_type = RTN_UNICAST;
  mnl_attr_put_u32(h, RTA_DST, ip("10.66.0.9"));
  mnl_attr_put_u32(h, RTA_OIF, index);
  mnl_attr_put_u32(h, RTA_PRIORITY, 1);
  // send_to stands on the left so that the second message goes out even if the first one failed.
  sent = send_to(h, RTMGRP_IPV4_ROUTE) && sent;
  ::close(fd);
  return sent ? 0 : 2;
}

TEST_F(yarl_netns, the_kernel_watch_believes_the_kernel_only) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    int desc = -1;
    if (!y.watch_kernel("kd0", &desc) || desc < 0) {
      msg = "watch failed";
      return;
    }
    y.add_route(ip("10.66.0.9"), ip("255.255.255.255"), 0, 1, "kd0");
    msg += read_events(y, desc);
    pid_t child = ::fork();
    if (child == 0) ::_exit(send_forged_notifications(::if_nametoindex("kd0")));
    int status = -1;
    ::waitpid(child, &status, 0);
    // "forger 0" proves that both messages were really sent. Without it, the silence expected next
    // would prove nothing.
    msg += "forger " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
    msg += read_events(y, desc);
    (void)std::system("ip link set kd0 down");
    // A genuine change afterwards shows that the watch still works after passing over the two
    // messages.
    msg += read_events(y, desc);
  });
  EXPECT_EQ(out,
            "route new 10.66.0.9/255.255.255.255 gw 0.0.0.0 metric 1\n"
            "forger 0\n"
            "link down\n");
}

TEST_F(yarl_netns, select_takes_turns_between_ready_descriptors) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    int s[2];
    for (int i = 0; i < 2; ++i) {
      y.create_socket(&s[i], AF_INET, SOCK_DGRAM, 0, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = ip("127.0.0.1");
      a.sin_port = htons(static_cast<uint16_t>(40001 + i));
      y.bind(s[i], &a);
      y.add_desc(s[i]);
      const uint8_t byte = 1;
      // Each socket sends one byte to itself and nothing reads it, so both stay ready in all four
      // rounds. A select that favoured the first descriptor would give "0000" instead of "0101".
      y.sendto(s[i], &byte, 1, 0, &a);
    }
    // Both stay readable: each select names the other one.
    for (int round = 0; round < 4; ++round) {
      select_result r;
      y.select(1000, &r);
      msg += r.ready == s[0] ? "0" : r.ready == s[1] ? "1" : "?";
    }
  });
  EXPECT_EQ(out, "0101");
}

TEST_F(yarl_netns, a_held_socket_ends_no_wait_until_it_is_let_go) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    int s[2];
    sockaddr_in a[2];
    for (int i = 0; i < 2; ++i) {
      y.create_socket(&s[i], AF_INET, SOCK_DGRAM, 0, 0);
      a[i] = sockaddr_in{};
      a[i].sin_family = AF_INET;
      a[i].sin_addr.s_addr = ip("127.0.0.1");
      a[i].sin_port = htons(static_cast<uint16_t>(40011 + i));
      y.bind(s[i], &a[i]);
      y.add_desc(s[i]);
    }
    const uint8_t byte = 1;
    auto wait = [&](int32_t ms) {
      select_result r;
      if (!y.select(ms, &r)) return std::string("fail ");
      // Every ready socket other than s[0] is written as "1 ".
      return std::string(r.code == SELECT_TIMEOUT ? "timeout " : r.ready == s[0] ? "0 " : "1 ");
    };
    auto receive = [&](int sock) {
      uint8_t buf[8];
      sockaddr_in from{};
      int fromlen = sizeof from, arrival = 0;
      return y.recv_datagram(sock, buf, sizeof buf, &from, &fromlen, &arrival);
    };
    // Three for s0, one read now: two wait in the read-ahead and the queue.
    for (int k = 0; k < 3; ++k) y.sendto(s[1], &byte, 1, 0, &a[0]);
    // The result is not recorded. The select and the read after it are there to bring the
    // datagrams into the read-ahead, so that the hold is tried with some already inside the layer.
    wait(1000);
    receive(s[0]);
    y.hold_desc(s[0], true);
    msg += wait(30);  // the read-ahead does not count either
    // Holding concerns only the waiting: a held socket can still send.
    y.sendto(s[0], &byte, 1, 0, &a[1]);
    msg += wait(1000);  // the other socket still wakes the wait
    receive(s[1]);
    msg += wait(30);
    // Still readable while held; the wait ends at once when let go.
    msg += std::to_string(receive(s[0])) + " ";
    // The "1 " written just before is the byte count of the read and not a socket number. One of
    // the three datagrams is left, and it must end the next wait as soon as the hold is lifted.
    y.hold_desc(s[0], false);
    msg += wait(1000);
    receive(s[0]);
    msg += wait(30);
    // A held socket that is closed leaves nothing behind.
    y.sendto(s[1], &byte, 1, 0, &a[0]);
    y.hold_desc(s[0], true);
    y.close_socket(s[0]);
    msg += wait(30);
  });
  // In order: held; the other socket; held again; one byte read while held; let go; drained;
  // closed while held.
  EXPECT_EQ(out, "timeout 1 timeout 1 0 timeout timeout ");
}

TEST_F(yarl_netns, a_socket_hears_no_broadcast_of_its_own_but_all_other_datagrams) {
  std::string out = with_yarl([&](linux_yarl& y, std::string& msg) {
    int s[3];
    for (int i = 0; i < 3; ++i) {
      int on = 1;
      y.create_socket(&s[i], AF_INET, SOCK_DGRAM, 0, 0);
      y.set_socket_option(s[i], SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(40021 + i));
      y.bind(s[i], &a);
      y.add_desc(s[i]);
    }
    // s0 and s1 filter, s2 does not: the system hands its broadcast back.
    if (!y.drop_own_broadcasts(s[0], 40021) || !y.drop_own_broadcasts(s[1], 40022)) msg += "refused ";
    auto to = [](const char* addr, int port) {
      sockaddr_in t{};
      t.sin_family = AF_INET;
      t.sin_port = htons(static_cast<uint16_t>(port));
      t.sin_addr.s_addr = ip(addr);
      return t;
    };
    auto heard = [&](int sock) {
      uint8_t buf[8];
      sockaddr_in from{};
      int fromlen = sizeof from, arrival = 0;
      std::string got;
      for (select_result r; y.select(200, &r) && r.code != SELECT_TIMEOUT;) {
        if (y.recv_datagram(r.ready, buf, sizeof buf, &from, &fromlen, &arrival) != 1) continue;
        // All ready sockets are read, not just the one asked about. A datagram that turns up
        // elsewhere is written with 100 added, so byte 2 on the wrong socket would show as 102.
        got += std::to_string(r.ready == sock ? buf[0] : 100 + buf[0]) + " ";
      }
      return got + "| ";
    };
    const uint8_t b1 = 1, b2 = 2, b3 = 3, b4 = 4;
    sockaddr_in own = to("10.66.0.255", 40021), unicast = to("10.66.0.1", 40021),
                other = to("10.66.0.255", 40023);
    y.sendto(s[0], &b1, 1, 0, &own);      // its own broadcast: dropped
    y.sendto(s[1], &b2, 1, 0, &own);      // another socket's broadcast: heard
    y.sendto(s[0], &b3, 1, 0, &unicast);  // to its own address: heard
    msg += heard(s[0]);
    y.sendto(s[2], &b4, 1, 0, &other);  // no filter: handed back
    msg += heard(s[2]);
  });
  // Byte 1 is missing because s[0] sent that broadcast itself. Byte 3 has the same sender but went
  // to a unicast address and stays, and 4 shows that a socket without the filter does hear its own
  // broadcast.
  EXPECT_EQ(out, "2 3 | 4 | ");
}

}  // namespace
}  // namespace kelp
