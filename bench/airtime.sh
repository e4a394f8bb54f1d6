#!/usr/bin/env bash
# Airtime figures from kelpsim (virtual time, exact counters): for a 7x7
# grid, a 15x15 grid with -H 32 and a 300-node random mesh, each with the
# old timing (-J 0), the default hold window and scoped floods (-F): what a
# node sends per second at steady state (datagrams, bytes on the wire with
# the 42 bytes of Ethernet, IP and UDP headers each, messages per
# datagram), fresh convergence, and convergence again after a link is cut
# at 60 s. Each case runs with several seeds; the table shows the mean and
# the range.
#
#   bench/airtime.sh                         # seeds 1 2 3
#   bench/airtime.sh --seeds "1 2 3 4 5" --jobs 3
set -euo pipefail
cd "$(dirname "$0")/.."

seeds="1 2 3"
jobs=3
kelpsim=build/kelpsim
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --kelpsim) kelpsim="$2"; shift 2 ;;
    *) echo "usage: $0 [--seeds \"S...\"] [--jobs N] [--kelpsim PATH]" >&2; exit 2 ;;
  esac
done
[ -x "$kelpsim" ] || { echo "$0: no $kelpsim (scripts/build.sh builds it)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The topologies as files of edges, each with a link whose cut leaves it
# connected.
python3 bench/topologies.py "$out"

cases=()
for t in grid7 grid15 random300; do
  echo "60 cut $(cat "$out/$t.cut")" >"$out/$t.events"
  for mode in old default scoped; do
    for s in $seeds; do cases+=("$t $mode $s"); done
  done
done

run_case() {
  local out=$1 kelpsim=$2 t=$3 mode=$4 s=$5 args=()
  case $t in grid7) args=(-H 16) ;; *) args=(-H 32) ;; esac
  case $mode in old) args+=(-J 0) ;; scoped) args+=(-F) ;; esac
  "$kelpsim" "$out/$t.edges" "${args[@]}" --seed "$s" -e "$out/$t.events" --settle 60 --json --no-host \
    >"$out/$t-$mode-$s.json" 2>/dev/null || true
}
export -f run_case
printf '%s\n' "${cases[@]}" | xargs -P "$jobs" -L 1 bash -c 'run_case "$0" "$1" $2 $3 $4' "$out" "$kelpsim"

echo "kelpsim, virtual time; seeds $seeds; $(nproc) cores, $jobs runs at a time (wall time is not a figure here)"
python3 - "$out" "$seeds" <<'PY'
import json, os, sys
out, seeds = sys.argv[1], sys.argv[2].split()
names = {"grid7": "7x7 grid", "grid15": "15x15 grid -H 32", "random300": "300 random -H 32"}
modes = {"old": "-J 0", "default": "default", "scoped": "-F"}
cols = ["topology", "timing", "dgrams/node/s", "wire B/node/s", "msgs/dgram", "converged s", "after cut s"]
rows = []
def span(v, digits):
    v = [x for x in v if x is not None]
    if not v: return "no"
    m = sum(v) / len(v)
    return f"{m:.{digits}f} ({min(v):.{digits}f}-{max(v):.{digits}f})" if len(v) > 1 else f"{m:.{digits}f}"
for t in names:
    for mode in modes:
        rs = []
        for s in seeds:
            try: rs.append(json.load(open(os.path.join(out, f"{t}-{mode}-{s}.json"))))
            except (OSError, ValueError): pass
        if not rs:
            rows.append([names[t], modes[mode], "failed", "", "", "", ""]); continue
        st = [r["steady"] for r in rs]
        rows.append([names[t], modes[mode],
                     span([x["sent_datagrams_per_node_per_s"] for x in st], 2),
                     span([x["sent_wire_bytes_per_node_per_s"] for x in st], 0),
                     span([x["messages_per_datagram"] for x in st], 2),
                     span([r["converged_s"] for r in rs], 1),
                     span([r["events"][0]["converged_again_s"] if r["events"] else None for r in rs], 1)])
widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(cols)]
print("  ".join(c.ljust(w) for c, w in zip(cols, widths)))
for r in rows: print("  ".join(v.ljust(w) for v, w in zip(r, widths)))
PY
