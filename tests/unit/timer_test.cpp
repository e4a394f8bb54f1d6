// Table creation and the periodic tick on a simulated clock: HELLO on every
// tick, TC every third tick or early after a change of the MPR selectors.
#include "daemon/timer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/interface.hpp"
#include "daemon/changes.hpp"
#include "daemon/node.hpp"
#include "neighborhood/mpr_selector_table.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "neighborhood/olsr.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"
#include "wire/format.hpp"

namespace kelp {
namespace {

using test::ip;

// Passed to hello_at for a HELLO that does not list this node, which leaves the sender as an
// asymmetric neighbor.
constexpr uint8_t NONE_LISTED = 0;

// A missing neighbor reads as 0, so comparing the result with SYM_NEIGHBOR or LOST_NEIGHBOR also
// fails when there is no entry.
uint8_t neighbor_status(const node& n, const char* a) {
  const neighbor_entry* e = olsr_lookup_neighbor_table(n, ip(a));
  return e ? e->status : 0;
}

struct message_seen {
  uint8_t type;
  std::vector<std::pair<uint8_t, std::string>> links;  // HELLO link blocks, flattened
};

// Splits a datagram into its messages; HELLO link blocks are read too.
std::vector<message_seen> messages_of(const std::vector<uint8_t>& d) {
  std::vector<message_seen> out;
  size_t at = PACKET_HEADER_SIZE;
  while (at + MESSAGE_HEADER_SIZE <= d.size()) {
    // Message sizes are 16 bits, high byte first, and include the message header. A size smaller
    // than the header could leave the loop standing still, and one past the end of the datagram
    // would read outside it, so either ends the split.
    const size_t size = (d[at + 2] << 8) | d[at + 3];
    if (size < MESSAGE_HEADER_SIZE || at + size > d.size()) break;
    message_seen m{d[at], {}};
    if (m.type == HELLO_MSG) {
      for (size_t b = at + HELLO_HEADER_SIZE; b + LINK_HEADER_SIZE <= at + size;) {
        const size_t block = (d[b + 2] << 8) | d[b + 3];
        // A block shorter than its own header, zero included, would keep b from moving on
        // properly, so reading of this HELLO stops there.
        if (block < LINK_HEADER_SIZE) break;
        for (size_t a = b + LINK_HEADER_SIZE; a + ADDRESS_SIZE <= b + block; a += ADDRESS_SIZE) {
          uint32_t addr;
          // The four bytes are copied because an address in a datagram need not be aligned for a
          // uint32_t. They stay in network byte order.
          std::memcpy(&addr, &d[a], 4);
          m.links.emplace_back(d[b], address_text(addr).s);
        }
        b += block;
      }
    }
    out.push_back(m);
    at += size;
  }
  return out;
}

// The interface is built by hand, with a socket number, so that the tick
// sends without device selection.
class timer : public test::dir_test {
 protected:
  timer() : dir_test("kelp_tmr_") {}
  void SetUp() override {
    // A fatal assertion in the base SetUp returns only from that function; the wrapper makes this
    // one stop as well.
    ASSERT_NO_FATAL_FAILURE(dir_test::SetUp());
    sys.add_device("sim0", "10.0.0.1", "255.255.255.0");
    n.main_address = ip("10.0.0.1");
    n.olsr_socket = 3;
    auto i = std::make_unique<interface>();
    i->name = "sim0";
    i->address.sin_family = AF_INET;
    i->address.sin_addr.s_addr = ip("10.0.0.1");
    i->broadcast.sin_family = AF_INET;
    i->broadcast.sin_addr.s_addr = ip("10.0.0.255");
    i->flags = IFF_UP_FLAG | IFF_BROADCAST_FLAG;
    n.interface_list.push_back(std::move(i));
    // An attached network, so that every TC carries a record and is sent.
    n.local_gateways.push_front({n.main_address, ip("192.168.10.0"), ip("255.255.255.0")});
    // The address, the interface and the local gateway are in place before the tables are created,
    // and each test starts with them already created once.
    ASSERT_TRUE(create_tables(n));
  }
  void TearDown() override {
    // A negative handle means that no file is open, as after a failed create_tables.
    if (n.routes_handle >= 0) ::close(n.routes_handle);
    if (n.log.log_handle >= 0) ::close(n.log.log_handle);
  }

  // Runs tick k (the clock at k * 2 s) and returns the message types it sent.
  std::vector<uint8_t> tick(int k) {
    sys.now_ms() = static_cast<uint64_t>(k) * TICK_MS;
    // The simulated platform keeps every datagram it was asked to send. Remembering the count
    // limits the result to what this tick added.
    const size_t before = sys.sent.size();
    timer_tick(n);
    std::vector<uint8_t> types;
    for (size_t i = before; i < sys.sent.size(); ++i) {
      EXPECT_EQ(sys.sent[i].to.sin_addr.s_addr, ip("10.0.0.255"));
      EXPECT_EQ(ntohs(sys.sent[i].to.sin_port), OLSR_PORT);
      for (const auto& m : messages_of(sys.sent[i].bytes)) types.push_back(m.type);
    }
    return types;
  }
  // A HELLO received between ticks, at time ms.
  void hello_at(uint64_t ms, const char* from, uint8_t listed_as) {
    sys.now_ms() = ms;
    // No tick runs here, so the node's stored time has to be refreshed by hand; otherwise the
    // neighbor's expiry would be counted from an earlier moment.
    read_clock(*n.sys, &n.now, &n.now_ms);
    hello_message h;
    h.hello_source = ip(from);
    h.hello_mprseq = 1;
    if (listed_as != NONE_LISTED) h.hello_neighbors.push_front({listed_as, n.main_address});
    olsr_process_received_hello(n, &h);
    // Processing the message and acting on the resulting changes are two steps. Tests that look at
    // tc_changed right after a HELLO depend on both having run.
    olsr_changes_after_input(n);
  }
};

using types = std::vector<uint8_t>;
// Ticks are compared with these as whole sequences, so a missing or extra message fails, and so
// does a TC sent before the HELLO.
const types HELLO_ONLY{HELLO_MSG};
const types HELLO_AND_TC{HELLO_MSG, TC_MSG};

TEST_F(timer, CreateTablesSetsHoldTimesAndEmptiesRoutes) {
  EXPECT_EQ(n.neighbor_hold_time, (timeval{6, 0}));
  EXPECT_EQ(n.topology_hold_time, (timeval{16, 0}));
  EXPECT_EQ(n.duplicate_hold_time, (timeval{12, 0}));
  EXPECT_EQ(n.gateway_hold_time, (timeval{48, 0}));
  EXPECT_GE(n.routes_handle, 0);

  const std::string routes = n.path("routes");
  // Content in the file and a nonzero counter are planted here, and a neighbor is added, so that
  // the second create_tables has something to clear.
  std::ofstream(routes) << "left over\n";
  hello_at(1000, "10.0.0.2", SYM_NEIGHBOR);
  ASSERT_FALSE(n.neighbor_table.empty());
  n.mssn = 5;
  ASSERT_TRUE(create_tables(n));
  EXPECT_EQ(std::filesystem::file_size(routes), 0u);
  EXPECT_TRUE(n.neighbor_table.empty());
  EXPECT_TRUE(n.two_hop_neighbor_table.empty());
  EXPECT_TRUE(n.mpr_selector_table.empty());
  EXPECT_EQ(n.mpr_seq_nu, 0);
  EXPECT_EQ(n.mssn, 0);
  EXPECT_EQ(n.out.take().find("error"), std::string::npos);
}

TEST_F(timer, RoutesFileThatCannotBeCreated) {
  // The fixture already created the tables once with a good directory. Pointing at a directory
  // that does not exist makes only this second call fail, and it must leave a negative handle
  // behind.
  n.dir += "/missing";
  EXPECT_FALSE(create_tables(n));
  EXPECT_EQ(n.out.take(), "error\n");
  EXPECT_LT(n.routes_handle, 0);
}

TEST_F(timer, HelloEveryTickTcEveryThirdTick) {
  for (int k = 1; k <= 9; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(tick(k), k % 3 == 0 ? HELLO_AND_TC : HELLO_ONLY);
    EXPECT_EQ(n.hello_timer, 0);
    // The timer counts two seconds a tick and returns to 0 when the TC goes out: 2, 4, 0 for ticks
    // 1 to 3, then the same again from tick 4.
    EXPECT_EQ(n.tc_timer, (k % 3) * 2);
  }
  EXPECT_EQ(n.pending_length, 0);
}

TEST_F(timer, SelectorAddedBetweenTicksBringsTcForward) {
  for (int k = 1; k <= 3; ++k) tick(k);
  EXPECT_EQ(tick(4), HELLO_ONLY);  // tick 1 after the last TC
  // The HELLO arrives at 8.7 s and lists this node as MPR, which makes the sender a selector. The
  // regular TC would be due at tick 6; the change moves it to tick 5, at 10 s.
  hello_at(4 * TICK_MS + 700, "10.0.0.2", MPR_NEIGHBOR);
  ASSERT_EQ(n.tc_changed, 1);
  EXPECT_EQ(tick(5), HELLO_AND_TC);
  EXPECT_EQ(n.tc_changed, 0);
  EXPECT_EQ(n.tc_timer, 0);
  // The early TC restarts the count, so the next one is three ticks after tick 5 and the old slot
  // at tick 6 is skipped.
  EXPECT_EQ(tick(6), HELLO_ONLY);
  EXPECT_EQ(tick(7), HELLO_ONLY);
  EXPECT_EQ(tick(8), HELLO_AND_TC);
}

TEST_F(timer, SelectorExpiringDuringAgeingSendsTcAtTheNextTick) {
  for (int k = 1; k <= 6; ++k) tick(k);
  // A selector that no HELLO created (it raises nothing) and that expires
  // between ticks 6 and 7.
  auto* s = new mpr_selector_entry;
  s->address = ip("10.0.0.2");
  // 13.5 s lies between tick 6 at 12 s and tick 7 at 14 s, so the entry is first found expired by
  // tick 7.
  s->expiry = {13, 500000};
  olsr_insert_mpr_selector_table(n, s);
  const uint16_t mssn = n.mssn;

  // Tick 7 removes the selector and ends with tc_changed set, but sends no TC of its own. The TC
  // follows at tick 8, one tick ahead of the regular slot at 9, and the count then restarts,
  // giving tick 11.
  EXPECT_EQ(tick(7), HELLO_ONLY);
  EXPECT_TRUE(n.mpr_selector_table.empty());
  EXPECT_EQ(n.mssn, mssn + 1);
  EXPECT_EQ(n.tc_changed, 1);
  EXPECT_EQ(tick(8), HELLO_AND_TC);
  EXPECT_EQ(n.tc_changed, 0);
  EXPECT_EQ(tick(9), HELLO_ONLY);
  EXPECT_EQ(tick(10), HELLO_ONLY);
  EXPECT_EQ(tick(11), HELLO_AND_TC);
}

TEST_F(timer, SilentNeighborIsAdvertisedLostByTheSameTick) {
  tick(1);
  hello_at(TICK_MS + 500, "10.0.0.2", SYM_NEIGHBOR);  // expires at 8.5 s
  ASSERT_EQ(neighbor_status(n, "10.0.0.2"), SYM_NEIGHBOR);
  // Received at 2.5 s with a hold time of 6 s, the neighbor lasts until 8.5 s. Tick 4 runs at 8 s
  // and still finds it symmetric.
  for (int k = 2; k <= 4; ++k) tick(k);
  EXPECT_EQ(neighbor_status(n, "10.0.0.2"), SYM_NEIGHBOR);

  const size_t before = sys.sent.size();
  tick(5);  // 10 s: expired, marked lost, and the HELLO says so
  EXPECT_EQ(neighbor_status(n, "10.0.0.2"), LOST_NEIGHBOR);
  ASSERT_GT(sys.sent.size(), before);
  // The index saved before the tick selects its first datagram, whose first message must be the
  // HELLO. The assertion above keeps the access in range.
  auto ms = messages_of(sys.sent[before].bytes);
  ASSERT_FALSE(ms.empty());
  ASSERT_EQ(ms[0].type, HELLO_MSG);
  EXPECT_EQ(ms[0].links, (std::vector<std::pair<uint8_t, std::string>>{{LOST_NEIGHBOR, "10.0.0.2"}}));

  // The lost state lasts a single tick: at 12 s the entry is gone from the table.
  tick(6);
  EXPECT_EQ(olsr_lookup_neighbor_table(n, ip("10.0.0.2")), nullptr);
}

TEST_F(timer, QuietNodeOriginatesNothingButStillAges) {
  n.supplying = 0;
  hello_at(500, "10.0.0.2", NONE_LISTED);
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(tick(k), types{});
  EXPECT_TRUE(sys.sent.empty());
  // With nothing sent, neither timer is reset, so both have added up six ticks of two seconds.
  EXPECT_EQ(n.hello_timer, 12);
  EXPECT_EQ(n.tc_timer, 12);
  EXPECT_TRUE(n.neighbor_table.empty());  // the asymmetric entry expired at 6.5 s
}

TEST_F(timer, TcTickIsLogged) {
  // The fixture opens no log, so the test does; TearDown closes the handle.
  ASSERT_TRUE(sys.open_file(&n.log.log_handle, n.path("kelpd_log.txt").c_str(), 1, 1));
  tick(1);
  tick(2);
  std::stringstream before;
  before << std::ifstream(n.path("kelpd_log.txt")).rdbuf();
  EXPECT_EQ(before.str().find("TIMER"), std::string::npos);
  // The third tick is the first to send a TC. The log is read through a separate stream while its
  // handle is still open, so the line must have reached the file by the time the tick returns.
  tick(3);
  std::stringstream after;
  after << std::ifstream(n.path("kelpd_log.txt")).rdbuf();
  EXPECT_NE(after.str().find("> TIMER:e' scaduto il timer per tc \n"), std::string::npos) << after.str();
}

}  // namespace
}  // namespace kelp
