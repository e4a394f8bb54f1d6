// The static neighborhood: reading topology.net, fixed neighbors, the
// allowed set and UPDATE NEIGHBORHOOD.
#include "static_neighborhood/static_neighborhood.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon/changes.hpp"
#include "daemon/node.hpp"
#include "neighborhood/olsr.hpp"
#include "platform/sim_yarl.hpp"
#include "support/test_node.hpp"

namespace kelp {
namespace {

using test::ip;

class static_neighborhood_test : public test::dir_test {
 protected:
  static_neighborhood_test() : dir_test("kelp_static_") {}

  // The temporary stream is destroyed at the end of its statement, so the file is flushed and
  // closed before it is parsed. Binary mode keeps "\r\n" in a test text as it stands.
  bool read(const std::string& content) {
    std::ofstream(dir + "/topology.net", std::ios::binary) << content;
    return read_static_neighborhood(n);
  }
  // Copies the list in its stored order, so tests compare order and repeated entries too.
  std::vector<uint32_t> allowed() const { return {n.allowed_neighbors.begin(), n.allowed_neighbors.end()}; }
};

TEST_F(static_neighborhood_test, example_file_gives_allowed_set_fixed_neighbor_and_default_router) {
  // 42000 ms is second 42 on the simulated clock; with the fixed hold time of 500 s the entries
  // below must expire at 542.
  sys.now_ms() = 42000;
  read("#\ns\n10.0.0.2\ns\n10.0.0.3\nf\n10.0.0.3\ndefault\n10.0.0.3\n");
  EXPECT_EQ(allowed(), (std::vector<uint32_t>{ip("10.0.0.3"), ip("10.0.0.2")}));
  EXPECT_EQ(n.default_router, ip("10.0.0.3"));
  EXPECT_EQ(n.fixed_hold_time, (timeval{500, 0}));

  const neighbor_entry* nb = olsr_lookup_neighbor_table(n, ip("10.0.0.3"));
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->status, SYM_NEIGHBOR);
  EXPECT_EQ(nb->expiry, (timeval{542, 0}));
  EXPECT_EQ(nb->coverage, 0);
  EXPECT_TRUE(nb->links.empty());
  EXPECT_EQ(n.neighbor_table.size(), 1u);

  const mpr_selector_entry* sel = olsr_lookup_mpr_selector_table(n, ip("10.0.0.3"));
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->last_mpr_seq, 1);
  EXPECT_EQ(sel->expiry, (timeval{542, 0}));
  EXPECT_EQ(n.mssn, 1);
  // Adding a fixed neighbor moves mssn but leaves this at 0, unlike a removal, which sets it to 1.
  EXPECT_EQ(n.tc_changed, 0);
  // The change step that follows routes the fixed neighbor.
  EXPECT_TRUE(n.neighborhood_changed);
  EXPECT_TRUE(n.topology_changed);
  EXPECT_EQ(n.out.text(), "");
}

TEST_F(static_neighborhood_test, only_the_start_of_a_keyword_line_counts) {
  struct one_case {
    const char* file;
    std::vector<uint32_t> allowed;
    // Expected size of both the neighbor and the selector table, since a fixed neighbor is entered
    // in both.
    size_t fixed;
    uint32_t default_router;
  };
  const one_case cases[] = {
      {"static\n10.0.0.5\n", {ip("10.0.0.5")}, 0, 0},
      {"fixed\n10.0.0.6\n", {}, 1, 0},
      {"defaultxyz\n10.0.0.7\n", {}, 0, ip("10.0.0.7")},
      // "#" is tried first, and "default" before "s" and "f".
      {"#s 10.0.0.8\n", {}, 0, 0},
      {"default\n10.0.0.1\ndefault\n10.0.0.9\n", {}, 0, ip("10.0.0.9")},
      // The last value line needs no newline; blank lines and blanks around
      // an address (a file written on another system) do no harm.
      {"s\n10.0.0.25", {ip("10.0.0.25")}, 0, 0},
      {"\ns\r\n 10.0.0.26\t\r\n\n", {ip("10.0.0.26")}, 0, 0},
  };
  for (const auto& c : cases) {
    // The cases share one node and reading adds to it, so leftovers of the previous case would
    // spoil the counts.
    n.allowed_neighbors.clear();
    n.neighbor_table.clear();
    n.mpr_selector_table.clear();
    n.default_router = 0;
    EXPECT_TRUE(read(c.file)) << c.file << n.err.text();
    EXPECT_EQ(allowed(), c.allowed) << c.file;
    EXPECT_EQ(n.neighbor_table.size(), c.fixed) << c.file;
    EXPECT_EQ(n.mpr_selector_table.size(), c.fixed) << c.file;
    EXPECT_EQ(n.default_router, c.default_router) << c.file;
  }
}

TEST_F(static_neighborhood_test, a_long_comment_is_discarded_whole) {
  // Its 100th character would begin a keyword line if lines were cut there.
  const std::string comment = "#" + std::string(98, '-') + "s" + std::string(50, '-');
  // 1 + 98 + 1 + 50 characters, with the "s" in 100th place.
  ASSERT_EQ(comment.size(), 150u);
  // The address stands where a keyword is expected, so the file is refused. Had the comment been
  // cut, its tail "s---" would pass as a keyword and allow 10.0.0.7.
  EXPECT_TRUE(read(comment + "\n10.0.0.7\n") == false);
  // With a cut, the tail would take the real "s" line as its address and the file would be
  // refused.
  EXPECT_TRUE(read(comment + "\ns\n10.0.0.7\n")) << n.err.text();
  EXPECT_EQ(allowed(), (std::vector<uint32_t>{ip("10.0.0.7")}));
}

// A mistake refuses the whole file, says where, and changes nothing: no
// address that failed to parse (255.255.255.255 once) becomes state.
TEST_F(static_neighborhood_test, a_file_with_a_mistake_is_refused_with_its_line) {
  const struct {
    const char* file;
    const char* why;
  } cases[] = {
      {"s\n10.0.0.2\nf\n300.1.1.1\n", "line 4: '300.1.1.1' after 'f' is not a node's IPv4 address"},
      {"s\n10.0.0.2\nd\n10.0.0.8\n", "line 3: unknown keyword 'd' (expected #, s, f or default)"},
      {"default\n", "line 1: 'default' has no address line after it"},
      {"s\n10.0.0.2\ns\n", "line 3: 's' has no address line after it"},
      {"s\ns\n10.0.0.3\n", "line 2: 's' after 's' is not"},
      {"s\n10.0.0.2 junk\n", "'10.0.0.2 junk' after 's'"},
      {"s\n10.2\n", "'10.2' after 's'"},
      {"f\n255.255.255.255\n", "'255.255.255.255' after 'f'"},
      {"default\n0.0.0.0\n", "'0.0.0.0' after 'default'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh stream for each case, so that an earlier message cannot satisfy the checks below.
    n.err = stream::capturing();
    EXPECT_FALSE(read(c.file));
    const std::string err = n.err.text();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.rfind("kelpd: " + dir + "/topology.net, line ", 0), 0u) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    EXPECT_TRUE(n.allowed_neighbors.empty());
    EXPECT_EQ(n.neighbor_table.size(), 0u);
    EXPECT_EQ(n.default_router, 0u);
  }
}

TEST_F(static_neighborhood_test, a_missing_file_is_reported_and_nothing_is_allowed) {
  // read() would create the file, so the reader is called directly. A missing file counts as
  // success: the notice goes to out, and the fixed hold time is set all the same.
  EXPECT_TRUE(read_static_neighborhood(n));
  EXPECT_EQ(n.out.text(), "ERREUR fichier de topologie non existant\n");
  EXPECT_TRUE(n.allowed_neighbors.empty());
  EXPECT_EQ(n.fixed_hold_time, (timeval{500, 0}));
}

TEST_F(static_neighborhood_test, a_fixed_neighbor_stops_being_a_two_hop_neighbor) {
  auto* two_hop = new two_hop_neighbor_entry;
  two_hop->address = ip("10.0.0.3");
  olsr_insert_two_hop_neighbor_table(n, two_hop);
  auto* other = new two_hop_neighbor_entry;
  other->address = ip("10.0.0.4");
  olsr_insert_two_hop_neighbor_table(n, other);
  add_fixed_neighbor(n, "10.0.0.3");
  EXPECT_EQ(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.3")), nullptr);
  EXPECT_NE(olsr_lookup_two_hop_neighbor_table(n, ip("10.0.0.4")), nullptr);
  // This address was no two-hop neighbor; the second addition brings mssn to 2, one step for each
  // fixed neighbor.
  add_fixed_neighbor(n, "10.0.0.5");
  EXPECT_EQ(n.mssn, 2);
}

TEST_F(static_neighborhood_test, disallow_removes_every_entry_of_the_address) {
  read("s\n10.0.0.2\ns\n10.0.0.3\ns\n10.0.0.2\n");
  // Repeated addresses are kept as separate entries, which is why a removal has to go through the
  // whole list.
  ASSERT_EQ(allowed().size(), 3u);
  sockaddr_in own{}, sender{};
  sender.sin_addr.s_addr = ip("10.0.0.2");
  EXPECT_TRUE(is_allowed_neighbor(n, own, sender));
  disallow_neighbor(n, ip("10.0.0.2"));
  EXPECT_EQ(allowed(), (std::vector<uint32_t>{ip("10.0.0.3")}));
  EXPECT_FALSE(is_allowed_neighbor(n, own, sender));
  EXPECT_EQ(find_allowed_neighbor(n, ip("10.0.0.2")), nullptr);
  ASSERT_NE(find_allowed_neighbor(n, ip("10.0.0.3")), nullptr);
  EXPECT_EQ(*find_allowed_neighbor(n, ip("10.0.0.3")), ip("10.0.0.3"));
}

TEST_F(static_neighborhood_test, update_neighborhood_adds_removes_and_refuses_duplicates) {
  allow_neighbor(n, ip("10.0.0.2"));
  hello_message update;
  // Decoded lists stand in reverse wire order; they are applied in list order.
  update.hello_neighbors.push_front({NEIGHBORHOOD_REMOVE, ip("10.0.0.9")});  // not allowed: no change
  update.hello_neighbors.push_front({7, ip("10.0.0.6")});                    // unknown operation
  update.hello_neighbors.push_front({NEIGHBORHOOD_REMOVE, ip("10.0.0.2")});
  update.hello_neighbors.push_front({NEIGHBORHOOD_ADD, ip("10.0.0.2")});  // already there
  update.hello_neighbors.push_front({NEIGHBORHOOD_ADD, ip("10.0.0.5")});
  // Applied from the front, in reverse of the pushes: add .5, add .2 (already present, hence the
  // message), remove .2, skip operation 7, remove .9 without effect. That leaves .5.
  apply_neighborhood_update(n, update);
  EXPECT_EQ(n.out.text(), "Node already exist in the static neighborhood!!!\n");
  EXPECT_EQ(allowed(), (std::vector<uint32_t>{ip("10.0.0.5")}));
  EXPECT_TRUE(update.hello_neighbors.empty());
}

TEST_F(static_neighborhood_test, removing_a_neighbor_in_static_mode_takes_its_routes_out_at_once) {
  n.static_mode = 1;
  n.main_address = ip("10.0.0.1");
  // One address is allowed, fixed and default router at once, so its removal has to undo two
  // routes.
  read("s\n10.0.0.3\nf\n10.0.0.3\ndefault\n10.0.0.3\n");
  // Reading only flags the changes; this step turns them into kernel routes.
  olsr_process_changes(n);
  ASSERT_EQ(sys.routes.size(), 2u);  // the host route and the default route
  // Adding the fixed neighbor already moved mssn, so the removal is measured from here.
  const uint16_t mssn = n.mssn;
  hello_message update;
  update.hello_neighbors.push_front({NEIGHBORHOOD_REMOVE, ip("10.0.0.3")});
  apply_neighborhood_update(n, update);
  olsr_changes_after_input(n);
  EXPECT_EQ(olsr_lookup_neighbor_table(n, ip("10.0.0.3")), nullptr);
  EXPECT_EQ(olsr_lookup_mpr_selector_table(n, ip("10.0.0.3")), nullptr);
  EXPECT_EQ(n.mssn, mssn + 1);
  EXPECT_EQ(n.tc_changed, 1);
  EXPECT_TRUE(sys.routes.empty());

  // Outside static mode the allowed set filters nothing: the entries stay.
  n.static_mode = 0;
  add_fixed_neighbor(n, "10.0.0.4");
  hello_message again;
  again.hello_neighbors.push_front({NEIGHBORHOOD_REMOVE, ip("10.0.0.4")});
  apply_neighborhood_update(n, again);
  EXPECT_NE(olsr_lookup_neighbor_table(n, ip("10.0.0.4")), nullptr);
}

}  // namespace
}  // namespace kelp
