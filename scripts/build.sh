#!/usr/bin/env bash
# Builds the daemon, the tools and the tests into build/ (and, with
# --sanitize, an ASan + UBSan build into build-asan/; --thread-sanitize, the
# simulated suite and kelpsim under ThreadSanitizer into build-tsan/;
# --heap, kelpsim with the C library's allocator into build-heap/).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=()
targets=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DKELP_SANITIZE=ON -DKELP_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
elif [ "${1:-}" = "--thread-sanitize" ]; then
  # Only what runs nodes on several threads: the simulated suite and kelpsim.
  dir=build-tsan
  flags=(-DKELP_THREAD_SANITIZE=ON -DKELP_BENCH=OFF)
  targets=(--target sim_tests kelpsim)
elif [ "${1:-}" = "--heap" ]; then
  # kelpsim with the C library's allocator, which heaptrack follows
  # (bench/kelpsim_memory.sh): jemalloc's own operator new bypasses it. The
  # large tables stay on the heap too, where heaptrack counts them.
  dir=build-heap
  flags=(-DKELP_JEMALLOC=OFF -DKELP_BENCH=OFF -DCMAKE_CXX_FLAGS=-DKELP_HEAP_ONLY)
  targets=(--target kelpsim)
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "${KELP_JOBS:-$(nproc)}" "${targets[@]}"
