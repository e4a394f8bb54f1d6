#!/usr/bin/env bash
# Fuzzes the input path. Usage: scripts/fuzz.sh BUILD_DIR [SECONDS]
#
# BUILD_DIR/fuzz_input is replayed over the seeds (a standalone build) or,
# when it is a libFuzzer binary, run on a copy of them for a bounded time.
# When BUILD_DIR holds only the standalone replayer and clang++ is present, a
# libFuzzer build is configured in build-fuzz (ASan + UBSan) and run as well.
# Exits non-zero when an input crashes the target.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
seeds=fuzz/seeds

is_libfuzzer() {
  # Only a libFuzzer driver carries its option names.
  grep -aqF -e '-max_total_time' "$1"
}

run_libfuzzer() {
  local bin=$1 dir
  dir=$(cd "$(dirname "$bin")" && pwd)/fuzz-run
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$seeds"/* "$dir/corpus/"
  echo "== libFuzzer: $bin for ${seconds}s"
  "$bin" -max_total_time="$seconds" -max_len=16448 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" 2>"$dir/log" || {
    tail -n 60 "$dir/log" >&2
    echo "fuzz: crash, inputs in $dir/artifacts" >&2
    return 1
  }
  grep -E '^(Done|stat::number_of_executed_units)' "$dir/log" || true
}

bin=$build_dir/fuzz_input
if [ ! -x "$bin" ]; then
  echo "fuzz: no $bin" >&2
  exit 1
fi

if is_libfuzzer "$bin"; then
  run_libfuzzer "$bin"
  exit
fi

echo "== replaying the seeds through $bin"
"$bin" "$seeds"

if command -v clang++ >/dev/null 2>&1; then
  fuzz_build=build-fuzz
  mkdir -p "$fuzz_build"
  # The whole library carries coverage, not only the target's own file.
  if CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DKELP_FUZZ=ON -DKELP_SANITIZE=ON -DKELP_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    >"$fuzz_build/configure.log" 2>&1 &&
    cmake --build "$fuzz_build" --target fuzz_input -j "$(nproc)" >"$fuzz_build/build.log" 2>&1 &&
    is_libfuzzer "$fuzz_build/fuzz_input"; then
    run_libfuzzer "$fuzz_build/fuzz_input"
  else
    echo "fuzz: no libFuzzer build (see $fuzz_build/*.log); the seed replay stands" >&2
  fi
fi
