#!/usr/bin/env bash
# The demo: builds kelpd and kelpctl, starts nine daemons in a 3x3 grid of
# network namespaces (scripts/mesh: one bridge, radio range emulated with
# nftables), waits until every node's kernel routes are the shortest paths,
# shows two routing tables through kelpctl, pings across four hops, cuts a
# link on the path and shows the reroute, and draws the mesh with its MPR
# links as PNG files. Only namespaces that the demo creates are touched, and
# they all go on every way out of this script.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (sudo scripts/demo.sh): the mesh lives in network namespaces" >&2
  exit 1
fi

scripts/setup.sh
scripts/build.sh

mesh=scripts/mesh
run="$(mktemp -d /tmp/kelpd-demo.XXXXXX)"
out="$PWD/build/demo"
mkdir -p "$out"
cleanup() {
  echo "== tearing down"
  "$mesh" down "$run" || true
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

kelpctl="$PWD/build/kelpctl"
in_node() { # node, command...
  local ns
  ns="$("$mesh" ns "$run" "$1")"
  shift
  echo "\$ ip netns exec $ns $*" | sed "s|$PWD/||"
  ip netns exec "$ns" "$@"
}

echo "== a 3x3 grid: each node hears only its left, right, upper and lower neighbor"
echo "   n1 - n2 - n3"
echo "   |    |    |"
echo "   n4 - n5 - n6"
echo "   |    |    |"
echo "   n7 - n8 - n9"
if ! up_out="$("$mesh" up grid:3x3 --run-dir "$run" --kelpd build/kelpd --wait --timeout 90 2>&1)"; then
  echo "$up_out" >&2
  exit 1
fi
echo "$up_out" | sed -n 's/^mesh: converged /   all routes converged /p'
echo

echo "== routing table of the corner n1 ($("$mesh" addr "$run" 1)) and of the centre n5 ($("$mesh" addr "$run" 5))"
in_node 1 "$kelpctl" routes
echo
in_node 5 "$kelpctl" routes
echo
in_node 5 "$kelpctl" neighbors
echo

far="$("$mesh" addr "$run" 9)"
echo "== ping from the corner n1 to the opposite corner n9 ($far): four hops, three routers"
in_node 1 ping -n -c 3 -i 0.3 "$far"
echo

"$mesh" png "$run" -o "$out/mesh.png" --title "kelpd 3x3 grid" >/dev/null

via="$(ip -n "$("$mesh" ns "$run" 1)" route get "$far" | sed -n 's/.* via \([0-9.]*\) .*/\1/p')"
next="$(python3 -c 'import sys; a = sys.argv[1].split("."); print(int(a[3]))' "$via")"
echo "== n1 reaches n9 through n$next ($via); cutting the link n1 - n$next"
"$mesh" cut "$run" 1 "$next"
"$mesh" wait "$run" --timeout 60 | sed 's/^mesh: converged in/   routes converged again in/'
echo
in_node 1 "$kelpctl" routes
echo
in_node 1 ip route get "$far"
in_node 1 ping -n -c 3 -i 0.3 "$far"
echo

"$mesh" png "$run" -o "$out/mesh-after-cut.png" --title "kelpd 3x3 grid, link n1 - n$next cut" >/dev/null
echo "== the mesh as the daemons see it (a red arrow end marks the MPR a node chose; legend below the picture):"
echo "   $out/mesh.png"
echo "   $out/mesh-after-cut.png (the cut link dotted)"
