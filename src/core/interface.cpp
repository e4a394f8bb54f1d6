// Placeholder until this part is built.
#include "core/node.hpp"
#include "core/interface.hpp"

namespace kelp {
void ifinit(node& n, const char* name) { n.interface_names.push_front(name); }
bool select_device(node&, int* status) { *status = -1; return false; }
}  // namespace kelp
