// The decoder of the kernel's notifications, fed datagrams built by hand:
// what only the kernel may say, and messages whose lengths lie.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/address.hpp"
#include "platform/linux_yarl.hpp"

namespace kelp {
namespace {

// Builds netlink datagrams by hand, passes them to decode_kernel_notifications and checks which
// kernel events come out. The put_ functions append one message each to a datagram, and the
// decoder gets its bytes, the sender's port id, the interface name and a known index. In the table
// test, text_of turns the resulting events into one string for comparison. The second test
// corrupts well-formed messages and checks the masks of whatever events remain.
constexpr unsigned INDEX = 7;

// A datagram of messages, each added by a function that fills one header.
struct datagram {
  std::vector<char> buf = std::vector<char>(8192);
  size_t used = 0;
  // Writes at used without moving it, so done must be called before the next message is started,
  // or that one overwrites this one.
  nlmsghdr* next(uint16_t type) {
    nlmsghdr* h = mnl_nlmsg_put_header(buf.data() + used);
    h->nlmsg_type = type;
    return h;
  }
  // Reads nlmsg_len, which the mnl put calls enlarge, so it has to come after the last attribute.
  // Rounding up puts the next header on a 4-byte boundary.
  void done(nlmsghdr* h) { used += NLMSG_ALIGN(h->nlmsg_len); }
};

// The defaults describe a route that is decoded into an event; a case changes one field to see the
// effect of that field alone.
struct route_fields {
  uint8_t dst_len = 24;
  uint8_t protocol = RTPROT_KELP;
  bool dst = true;
  uint16_t oif_size = 4;  // bytes of RTA_OIF's payload
};

void put_route(datagram& d, const route_fields& f, uint16_t type = RTM_NEWROUTE) {
  nlmsghdr* h = d.next(type);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = f.dst_len;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = f.protocol;
  rtm->rtm_type = RTN_UNICAST;
  if (f.dst) mnl_attr_put_u32(h, RTA_DST, ::inet_addr("10.66.9.0"));
  // Wide enough for the oversized cases; its first bytes are the index.
  const uint64_t oif = INDEX;
  // Copies oif_size bytes from an 8-byte value, so a case may ask for 8 at most.
  mnl_attr_put(h, RTA_OIF, f.oif_size, &oif);
  mnl_attr_put_u32(h, RTA_GATEWAY, ::inet_addr("10.66.0.2"));
  mnl_attr_put_u32(h, RTA_PRIORITY, 3);
  d.done(h);
}

// The prefix length is written as given, even above 32. local_size may be cut below 4 but not
// raised above it, as the source is a 4-byte address.
void put_address(datagram& d, uint8_t prefix_len, uint16_t local_size = 4) {
  nlmsghdr* h = d.next(RTM_NEWADDR);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = prefix_len;
  ifa->ifa_index = INDEX;
  const uint32_t a = ::inet_addr("10.66.0.50");
  mnl_attr_put(h, IFA_LOCAL, local_size, &a);
  d.done(h);
}

void put_link_down(datagram& d) {
  nlmsghdr* h = d.next(RTM_NEWLINK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = INDEX;
  // Without IFF_UP among the flags, the message reports the link as down.
  ifi->ifi_flags = 0;
  // The same name that the tests pass to the decoder as the interface to follow.
  mnl_attr_put_strz(h, IFLA_IFNAME, "kd0");
  d.done(h);
}

// Joins the events in order, so a missing, extra or misplaced one shows in a single comparison. No
// events give an empty string.
std::string text_of(const std::vector<kernel_event>& events) {
  std::string out;
  for (const kernel_event& e : events) {
    switch (e.kind) {
      case kernel_event::LINK_CHANGED:
        out += e.up ? "link up;" : "link down;";
        break;
      case kernel_event::ADDRESS_CHANGED:
        out += std::string("address ") + address_text(e.dst).s + "/" + address_text(e.mask).s + ";";
        break;
      case kernel_event::ROUTE_CHANGED:
        out += std::string("route ") + address_text(e.dst).s + "/" + address_text(e.mask).s + " gw " +
               address_text(e.gw).s + " metric " + std::to_string(e.metric) + ";";
        break;
      case kernel_event::EVENTS_LOST:
        out += "lost;";
        break;
    }
  }
  return out;
}

// The kernel sends with port id 0, so the link message from 4242 must yield nothing. Rejected
// messages are dropped without an event, and the interface index passed in must come back
// unchanged.
TEST(netlink_decode, OnlyWellFormedNotificationsFromTheKernelBecomeEvents) {
  struct decode_case {
    const char* name;
    std::function<void(datagram&)> fill;
    uint32_t sender;
    std::string events;
  };
  const std::string route = "route 10.66.9.0/255.255.255.0 gw 10.66.0.2 metric 3;";
  const decode_case cases[] = {
      {"a route, an address and a link down from the kernel",
       [](datagram& d) {
         put_route(d, {});
         put_address(d, 24);
         put_link_down(d);
       },
       0, route + "address 10.66.0.50/255.255.255.0;link down;"},
      {"the same forged by another process", [](datagram& d) { put_link_down(d); }, 4242, ""},
      {"a route of another protocol", [](datagram& d) { put_route(d, {.protocol = RTPROT_STATIC}); }, 0, ""},
      {"a host route", [](datagram& d) { put_route(d, {.dst_len = 32}); }, 0,
       "route 10.66.9.0/255.255.255.255 gw 10.66.0.2 metric 3;"},
      // Prefix lengths no IPv4 route has: once a shift by 4294967295.
      {"a route prefix of 33", [](datagram& d) { put_route(d, {.dst_len = 33}); }, 0, ""},
      {"a route prefix of 255", [](datagram& d) { put_route(d, {.dst_len = 255}); }, 0, ""},
      {"an address prefix of 40", [](datagram& d) { put_address(d, 40); }, 0, ""},
      {"a prefix without its destination", [](datagram& d) { put_route(d, {.dst = false}); }, 0, ""},
      {"an interface index of 2 bytes", [](datagram& d) { put_route(d, {.oif_size = 2}); }, 0, ""},
      {"an interface index of 8 bytes", [](datagram& d) { put_route(d, {.oif_size = 8}); }, 0, ""},
      {"an address of 2 bytes", [](datagram& d) { put_address(d, 24, 2); }, 0, ""},
      // A message that claims more than the datagram holds ends it.
      {"a message longer than the datagram",
       [](datagram& d) {
         put_route(d, {});
         // Raises the length in the header but not d.used, so the message claims 64 bytes more
         // than the decoder is given.
         reinterpret_cast<nlmsghdr*>(d.buf.data())->nlmsg_len += 64;
       },
       0, ""},
      {"a malformed message between good ones",
       [](datagram& d) {
         put_route(d, {});
         put_route(d, {.dst_len = 40});
         put_route(d, {.dst_len = 16});
       },
       0, route + "route 10.66.9.0/255.255.0.0 gw 10.66.0.2 metric 3;"},
  };
  for (const decode_case& c : cases) {
    SCOPED_TRACE(c.name);
    datagram d;
    c.fill(d);
    std::vector<kernel_event> events;
    unsigned index = INDEX;
    decode_kernel_notifications(d.buf.data(), d.used, c.sender, "kd0", &index, &events);
    EXPECT_EQ(text_of(events), c.events);
    EXPECT_EQ(index, INDEX);
  }
}

// Random bytes after a valid header: nothing read outside the datagram (the
// sanitizer build checks), whatever comes out.
TEST(netlink_decode, GarbageAfterTheHeadersIsReadWithinTheDatagram) {
  uint32_t state = 12345;
  for (int round = 0; round < 2000; ++round) {
    datagram d;
    put_route(d, {});
    put_address(d, 24);
    // Starts past the first header, which stays intact. The header of the second message lies
    // within the range and may be damaged, its length included.
    for (size_t i = sizeof(nlmsghdr); i < d.used; ++i) {
      state = state * 1103515245u + 12345u;
      // Replaces about one byte in seven, leaving enough structure for the decoder to get some way
      // into the messages.
      if ((state >> 16) % 7 == 0) d.buf[i] = static_cast<char>(state >> 24);
    }
    // A copy of exactly the used size makes a read past the end leave the allocation, where a
    // sanitizer can see it. In the 8192-byte buffer such a read would land on spare bytes.
    std::vector<char> exact(d.buf.begin(), d.buf.begin() + static_cast<std::ptrdiff_t>(d.used));
    std::vector<kernel_event> events;
    unsigned index = INDEX;
    decode_kernel_notifications(exact.data(), exact.size(), 0, "kd0", &index, &events);
    // How many events survive is left open, but a damaged prefix length must not produce a mask
    // with gaps.
    for (const kernel_event& e : events) EXPECT_TRUE(mask_is_contiguous(e.mask)) << round;
  }
}

}  // namespace
}  // namespace kelp
