// Start-up, the command line, the main loop body and the stop sequence.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kelp {

struct node;

// Runs start-up with the command line (argv[0] first). Returns an exit
// status when the process must end now (usage, failures, the relaunching
// parent), or nothing when the node is running.
std::optional<int> olsr_startup(node& n, const std::vector<std::string>& args);

}  // namespace kelp
