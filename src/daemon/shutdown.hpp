// The stop sequence.
#pragma once

namespace kelp {

struct node;

// Removes the node's kernel routes, closes the layer and says goodbye;
// returns the exit status (the signal number).
int olsr_shutdown(node& n, int signal_number);

}  // namespace kelp
