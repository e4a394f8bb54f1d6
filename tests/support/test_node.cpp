/*
 * Builds the nodes and scratch directories that unit tests start from, with output streams
 * captured and the system layer simulated. The fixtures differ in how far their set-up goes:
 * wire_node runs ifinit and select_device on a simulated device, table_test adds the device but
 * only creates the tables, and routing_test pushes a bare interface record and fills in the hold
 * times. The last two also set the clock by hand, so that a test can work out an expiry exactly.
 * One helper over mkdtemp makes the directories, and the destructors of scratch_dir and dir_test
 * remove them.
 */
#include "support/test_node.hpp"

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/time.hpp"
#include "daemon/build.hpp"
#include "daemon/device.hpp"
#include "daemon/output.hpp"
#include "daemon/timer.hpp"

namespace kelp::test {

uint32_t ip(const char* text) { return ::inet_addr(text); }

std::string text(uint32_t a) { return addr_str(a).s; }

sockaddr_in sa(const char* text, uint16_t port, int family) {
  sockaddr_in a{};
  a.sin_family = static_cast<sa_family_t>(family);
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ip(text);
  return a;
}

// Tokens are split at white space and each gives one byte: "00 1C" makes two bytes, "001C" just
// one (0x1C). Reading stops at the first token that is not hex.
std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> v;
  std::istringstream in(text);
  unsigned b;
  while (in >> std::hex >> b) v.push_back(static_cast<uint8_t>(b));
  return v;
}

heap_bytes::heap_bytes(const std::vector<uint8_t>& v) : size(static_cast<int>(v.size())) {
  data = std::make_unique<uint8_t[]>(v.size());
  std::copy(v.begin(), v.end(), data.get());
}

std::string make_temp_dir(const char* prefix) {
  // mkdtemp replaces the six X's in place, so it needs this writable string rather than a literal.
  std::string name = std::string("/tmp/") + prefix + "XXXXXX";
  return ::mkdtemp(name.data()) ? name : std::string();
}

scratch_dir::scratch_dir(const std::string& prefix) : path_(make_temp_dir(prefix.c_str())) {
  if (path_.empty()) {
    std::perror("mkdtemp");
    std::abort();
  }
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  // With ec a failed removal is reported there instead of thrown out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string scratch_dir::file(const std::string& name, const std::string& content) const {
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the path is returned.
  std::ofstream(file(name)) << content;
  return file(name);
}

std::string scratch_dir::read(const std::string& name) const { return read_file(file(name)); }

dir_node::dir_node(const char* prefix) : dir(prefix) {
  n.out = stream::capturing();
  n.err = stream::capturing();
  n.dir = dir.path();
}

wire_node::wire_node(const char* address) : n(sys) {
  sys.add_device("sim0", address, "255.255.255.0");
  sys.own_address = ip(address);
  n.out = stream::capturing();
  n.err = stream::capturing();
  ifinit(n, "sim0");
  int status = 0;
  // ASSERT_ macros return from the function and do not compile in a constructor, hence EXPECT_.
  EXPECT_TRUE(select_device(n, &status));
  n.own_address = n.interface_list.front()->address;
  n.main_address = n.own_address.sin_addr.s_addr;
  n.out.take();
}

void wire_node::hello(hello_message& h) { for_each_interface(n, hello_build, &h, nullptr); }
void wire_node::tc(tc_message& t) { for_each_interface(n, tc_build, nullptr, &t); }
void wire_node::flush() { for_each_interface(n, flush_packet, nullptr, nullptr); }

dir_test::dir_test(const char* prefix) : dir(make_temp_dir(prefix)) {
  n.out = stream::capturing();
  n.err = stream::capturing();
  n.dir = dir;
}

dir_test::~dir_test() {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void table_test::SetUp() {
  // A fatal failure inside the base SetUp only returns from that function; the wrapper makes this
  // one stop too.
  ASSERT_NO_FATAL_FAILURE(dir_test::SetUp());
  sys.add_device("sim0", "10.0.0.1", "255.255.255.0");
  n.main_address = ip("10.0.0.1");
  ASSERT_TRUE(create_tables(n));
  n.now = {100, 0};
}

void table_test::TearDown() {
  if (n.routes_handle >= 0) ::close(n.routes_handle);
}

}  // namespace kelp::test

namespace kelp::test {

void add_selecting_neighbor(node& n, uint32_t address) {
  auto* e = new neighbor_entry;
  e->address = address;
  e->status = SYM_NEIGHBOR;
  // Computed from the node's current clock and hold time, so both must be set before the call.
  e->expiry = time_add(n.now, n.neighbor_hold_time);
  olsr_insert_neighbor_table(n, e);
  auto* s = new mpr_selector_entry;
  s->address = address;
  s->expiry = e->expiry;
  olsr_insert_mpr_selector_table(n, s);
}

routing_test::routing_test() {
  n.out = stream::capturing();
  n.main_address = ip("10.0.0.1");
  set_hold_times(n);
  n.now = {100, 0};
  auto i = std::make_unique<interface>();
  i->name = "sim0";
  n.interface_list.push_back(std::move(i));
}

}  // namespace kelp::test

namespace kelp {

void PrintTo(const route_call& c, std::ostream* os) {
  *os << (c.add ? "add(" : "del(") << addr_str(c.dst) << ", " << addr_str(c.mask) << ", " << addr_str(c.gw)
      << ", " << c.metric << ", \"" << c.dev << "\")";
}

}  // namespace kelp
