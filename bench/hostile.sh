#!/usr/bin/env bash
# Figures of a node under hostile input: peak resident memory, per-datagram
# processing time and table sizes at the caps for a flood of TCs (100 000
# advertised addresses) and of forged HELLO sources (100 000), and the reply
# bytes per request byte of a forged-source ROUTE REQUEST flood against a
# node with 1000 routes. Usage: bench/hostile.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -x "$build/kelp_hostile" ]; then
  echo "hostile: no $build/kelp_hostile (scripts/build.sh builds it)" >&2
  exit 1
fi
echo "machine: $(nproc) cores, $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
for scenario in tc-flood tc-flood-one hello-flood reflect; do
  "$build/kelp_hostile" "$scenario"
done
