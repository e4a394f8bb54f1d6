// Placeholder until this part is built.
#include "core/node.hpp"
#include "routing/duplicate_table.hpp"

namespace kelp {
duplicate_entry* olsr_check_duplicate_table(node&, const tc_message&) { return nullptr; }
void olsr_insert_duplicate_table(node&, const tc_message&) {}
void olsr_timeout_duplicate_table(node&) {}
}  // namespace kelp
