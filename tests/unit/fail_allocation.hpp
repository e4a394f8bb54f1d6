// Makes the next allocations through operator new throw std::bad_alloc, for
// tests of what a table does when memory runs out. The unit tests' binary
// replaces the global operator new; unarmed, it only forwards to malloc.
#pragma once

#include <cstddef>

namespace kelp::test {

// The next count allocations fail.
void fail_next_allocations(size_t count = 1);
// How many allocations failed since the last call to fail_next_allocations.
size_t failed_allocations();

}  // namespace kelp::test
