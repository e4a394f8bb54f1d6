// Keyed meshes on the simulated medium: a keyed grid converges as an
// unkeyed one does, with every datagram signed; and a mixed chain splits,
// keyed nodes never taking the unkeyed one as a symmetric neighbor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/keys.hpp"
#include "neighborhood/neighbor_table.hpp"
#include "support/graph.hpp"
#include "support/sim_world.hpp"
#include "support/test_node.hpp"
#include "wire/integrity.hpp"

namespace kelp::test {
namespace {

struct keyed_world {
  keyed_world() {
    path = dir.file("mesh.keys", "1 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");
    EXPECT_EQ(chmod(path.c_str(), 0600), 0);
    std::string why;
    EXPECT_TRUE(load_key_file(path, ring, why)) << why;
  }
  void key(sim_world& w, size_t i) { w.at(i).options.insert(w.at(i).options.end(), {"-k", path}); }
  scratch_dir dir{"kelp-sim-keys-"};
  std::string path;
  key_ring ring;
};

TEST(sim_integrity, KeyedGridConvergesWithEveryDatagramSigned) {
  keyed_world k;
  sim_world w(9);
  w.apply(grid(3, 3));
  for (size_t i = 0; i < w.size(); ++i) k.key(w, i);
  ASSERT_TRUE(w.start());
  ASSERT_TRUE(w.run_until_converged(60000)) << w.route_errors();
  for (size_t i = 0; i < w.size(); ++i) {
    ASSERT_FALSE(w.sys(i).sent.empty());
    for (const sim_datagram& d : w.sys(i).sent) {
      integrity_block b;
      ASSERT_EQ(integrity_verify(d.bytes.data(), d.bytes.size(), k.ring, w.address(i), b), integrity_check::ok)
          << "node " << i;
    }
    EXPECT_EQ(w.n(i).drops.integrity_missing + w.n(i).drops.integrity_bad + w.n(i).drops.integrity_replayed, 0u);
  }
}

TEST(sim_integrity, MixedChainSplitsAtTheUnkeyedNode) {
  // 0 - 1 - 2, node 1 without the key.
  keyed_world k;
  sim_world w(3);
  w.apply(chain(3));
  k.key(w, 0);
  k.key(w, 2);
  ASSERT_TRUE(w.start());
  w.run_for(20000);
  for (size_t keyed : {size_t{0}, size_t{2}}) {
    const neighbor_entry* e = olsr_lookup_neighbor_table(w.n(keyed), w.address(1));
    EXPECT_EQ(e, nullptr) << "keyed node " << keyed << " lists the unkeyed one";
    EXPECT_TRUE(w.n(keyed).routing_table.empty()) << "node " << keyed;
    EXPECT_GT(w.n(keyed).drops.integrity_missing, 0u);
  }
  // The unkeyed node hears the keyed ones, which never list it back.
  for (size_t keyed : {size_t{0}, size_t{2}}) {
    const neighbor_entry* e = olsr_lookup_neighbor_table(w.n(1), w.address(keyed));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, ASYM_NEIGHBOR);
  }
}

}  // namespace
}  // namespace kelp::test
