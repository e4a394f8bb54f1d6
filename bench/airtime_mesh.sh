#!/usr/bin/env bash
# Airtime of real daemons (run as root): one of the airtime topologies
# (bench/topologies.py, the ones bench/airtime.sh gives kelpsim) as a mesh of
# network namespaces built by scripts/mesh, with -J 0, with the default hold
# window and with -F, each several times. Per run: fresh convergence, each
# node's own airtime from kelpctl status a minute after the start (its last
# 30 s; mean over the nodes), and convergence again after the topology's
# link is cut. Convergence is the instant the last wrong route was put
# right, from the route events of every namespace (bench/route_watch.py);
# "mesh wait" polling, printed beside it, is late by up to a round of checks.
#
#   bench/airtime_mesh.sh                            # grid7, 1 run per mode
#   bench/airtime_mesh.sh --runs 3 grid15            # grid15 and random300: -H 32
#   bench/airtime_mesh.sh --modes "default" --prefix kab- random300
#   bench/airtime_mesh.sh --kelpd /tmp/bin/kelpd     # kelpctl beside it
set -euo pipefail
cd "$(dirname "$0")/.."

runs=1
modes="old default scoped"
prefix="kam$$-"
steady=60
topology=grid7
kelpd=build/kelpd
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --modes) modes="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --steady) steady="$2"; shift 2 ;;
    --kelpd) kelpd="$2"; shift 2 ;;
    grid7|grid15|random300) topology="$1"; shift ;;
    *) echo "usage: $0 [--runs N] [--modes \"old default scoped\"] [--prefix P] [--steady S] [--kelpd PATH] [grid7|grid15|random300]" >&2
       exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "$0: needs root (network namespaces)" >&2; exit 1; }
[ -x "$kelpd" ] || { echo "$0: no $kelpd (scripts/build.sh builds it)" >&2; exit 1; }
case $topology in grid7) hops=16 ;; *) hops=32 ;; esac

work=$(mktemp -d /tmp/airtime-mesh-XXXXXX)
run="" watcher=""
teardown() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; fi
  if [ -n "$run" ]; then scripts/mesh down "$run" --clean >/dev/null 2>&1 || true; fi
  watcher="" run=""
}
trap 'teardown; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

python3 bench/topologies.py "$work"
edges="$work/$topology.edges"
read -r cut_a cut_b <"$work/$topology.cut"
n=$(awk '{print $1; print $2}' "$edges" | sort -u | wc -l)

now() { date +%s.%N; }
echo "real daemons, $topology ($n nodes) -H $hops, cut $cut_a - $cut_b; $(nproc) cores, shared with whatever else runs"
printf '%-8s %-4s %-6s %-9s %-8s %-14s %-15s %-11s %-9s %-8s\n' \
  timing run load converged "(polled)" "dgrams/node/s" "wire B/node/s" "msgs/dgram" "after cut" "(polled)"
results="$work/results"
for mode in $modes; do
  args=()
  case $mode in old) args=(--arg=-J --arg=0) ;; scoped) args=(--arg=-F) ;; default) ;;
    *) echo "$0: no mode '$mode' (old, default, scoped)" >&2; exit 2 ;; esac
  for r in $(seq 1 "$runs"); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    run="$work/run-$mode-$r"
    scripts/mesh --prefix "$prefix" up "$edges" --run-dir "$run" --kelpd "$kelpd" --hops "$hops" --no-stdout "${args[@]}" >/dev/null
    python3 bench/route_watch.py watch "$run" "$run/routes.log" 2>"$run/watch.err" &
    watcher=$!
    started=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["started_at"])' "$run/state.json")
    polled=$(scripts/mesh wait "$run" --timeout 300 2>&1 | sed -n 's/.*converged in \([0-9.]*\) s.*/\1/p' | tail -1)
    done_at=$(now)
    fresh=$(python3 bench/route_watch.py settle "$run" "$run/routes.log" "$started" "$done_at")
    polled=$(python3 -c 'import sys; a, b, c = sys.argv[1:]; print(f"{float(a) - float(b):.1f}" if c else "no")' \
      "$done_at" "$started" "$polled")
    left=$(python3 -c 'import sys, time; print(max(0.0, float(sys.argv[1]) + float(sys.argv[2]) - time.time()))' "$started" "$steady")
    sleep "$left"
    figures=$(seq 1 "$n" | xargs -P 8 -I{} scripts/mesh kelpctl "$run" {} status 2>/dev/null |
      awk -F': *' '/^sent datagrams per second/ {d+=$2; k++} /^sent bytes per second on the wire/ {w+=$2}
                   /^messages per datagram/ {m+=$2} END {if (k) printf "%.2f %.0f %.2f %d", d/k, w/k, m/k, k}')
    read -r d w m k <<<"${figures:-- - - 0}"
    # From the moment the cut is in place: the command's own start-up is
    # no part of it.
    scripts/mesh cut "$run" "$cut_a" "$cut_b" >/dev/null
    cut_at=$(now)
    again_polled=$(scripts/mesh wait "$run" --timeout 300 2>&1 | sed -n 's/.*converged in \([0-9.]*\) s.*/\1/p' | tail -1)
    again=$(python3 bench/route_watch.py settle "$run" "$run/routes.log" "$cut_at" "$(now)")
    [ "$k" = "$n" ] || echo "  (airtime from $k of $n nodes)"
    [ -s "$run/watch.err" ] && sed 's/^/  watcher: /' "$run/watch.err"
    teardown
    printf '%-8s %-4s %-6s %-9s %-8s %-14s %-15s %-11s %-9s %-8s\n' \
      "$mode" "$r" "$load" "$fresh" "$polled" "$d" "$w" "$m" "$again" "${again_polled:-no}"
    echo "$mode $fresh $d $w $m $again" >>"$results"
  done
done

echo "mean (min-max) over $runs run(s):"
python3 - "$results" <<'PY'
import sys
names = {"old": "-J 0", "default": "default", "scoped": "-F"}
rows = {}
for line in open(sys.argv[1]):
    mode, *v = line.split()
    rows.setdefault(mode, []).append(v)
def span(col, digits):
    v = []
    for x in col:
        try: v.append(float(x))
        except ValueError: pass
    if not v: return "no"
    m = sum(v) / len(v)
    return f"{m:.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f})" if len(v) > 1 else f"{m:.{digits}f}"
print(f"{'timing':8} {'converged s':18} {'dgrams/node/s':20} {'wire B/node/s':18} {'msgs/dgram':18} {'after cut s':18}")
for mode, vs in rows.items():
    cols = list(zip(*vs))
    print(f"{names[mode]:8} {span(cols[0], 2):18} {span(cols[1], 2):20} {span(cols[2], 0):18} "
          f"{span(cols[3], 2):18} {span(cols[4], 2):18}")
PY
