// A small, fast generator for timing jitter. Not for anything that must be
// unpredictable to an attacker: it spreads transmissions in time, nothing more.
#pragma once

#include <cstdint>

namespace kelp {

// splitmix64: one step from state, which it advances.
inline uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace kelp
