// Placeholder until this part is built.
#include "core/node.hpp"
#include "protocol/input.hpp"
#include "protocol/af.hpp"

namespace kelp {
void olsr_input(node&, sockaddr_in, const uint8_t*, int) {}
void olsr_input_control(node&, const sockaddr_in&, const address_family&, const uint8_t*, int) {}
void decode_hello(hello_message& h, const uint8_t*, int, const sockaddr_in&) { h.hello_neighbors.clear(); }
void decode_tc(node&, tc_message& tc, const uint8_t*, int, const sockaddr_in&) { free_tc_lists(tc); }
bool control_sender_allowed(const node&, const sockaddr_in&) { return false; }
}  // namespace kelp
