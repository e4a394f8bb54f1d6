// Placeholder until this part is built.
#include "core/node.hpp"
#include "neighborhood/olsr.hpp"

namespace kelp {
void olsr_calculate_mpr_set(node& n) { ++n.mpr_seq_nu; }
void olsr_reset_mpr_counts(node&, uint16_t&) {}
void olsr_find_sole_reachers(node&, std::forward_list<neighbor_entry*>&) {}
void olsr_choose_mpr(node&, neighbor_entry*, uint16_t&) {}
neighbor_entry* olsr_find_best_cover(node&) { return nullptr; }
}  // namespace kelp
