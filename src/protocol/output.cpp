// Placeholder until this part is built.
#include "core/node.hpp"
#include "protocol/output.hpp"

namespace kelp {
void hello_build(node&, const sockaddr_in&, hello_message* h, tc_message*, int, interface*) { if (h) free_hello_neighbors(*h); }
// The same record comes round once per interface, so from the second call on its lists are already
// empty.
void tc_build(node&, const sockaddr_in&, hello_message*, tc_message* tc, int, interface*) { if (tc) free_tc_lists(*tc); }
void flush_packet(node& n, const sockaddr_in&, hello_message*, tc_message*, int, interface*) { n.pending_length = 0; }
void route_response_build(node&, const sockaddr_in&, route_response_list& l, int, interface*) { l.clear(); }
// Hands h and tc on unchanged, nulls included, so an op must check them before use; without
// interfaces op never runs.
void for_each_interface(node& n, interface_op op, hello_message* h, tc_message* tc) { for (auto& i : n.interface_list) op(n, i->broadcast, h, tc, MSG_DONTROUTE_FLAG, i.get()); }
// A HELLO_REQUEST brings only h, a ROUTE_REQUEST only r, hence both null checks.
void send_reply(node&, const sockaddr_in&, hello_message* h, route_response_list* r, int) { if (h) free_hello_neighbors(*h); if (r) r->clear(); }
void send_packet(node& n, int, int, const sockaddr_in&, int) { n.pending_length = 0; }
}  // namespace kelp
