// Placeholder until this part is built.
#include "core/node.hpp"
#include "protocol/af.hpp"

namespace kelp {
const address_family* address_family_entry(int) { return nullptr; }
uint32_t network_number(const node&, uint32_t a) { return a; }
interface* find_interface_by_address(node&, const sockaddr_in&) { return nullptr; }
interface* find_interface_by_network(node&, const sockaddr_in&) { return nullptr; }
}  // namespace kelp
