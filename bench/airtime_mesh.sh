#!/usr/bin/env bash
# Airtime of real daemons (run as root): a grid of network namespaces built
# by scripts/mesh, once with -J 0, once with the default hold window and
# once with -F. Prints the fresh convergence time, each node's own airtime
# figures from kelpctl status after a minute (the last 30 s; mean over the
# nodes), and the time to converge again after a link of the centre is cut.
#
#   sudo bench/airtime_mesh.sh               # 7x7
#   sudo bench/airtime_mesh.sh grid:15x15 32 # topology and hop limit
set -euo pipefail
cd "$(dirname "$0")/.."
topology=${1:-grid:7x7}
hops=${2:-16}
[ "$(id -u)" = 0 ] || { echo "$0: needs root (network namespaces)" >&2; exit 1; }
[ -x build/kelpd ] || { echo "$0: no build/kelpd (scripts/build.sh builds it)" >&2; exit 1; }
side=${topology#grid:}; side=${side%x*}
centre=$(( (side / 2) * side + side / 2 + 1 ))

echo "real daemons, $topology -H $hops; $(nproc) cores, shared with whatever else runs"
printf '%-8s %-10s %-14s %-15s %-12s %-11s\n' timing converged "dgrams/node/s" "wire B/node/s" "msgs/dgram" "after cut"
for mode in "-J 0" default "-F"; do
  run=$(mktemp -d /tmp/airtime-mesh-XXXXXX)
  args=(--hops "$hops" --no-stdout --wait)
  case $mode in "-J 0") args+=(--arg=-J --arg=0) ;; "-F") args+=(--arg=-F) ;; esac
  fresh=$(scripts/mesh up "$topology" --run-dir "$run" "${args[@]}" 2>&1 | sed -n 's/.*converged \([0-9.]*\) s.*/\1/p' | tail -1)
  sleep 60
  figures=$(for i in $(seq 1 $((side * side))); do scripts/mesh kelpctl "$run" "$i" status 2>/dev/null; done |
    awk -F': *' '/^sent datagrams per second/ {d+=$2; n++} /^sent bytes per second on the wire/ {w+=$2}
                 /^messages per datagram/ {m+=$2} END {if (n) printf "%.2f %.0f %.2f", d/n, w/n, m/n}')
  scripts/mesh cut "$run" "$centre" "$((centre + 1))" >/dev/null
  again=$(scripts/mesh wait "$run" 2>&1 | sed -n 's/.*converged in \([0-9.]*\) s.*/\1/p' | tail -1)
  scripts/mesh down "$run" --clean >/dev/null 2>&1 || true
  read -r d w m <<<"${figures:-- - -}"
  printf '%-8s %-10s %-14s %-15s %-12s %-11s\n' "$mode" "${fresh:-no}" "$d" "$w" "$m" "${again:-no}"
done
