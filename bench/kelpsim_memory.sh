#!/usr/bin/env bash
# Where kelpsim's memory goes, by table: runs one kelpsim under heaptrack and
# groups the heap at its peak by the table function nearest each allocation
# (topology, duplicates, kernel-route memory, routing table, kernel view,
# simulated kernel, simulator, ...), in MB and in bytes per node pair.
#
#   bench/kelpsim_memory.sh                       # random:400:1 -H 255
#   bench/kelpsim_memory.sh grid:15x15 -H 32
set -euo pipefail
cd "$(dirname "$0")/.."

# heaptrack follows the C library's allocator: a kelpsim of its own is
# built without jemalloc (build-heap/, brought up to date each time).
scripts/build.sh --heap >/dev/null || { echo "$0: could not build build-heap/kelpsim" >&2; exit 1; }
kelpsim=build-heap/kelpsim
command -v heaptrack >/dev/null || { echo "$0: needs heaptrack (scripts/setup.sh installs it)" >&2; exit 1; }
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(random:400:1 --seed 1 -H 255)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
heaptrack -o "$out/heap" "$kelpsim" "${args[@]}" --json >"$out/run.txt" 2>"$out/err.txt" || true
data=""
for f in "$out"/heap*; do data=$f; done
[ -n "$data" ] || { echo "$0: heaptrack wrote nothing:" >&2; cat "$out/err.txt" >&2; exit 1; }
heaptrack_print -f "$data" --flamegraph-cost-type peak -F "$out/peak.txt" >/dev/null

python3 - "$out/peak.txt" "$out/run.txt" "${args[0]}" <<'PY'
import collections, json, re, sys
peak, run, topology = sys.argv[1:4]
# The first rule that matches a frame, walking from the allocation outwards.
rules = [
    (r"sim_route_table|sim_yarl::add_route|sim_yarl::notify_route", "simulated kernel"),
    (r"kernel_view", "kernel view"),
    (r"update_host_routes|kernel_route|sync_route|kernel_state", "kernel-route memory"),
    (r"duplicate", "duplicates"),
    (r"olsr_insert_routing_table|olsr_calculate_routing_table|routing_table", "routing table"),
    (r"last_topology|dest_topology|link_last_and_dest|topology_table|top_last|dest_topo", "topology"),
    (r"two_hop|mpr_selector|neighbor", "neighborhood"),
    (r"traceinit|setup_ring", "trace ring"),
    (r"sim_yarl|sim_world|sim::|kelpsim|node::node", "simulator and fixed per node"),
]
groups, total = collections.Counter(), 0
for line in open(peak):
    stack, _, n = line.rstrip("\n").rpartition(" ")
    n = int(n)
    total += n
    name = "other"
    for frame in reversed([f for f in stack.split(";") if f]):
        hit = next((g for p, g in rules if re.search(p, frame)), None)
        if hit:
            name = hit
            break
    groups[name] += n
text = open(run).read()
nodes = None
try:
    r, _ = json.JSONDecoder().raw_decode(text[text.index("{"):])  # heaptrack writes around it
    nodes = r["nodes"]
except (ValueError, KeyError):
    pass
pairs = nodes * nodes if nodes else None
print(f"kelpsim {topology}: {nodes} nodes, heap at its peak {total / 1e6:.1f} MB"
      + (f" = {total / pairs:.0f} bytes per node pair" if pairs else ""))
for name, n in groups.most_common():
    per = f"{n / pairs:8.1f}" if pairs else ""
    print(f"  {name:30s} {n / 1e6:9.2f} MB {100 * n / total:5.1f}% {per}")
PY
