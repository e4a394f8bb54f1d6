#!/usr/bin/env bash
# Builds the daemon, the tools and the tests into build/ (and, with
# --sanitize, an ASan + UBSan build into build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  flags=(-DKELP_SANITIZE=ON -DKELP_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "${KELP_JOBS:-$(nproc)}"
