/*
 * Finds this node's own entry in a HELLO and empties the lists that messages carry.
 */
#include "protocol/packet.hpp"

#include "core/node.hpp"

namespace kelp {

uint8_t own_link_type(const node& n, const hello_message& hello) {
  for (const auto& e : hello.hello_neighbors)
    if (e.address == n.main_address) return e.link_type;
  // No entry names this node, or the list is empty.
  return 0;
}

void free_hello_neighbors(hello_message& hello) { hello.hello_neighbors.clear(); }

void free_tc_lists(tc_message& tc) {
  tc.tc_mprsaddr.clear();
  tc.tc_gwinfo.clear();
}

}  // namespace kelp
