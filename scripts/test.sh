#!/usr/bin/env bash
# The test command: sets up, builds, and runs every test suite (unit,
# simulated mesh, network namespaces) in the normal build, then the unit and
# simulated suites and a short fuzzing run under the sanitizers, and the
# simulator's threaded runs under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
scripts/build.sh --sanitize
scripts/build.sh --thread-sanitize

jobs=${KELP_JOBS:-$(nproc)}
echo "== tests (normal build)"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
echo "== unit and simulated tests under ASan + UBSan"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|sim' --timeout 600
echo "== the simulator's nodes on several threads under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 exitcode=66" build-tsan/sim_tests \
  --gtest_filter='sim_world.NodesRunSideBySideExactlyAsOneThreadRunsThem'
echo "== the Debian package: contents, stripped binaries, a scratch root, lintian"
scripts/package.sh --check
if [ -x build-asan/fuzz_input ]; then
  echo "== fuzzing the input path (bounded)"
  scripts/fuzz.sh build-asan
fi
