#!/usr/bin/env bash
# kelpsim on random geometric meshes of growing size, one run each, with
# the hop limit at 255 (their diameters grow past what the default reaches;
# append "-- -H 16" to keep it), and on grids with -H 32, as a table:
# virtual convergence time, control traffic, route calculations (in all and
# until converged), and what each run cost (wall time, CPU time, which a
# loaded machine disturbs less, speed-up, peak memory). A run that takes longer than --wall seconds or more than
# --memory GB of address space is stopped and shown as such, with its wall
# time, its peak memory and the last progress it reported.
#
#   bench/kelpsim.sh                        # 100, 1000 and 5000 nodes
#   bench/kelpsim.sh --sizes "2000 3000" --seed 7
#   bench/kelpsim.sh --sizes "1000" --grids "15x15"
#   bench/kelpsim.sh --sizes "1000 2000" --threads "1 15"   # each run once per thread count
set -euo pipefail
cd "$(dirname "$0")/.."

sizes="100 1000 5000"
grids=""
seed=1
wall=600
memory=8
kelpsim=build/kelpsim
threads=""
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift 2 ;;
    --grids) grids="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --wall) wall="$2"; shift 2 ;;
    --memory) memory="$2"; shift 2 ;;
    --kelpsim) kelpsim="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    *) echo "usage: $0 [--sizes \"N...\"] [--grids \"WxH...\"] [--seed S] [--wall SECONDS] [--memory GB] [--kelpsim PATH] [--threads \"N...\"] [-- KELPSIM_ARGS...]" >&2
       exit 2 ;;
  esac
done
[ -x "$kelpsim" ] || { echo "$0: no $kelpsim (scripts/build.sh builds it)" >&2; exit 1; }

echo "kelpsim on $(nproc) cores of $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), threads ${threads:-by default};" \
     "random geometric meshes with seed $seed and -H 255, grids with -H 32; limits ${wall} s wall, ${memory} GB;" \
     "load $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$kelpsim" "$seed" "$wall" "$memory" "$sizes" "$grids" "$threads" "${extra[@]}" <<'PY'
import json, os, resource, signal, subprocess, sys, tempfile, time

kelpsim, seed, wall, memory = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
sizes, grids, threads, extra = sys.argv[5].split(), sys.argv[6].split(), sys.argv[7].split(), sys.argv[8:]
runs = [(f"random:{n}:{seed}", ["--seed", seed, "-H", "255"]) for n in sizes]
runs += [(f"grid:{g}", ["--seed", seed, "-H", "32"]) for g in grids]
# Each run once per thread count; kelpsim's default when none is given.
runs = [(t, a + (["--threads", n] if n else [])) for t, a in runs for n in (threads or [""])]

def limit():
    resource.setrlimit(resource.RLIMIT_AS, (memory << 30, memory << 30))

cols = ["topology", "threads", "nodes", "links", "diameter", "converged s", "bytes/node/s", "dgrams/node/s",
        "calcs/node", "until converged", "wall s", "cpu s", "speed-up", "peak MB"]
rows, notes = [], []
for topology, args in runs:
    # A run stopped by a limit cannot remove its nodes' directories: they
    # go with the run's own temporary directory.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.TemporaryDirectory(prefix="kelpsim-bench-") as scratch:
        start = time.monotonic()
        p = subprocess.Popen([kelpsim, topology, *args, "--json", "--progress", *extra], stdout=out, stderr=err,
                             preexec_fn=limit, env=dict(os.environ, TMPDIR=scratch))
        timed_out = False
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - start > wall:
                p.send_signal(signal.SIGKILL)  # our own child, by its pid
                timed_out = True
                _, status, usage = os.wait4(p.pid, 0)
                break
            time.sleep(0.2)
        elapsed = time.monotonic() - start
        peak_mb = usage.ru_maxrss / 1024
        cpu = usage.ru_utime + usage.ru_stime  # steadier than wall time on a loaded machine
        out.seek(0)
        err.seek(0)
        text, lines = out.read().decode(), err.read().decode(errors="replace").strip().splitlines()
    try:
        r = json.loads(text)
    except ValueError:
        why = "over the wall time" if timed_out else "failed (out of memory?)" if status else "no output"
        progress = [l for l in lines if "nodes match" in l or "nodes running" in l]
        last = lines[-1] if lines and not timed_out else ""
        asked = args[args.index("--threads") + 1] if "--threads" in args else ""
        rows.append([topology, asked, "", "", "", why] + [""] * 4 + [f"{elapsed:.1f}", f"{cpu:.1f}", "", f"{peak_mb:.0f}"])
        if progress:
            notes.append(f"{topology}: last progress: {progress[-1].removeprefix('kelpsim: ')}")
        if last and last not in progress:
            notes.append(f"{topology}: {last}")
        continue
    conv = r["converged_s"]
    conv = f"{conv:.1f}" if conv is not None else ("beyond -H" if r["beyond_hop_limit"] else "no")
    until = r["route_calculations_per_node_until_converged"]
    h = r["host"]
    rows.append([topology, h.get("threads", ""), r["nodes"], r["links"], r["diameter"], conv, f"{r['bytes_per_node_per_s']:.0f}",
                 f"{r['datagrams_per_node_per_s']:.1f}", f"{r['route_calculations_per_node']:.0f}",
                 f"{until:.0f}" if until is not None else "", f"{h['wall_s']:.1f}", f"{cpu:.1f}", f"{h['speed_up']:.2f}",
                 f"{h['peak_rss_mb']:.0f}"])
    if r["final_check_failing"]:
        notes.append(f"{topology}: final check: {r['final_check_failing']} nodes differ from the breadth-first truth")
widths = [max(len(str(c)), *(len(str(r[i])) for r in rows)) for i, c in enumerate(cols)]
print("  ".join(c.rjust(w) for c, w in zip(cols, widths)))
for r in rows:
    print("  ".join(str(v).rjust(w) for v, w in zip(r, widths)))
for n in notes:
    print(n)
PY
