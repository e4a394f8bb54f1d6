// Entry point: the process-level work (signals, exit) around the node.
#include "core/startup.hpp"

int main() { return 0; }
