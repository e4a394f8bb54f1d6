#!/usr/bin/env bash
# kelpsim on random geometric meshes of growing size, one run each, with
# the hop limit at 255 (their diameters grow past what the default reaches;
# append "-- -H 16" to keep it), as a table: virtual convergence time, control traffic, route calculations,
# and what each run cost (wall time, speed-up, peak memory). A run that
# takes longer than --wall seconds or more than --memory GB of address
# space is stopped and shown as such.
#
#   bench/kelpsim.sh                        # 100, 1000 and 5000 nodes
#   bench/kelpsim.sh --sizes "2000 3000" --seed 7
set -euo pipefail
cd "$(dirname "$0")/.."

sizes="100 1000 5000"
seed=1
wall=600
memory=8
kelpsim=build/kelpsim
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --wall) wall="$2"; shift 2 ;;
    --memory) memory="$2"; shift 2 ;;
    --kelpsim) kelpsim="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 [--sizes \"N...\"] [--seed S] [--wall SECONDS] [--memory GB] [--kelpsim PATH] [-- KELPSIM_ARGS...]" >&2
       exit 2 ;;
  esac
done
[ -x "$kelpsim" ] || { echo "$0: no $kelpsim (scripts/build.sh builds it)" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "kelpsim on $(nproc) cores of $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), one core used;" \
     "random geometric meshes, seed $seed, -H 255; limits ${wall} s wall, ${memory} GB"
for n in $sizes; do
  status=0
  timeout "$wall" prlimit --as=$((memory << 30)) "$kelpsim" "random:$n:$seed" --seed "$seed" -H 255 --json "${extra[@]}" \
    >"$out/$n.json" 2>"$out/$n.err" || status=$?
  echo "$status" >"$out/$n.status"
done

python3 - "$out" $sizes <<'PY'
import json, os, sys
out, sizes = sys.argv[1], sys.argv[2:]
cols = ["nodes", "links", "diameter", "converged s", "bytes/node/s", "dgrams/node/s",
        "route calcs/node", "wall s", "speed-up", "peak MB"]
rows = []
for n in sizes:
    status = int(open(os.path.join(out, f"{n}.status")).read())
    try:
        r = json.load(open(os.path.join(out, f"{n}.json")))
    except ValueError:
        why = "over the wall time" if status == 124 else "failed (out of memory?)" \
            if status != 0 else "no output"
        err = open(os.path.join(out, f"{n}.err")).read().strip().splitlines()
        rows.append([n, "", "", why + (f": {err[-1]}" if err and status != 124 else "")] + [""] * 6)
        continue
    conv = r["converged_s"]
    conv = f"{conv:.1f}" if conv is not None else ("beyond -H" if r["beyond_hop_limit"] else "no")
    h = r["host"]
    rows.append([r["nodes"], r["links"], r["diameter"], conv, f"{r['bytes_per_node_per_s']:.0f}",
                 f"{r['datagrams_per_node_per_s']:.1f}", f"{r['route_calculations_per_node']:.0f}",
                 f"{h['wall_s']:.1f}", f"{h['speed_up']:.2f}", f"{h['peak_rss_mb']:.0f}"])
widths = [max(len(str(c)), *(len(str(r[i])) for r in rows)) for i, c in enumerate(cols)]
print("  ".join(c.rjust(w) for c, w in zip(cols, widths)))
for r in rows:
    print("  ".join(str(v).rjust(w) for v, w in zip(r, widths)))
PY
