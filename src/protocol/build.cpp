// Placeholder until this part is built.
#include "core/node.hpp"
#include "protocol/build.hpp"

namespace kelp {
// h is reset first, so nothing from an earlier use survives; only the source and the sequence
// number are set afterwards.
void olsr_build_hello_packet(node& n, hello_message& h) { h = {}; h.hello_source = n.main_address; h.hello_mprseq = n.mpr_seq_nu; }
void olsr_build_tc_packet(node& n, tc_message& tc) { tc = {}; tc.tc_originator = tc.tc_lasthop = n.main_address; tc.tc_hopcount = 16; tc.tc_mssn = n.mssn; }
void olsr_build_route_response(node&, route_response_list&) {}
}  // namespace kelp
