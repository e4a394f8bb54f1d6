#!/usr/bin/env bash
# The demo: builds kelpd, starts it in the foreground (-d) inside a throwaway
# network namespace on one end of a veth pair, lets it run for about five
# seconds, stops it with SIGINT and shows its exit status, its output and its
# log. Nothing outside the namespace is touched; the namespace goes on every
# way out of this script.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (sudo scripts/demo.sh): kelpd needs a network namespace" >&2
  exit 1
fi

scripts/setup.sh
scripts/build.sh

ns="kdemo$$"
work="$(mktemp -d /tmp/kelpd-demo.XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== namespace $ns with veth pair demo0 <-> demo1 (10.99.0.1/24, 10.99.0.2/24)"
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add demo0 type veth peer name demo1
ip -n "$ns" addr add 10.99.0.1/24 broadcast 10.99.0.255 dev demo0
ip -n "$ns" addr add 10.99.0.2/24 broadcast 10.99.0.255 dev demo1
ip -n "$ns" link set demo0 up
ip -n "$ns" link set demo1 up

echo "== build/kelpd -d -i demo0 (working directory $work)"
kelpd="$PWD/build/kelpd"
(cd "$work" && exec ip netns exec "$ns" "$kelpd" -d -i demo0 >"$work/stdout.txt" 2>"$work/stderr.txt") &
pid=$!
sleep 5

echo "== UDP sockets in the namespace"
ip netns exec "$ns" ss -uln
echo "== kernel routes in the namespace"
ip -n "$ns" route show

echo "== SIGINT"
kill -INT "$pid"
status=0
wait "$pid" || status=$?
pid=""
echo "exit status: $status (2 is the stop by SIGINT)"

echo "== standard output (last 40 lines)"
tail -n 40 "$work/stdout.txt"
echo "== standard error"
cat "$work/stderr.txt"
echo "== kelpd_log.txt"
cat "$work/kelpd_log.txt"
echo "== files written: $(cd "$work" && ls | tr "\n" " ")"
