// Set-up shared by the unit tests: address helpers, byte helpers, scratch
// directories and nodes on the simulated layer, from a bare node with
// captured streams to one with device "sim0" selected or its tables created.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/interface.hpp"
#include "daemon/node.hpp"
#include "platform/sim_yarl.hpp"
#include "wire/packet.hpp"

namespace kelp::test {

// Dotted text to an address in network order.
uint32_t ip(const char* text);
// An address in network order to dotted text.
std::string text(uint32_t a);
sockaddr_in sa(const char* text, uint16_t port = 0, int family = AF_INET);

// Bytes from hex text ("00 1C 00 00 ...").
std::vector<uint8_t> hex(const std::string& text);

// An exactly-sized heap copy, so that the sanitizer sees any overread.
struct heap_bytes {
  explicit heap_bytes(const std::vector<uint8_t>& v);
  std::unique_ptr<uint8_t[]> data;
  int size;
};

// Reads a whole file ("" when missing); defined with the namespace fixtures.
std::string read_file(const std::string& path);

// A fresh directory /tmp/<prefix>XXXXXX; "" when it cannot be made.
std::string make_temp_dir(const char* prefix);

// The one temporary-directory helper of the tests: a fresh directory
// removed with its contents when the object goes; aborts when it cannot be
// made, so that no test writes elsewhere.
class scratch_dir {
 public:
  explicit scratch_dir(const std::string& prefix = "kelp-test-");
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes name with content and returns its path.
  std::string file(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// A node whose relative files go to a scratch directory, streams captured.
struct dir_node {
  explicit dir_node(const char* prefix);
  scratch_dir dir;
  sim_yarl sim;
  node n{sim};
};

// Device "sim0" at address/24 selected as the node's interface, which is its
// own and main address; streams captured, the start-up lines taken.
struct wire_node {
  explicit wire_node(const char* address = "10.0.0.1");
  interface* iface() {
    return n.interface_list.front().get();
  }
  // The bytes of the output packet not yet sent.
  std::vector<uint8_t> pending() const { return {n.packet, n.packet + n.pending_length}; }
  void hello(hello_message& h);
  void tc(tc_message& t);
  void flush();
  sim_yarl sys;
  node n;
};

// A node with captured streams whose relative files go to a fresh directory,
// removed after the test.
class dir_test : public ::testing::Test {
 protected:
  explicit dir_test(const char* prefix);
  ~dir_test() override;
  void SetUp() override { ASSERT_FALSE(dir.empty()) << "no temporary directory"; }

  sim_yarl sys;
  node n{sys};
  std::string dir;
};

// Device "sim0" at 10.0.0.1/24 (not selected), main address 10.0.0.1, the
// tables created and the clock at 100 s.
class table_test : public dir_test {
 protected:
  using dir_test::dir_test;
  void SetUp() override;
  void TearDown() override;
};

// Makes address (network order) a symmetric neighbor of n that chose n as
// MPR, so that its TCs are forwarded; both held for the neighbor hold time.
void add_selecting_neighbor(node& n, uint32_t address);

// Captured output, main address 10.0.0.1, every hold time, the clock at
// 100 s and an interface record named "sim0" (no device behind it): the
// topology and routing tests insert table entries directly.
struct routing_test : ::testing::Test {
  routing_test();
  sim_yarl sys;
  node n{sys};
};

}  // namespace kelp::test

namespace kelp {
// Readable failures for recorded route calls.
void PrintTo(const route_call& c, std::ostream* os);
}  // namespace kelp
