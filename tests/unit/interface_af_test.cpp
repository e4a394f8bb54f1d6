// Device selection and the interface record; address-family operations,
// network numbers and the interface lookups.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/interface.hpp"
#include "daemon/af.hpp"
#include "daemon/device.hpp"
#include "daemon/node.hpp"
#include "daemon/output.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

using test::ip;
using test::sa;
using test::text;

// A node running on the simulated layer, with both of its output streams captured so that tests
// can compare the printed text. sim has to stay declared before n: members are built in
// declaration order, and n is constructed from sim.
struct fixture {
  sim_yarl sim;
  node n{sim};
  int status = 0;
  fixture() {
    n.out = stream::capturing();
    n.err = stream::capturing();
  }
  // ifinit keeps the name in the node and select_device then works from the kept name, so the
  // order matters. The return value says whether a record was made; on refusal the tests below
  // expect -1 in status.
  bool select(const char* name) {
    ifinit(n, name);
    return select_device(n, &status);
  }
};

TEST(select_device, BuildsTheRecordFromTheDeviceAttributes) {
  struct {
    const char *address, *mask, *classful, *network, *subnet, *broadcast;
  } cases[] = {
      {"10.1.2.3", "255.255.0.0", "255.0.0.0", "10.0.0.0", "10.1.0.0", "10.1.255.255"},
      {"172.16.5.4", "255.255.255.0", "255.255.0.0", "172.16.0.0", "172.16.5.0", "172.16.5.255"},
      {"192.168.1.5", "255.255.255.0", "255.255.255.0", "192.168.1.0", "192.168.1.0", "192.168.1.255"},
      {"224.1.2.3", "255.255.0.0", "255.255.255.0", "224.1.2.0", "224.1.0.0", "224.1.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    fixture f;
    // Listed ahead of the wanted device, so a selection that took the first entry instead of
    // matching the name would fail.
    f.sim.add_device("lo", "127.0.0.1", "255.0.0.0");
    f.sim.add_device("veth0", c.address, c.mask);
    ASSERT_TRUE(f.select("veth0"));
    ASSERT_EQ(f.n.interface_list.size(), 1u);
    const interface& i = *f.n.interface_list.front();
    EXPECT_EQ(f.n.out.text(), std::string("IP:") + c.address + "\n");
    EXPECT_EQ(f.n.err.text(), "");
    EXPECT_EQ(i.address.sin_family, AF_INET);
    // The port must be zero because the lookup by address compares it too: the same address with
    // port 698 does not match.
    EXPECT_EQ(i.address.sin_port, 0);
    EXPECT_EQ(text(i.address.sin_addr.s_addr), c.address);
    // Two masks are kept side by side: netmask comes from the address class and subnet_mask from
    // the device. Swapping them would break the network and subnet checks of the rows where they
    // differ.
    EXPECT_EQ(text(i.netmask), c.classful);
    EXPECT_EQ(text(i.network), c.network);
    EXPECT_EQ(text(i.subnet_mask), c.mask);
    EXPECT_EQ(text(i.subnet), c.subnet);
    EXPECT_EQ(i.broadcast.sin_family, AF_INET);
    EXPECT_EQ(text(i.broadcast.sin_addr.s_addr), c.broadcast);
    EXPECT_EQ(i.flags, 0x400003u);
    EXPECT_EQ(i.name, "veth0");
  }
}

TEST(select_device, FirstOfTwoDevicesWithTheSameName) {
  fixture f;
  f.sim.add_device("eth0", "10.0.0.1", "255.255.255.0");
  f.sim.add_device("eth0", "10.0.0.2", "255.255.255.0");
  // The layer answers attributes by name; the record must come from the
  // first listed device, whose attributes the first lookup returns.
  ASSERT_TRUE(f.select("eth0"));
  EXPECT_EQ(text(f.n.interface_list.front()->address.sin_addr.s_addr), "10.0.0.1");
}

TEST(select_device, UnusableNamesPrintTheDeviceList) {
  // These two names sit on either side of the length limit: MAX_DEVICE_NAME characters are
  // accepted, one more is refused.
  const std::string long_name(MAX_DEVICE_NAME + 1, 'x');
  const std::string longest(MAX_DEVICE_NAME, 'y');
  struct {
    std::string name;
    bool found;
    std::string why;  // the line after the fixed text
  } cases[] = {{"ETH0", false, "there is no device 'ETH0'"},
               {"eth", false, "there is no device 'eth'"},
               {"eth00", false, "there is no device 'eth00'"},
               {"dummy0", false, "dummy0 exists but has no IPv4 address"},
               {long_name, false, "is longer than 49 characters"},
               {longest, true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.sim.add_device("eth0", "10.0.0.1", "255.255.255.0");
    // The overlong name does exist as a device, so its refusal must come from the length check and
    // not from a failed search.
    f.sim.add_device(long_name, "10.0.1.1", "255.255.255.0");
    f.sim.add_device(longest, "10.0.2.1", "255.255.255.0");
    // A device without an address can't be chosen, and it is also left out of the printed list, as
    // the expected text below shows.
    f.sim.bare_devices.push_back("dummy0");
    bool ok = f.select(c.name.c_str());
    EXPECT_EQ(ok, c.found);
    if (c.found) continue;
    EXPECT_EQ(f.status, -1);
    EXPECT_TRUE(f.n.interface_list.empty());
    const std::string fixed = "Chosen device is not available. Please use one of the following:\neth0\n" +
                              long_name + "\n" + longest + "\nkelpd: ";
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(f.n.err.text().rfind(fixed, 0), 0u) << f.n.err.text();
    // The search starts after the fixed text, because the device list in it could otherwise
    // satisfy a match on a name.
    EXPECT_NE(f.n.err.text().find(c.why, fixed.size()), std::string::npos) << f.n.err.text();
    EXPECT_EQ(f.n.out.text(), "");
  }
}

TEST(select_device, NoNameKeptIsRefusedLikeAnUnlistedOne) {
  fixture f;
  f.sim.add_device("eth0", "10.0.0.1", "255.255.255.0");
  // ifinit is skipped here, so the node holds no chosen name; the result is the ordinary refusal
  // with the device list, not a default device.
  EXPECT_FALSE(select_device(f.n, &f.status));
  EXPECT_EQ(f.status, -1);
  EXPECT_NE(f.n.err.text().find("following:\neth0\n"), std::string::npos) << f.n.err.text();
}

TEST(select_device, LayerFailures) {
  struct {
    const char* fail;  // call to fail, or null for an empty device list
    const char* message;
  } cases[] = {
      {"get_available_devices", "Error getting available devices\n"},
      {nullptr, "Error: no device available\n"},
      {"get_device_attrs", "Error: Device attributes unavailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fixture f;
    // In the null row no device is added and no call is made to fail, so the layer answers
    // successfully with an empty list.
    if (c.fail) {
      f.sim.add_device("eth0", "10.0.0.1", "255.255.255.0");
      f.sim.fail(c.fail);
    }
    EXPECT_FALSE(f.select("eth0"));
    EXPECT_EQ(f.status, -1);
    // The fixed text, then one line of why.
    EXPECT_EQ(f.n.err.text().rfind(std::string(c.message) + "kelpd: ", 0), 0u) << f.n.err.text();
    // Two newlines mean the fixed text and one reason. The list of devices is not printed for
    // these failures.
    EXPECT_EQ(std::count(f.n.err.text().begin(), f.n.err.text().end(), '\n'), 2);
    EXPECT_EQ(f.n.out.text(), "");
    EXPECT_TRUE(f.n.interface_list.empty());
  }
}

TEST(address_family, OnlyInetIsSupported) {
  EXPECT_NE(address_family_entry(AF_INET), nullptr);
  // Negative, zero and large values must give null just as the real but unsupported AF_INET6 does,
  // so a caller with an unchecked family has to test the result.
  for (int family : {-1, 0, 1, AF_INET6, 31, 32, 255})
    EXPECT_EQ(address_family_entry(family), nullptr) << family;
}

TEST(address_family, PortChecks) {
  const address_family& af = *address_family_entry(AF_INET);
  sim_yarl sim;
  node n(sim);
  // The check accepts ports up to and including 1024, with 0 allowed; 1025 is the first one
  // refused.
  for (uint16_t port : {0, 1, 698, 1023, 1024}) EXPECT_TRUE(af.port_check(sa("10.0.0.1", port))) << port;
  for (uint16_t port : {1025, 2000, 65535}) EXPECT_FALSE(af.port_check(sa("10.0.0.1", port))) << port;
  EXPECT_TRUE(af.port_match(n, sa("10.0.0.1", 698)));
  EXPECT_FALSE(af.port_match(n, sa("10.0.0.1", 699)));
  // 698 is 0x02ba, and with its bytes swapped it becomes 0xba02, or 47618. On a little-endian host
  // a comparison that forgot the conversion would accept this port and refuse the real one.
  EXPECT_FALSE(af.port_match(n, sa("10.0.0.1", 0xba02)));  // 698 in the wrong byte order
}

TEST(address_family, OutputIsTheSendOperation) {
  EXPECT_EQ(address_family_entry(AF_INET)->output, &send_packet);
}

TEST(address_family, FormatCutsToTheBuffer) {
  const address_family& af = *address_family_entry(AF_INET);
  char buf[16];
  // The filler shows how far format writes. With size 8 it may store seven characters and the
  // terminator, so buf[8] must still hold '#'.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(af.format(sa("192.168.100.200"), buf, 8), buf);
  EXPECT_STREQ(buf, "192.168");
  EXPECT_EQ(buf[8], '#');
  // The longest dotted address has 15 characters, so with its terminator it fills the 16 bytes
  // exactly and nothing is cut.
  af.format(sa("192.168.100.200"), buf, sizeof buf);
  EXPECT_STREQ(buf, "192.168.100.200");
  buf[0] = '#';
  // With room for one byte the result is the terminator alone, still a valid string.
  af.format(sa("10.0.0.1"), buf, 1);
  EXPECT_EQ(buf[0], '\0');
}

struct on_interface : fixture {
  on_interface(const char* address = "10.1.2.3", const char* mask = "255.255.0.0") {
    sim.add_device("eth0", address, mask);
    EXPECT_TRUE(select("eth0"));
  }
  interface* iface() {
    return n.interface_list.front().get();
  }
};

TEST(address_family, CanonicalSenderMatchesTheInterfaceAddress) {
  on_interface f;
  const address_family& af = *address_family_entry(AF_INET);
  sockaddr_in from = sa("10.1.2.3", 698);
  // Junk in the padding and a nonzero port make the sender differ from the stored address although
  // the IP address is the same. canonical must clear both before the lookup can find the
  // interface.
  std::memset(from.sin_zero, 0x5a, sizeof from.sin_zero);
  EXPECT_EQ(find_interface_by_address(f.n, from), nullptr);
  af.canonical(from);
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(text(from.sin_addr.s_addr), "10.1.2.3");
  EXPECT_EQ(from.sin_port, 0);
  for (unsigned char b : from.sin_zero) EXPECT_EQ(b, 0);
  EXPECT_EQ(find_interface_by_address(f.n, from), f.iface());
}

TEST(network_number, SubnetOfTheInterfaceNetworkElseClassful) {
  struct {
    const char *address, *number;
  } with_interface[] = {
      {"10.1.9.9", "10.1.0.0"},     {"10.200.1.1", "10.200.0.0"}, {"192.168.1.1", "192.168.1.0"},
      {"172.20.1.1", "172.20.0.0"}, {"11.1.2.3", "11.0.0.0"},     {"230.1.2.3", "230.1.2.0"},
  };
  on_interface f;
  for (const auto& c : with_interface)
    EXPECT_EQ(text(htonl(network_number(f.n, ip(c.address)))), c.number) << c.address;

  sim_yarl sim;
  node alone(sim);
  EXPECT_EQ(network_number(alone, ip("10.1.9.9")), 0x0a000000u);
  EXPECT_EQ(network_number(alone, ip("172.20.1.1")), 0xac140000u);
}

TEST(interface_lookup, ByAddressAndByNetwork) {
  on_interface f;
  interface* i = f.iface();
  struct {
    sockaddr_in a;
    interface *by_address, *by_network;
  } cases[] = {
      {sa("10.1.2.3"), i, i},                     // own address
      {sa("10.1.255.255"), i, i},                 // broadcast address
      {sa("10.1.7.7"), nullptr, i},               // on the subnet
      {sa("10.1.2.3", 698), nullptr, i},          // a port is not ours, but the network is
      {sa("10.2.0.1"), nullptr, nullptr},         // another subnet of the same class A network
      {sa("192.168.1.1"), nullptr, nullptr},      // another network
      {sa("10.1.2.3", 0, 32), nullptr, nullptr},  // no such family
      {sa("10.1.2.3", 0, AF_INET6), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << text(c.a.sin_addr.s_addr) << " port " << ntohs(c.a.sin_port)
                                    << " family " << c.a.sin_family);
    EXPECT_EQ(find_interface_by_address(f.n, c.a), c.by_address);
    EXPECT_EQ(find_interface_by_network(f.n, c.a), c.by_network);
  }
}

}  // namespace
}  // namespace kelp
