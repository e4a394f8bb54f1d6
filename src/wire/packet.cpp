/*
 * Empties the messages' lists and leaves their scalar fields as they were.
 */
#include "wire/packet.hpp"

namespace kelp {

void free_hello_neighbors(hello_message& hello) { hello.hello_neighbors.clear(); }

void free_tc_lists(tc_message& tc) {
  tc.tc_mprsaddr.clear();
  tc.tc_gwinfo.clear();
}

}  // namespace kelp
