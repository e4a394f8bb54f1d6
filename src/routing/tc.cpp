// Placeholder until this part is built.
#include "core/node.hpp"
#include "routing/tc.hpp"

namespace kelp {
void olsr_process_received_tc(node&, tc_message& tc, tc_message** f) { *f = nullptr; free_tc_lists(tc); }
void olsr_process_tc_gateways(node&, const std::forward_list<gateway_entry>&) {}
attached_gw* olsr_lookup_attached_gw(node&, uint32_t, uint32_t, uint32_t) { return nullptr; }
bool olsr_is_local_gateway(const node&, uint32_t) { return false; }
void olsr_timeout_attached_gw(node&) {}
}  // namespace kelp
