// Placeholder until this part is built.
#include "core/node.hpp"
#include "core/startup.hpp"

namespace kelp {
std::optional<int> olsr_startup(node&, const std::vector<std::string>&) { return 1; }
void main_loop_once(node&) {}
void read_gateway_file(node&, std::FILE*) {}
}  // namespace kelp
