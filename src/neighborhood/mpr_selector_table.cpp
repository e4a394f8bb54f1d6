// Placeholder until this part is built.
#include "core/node.hpp"
#include "neighborhood/mpr_selector_table.hpp"

namespace kelp {
mpr_selector_entry* olsr_insert_mpr_selector_table(node& n, mpr_selector_entry* e) { return n.mpr_selector_table.insert(e); }
mpr_selector_entry* olsr_lookup_mpr_selector_table(const node& n, uint32_t a) { return n.mpr_selector_table.lookup(a); }
void olsr_update_mpr_selector_table(node&, const hello_message&) {}
void olsr_timeout_mpr_selector_table(node&) {}
void olsr_delete_mpr_selector_entry(node& n, mpr_selector_entry* e) { n.mpr_selector_table.erase(e); }
void olsr_free_mpr_selector_table(node& n) { n.mpr_selector_table.clear(); }
void olsr_print_mpr_selector_table(node&) {}
}  // namespace kelp
