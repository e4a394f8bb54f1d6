#!/usr/bin/env bash
# The largest gap between two of a daemon's own HELLOs while forged sources
# on its link flood it with HELLOs at a given rate and the daemon runs with
# -d, where every HELLO prints the tables (which the neighbor cap bounds). Two network namespaces of this run
# (km<pid>-a, km<pid>-b) joined by a veth pair, removed on exit. Needs root
# and python3. Usage: bench/hello_gap.sh [BUILD_DIR] [RATE_PER_S] [SECONDS] [SOURCES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rate=${2:-20000}
seconds=${3:-20}
sources=${4:-5000}
case $build in
  /*) kelpd=$build/kelpd ;;
  *) kelpd=$(pwd)/$build/kelpd ;;
esac
[ -x "$kelpd" ] || { echo "hello_gap: no $kelpd" >&2; exit 1; }
a=km$$-a
b=km$$-b
work=$(mktemp -d /tmp/kelp-gap-XXXXXX)
cleanup() {
  for ns in "$a" "$b"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip netns add "$a"
ip netns add "$b"
ip -n "$a" link add gap0 type veth peer name gap1 netns "$b"
ip -n "$a" addr add 10.84.0.1/16 broadcast 10.84.255.255 dev gap0
ip -n "$b" addr add 10.84.0.2/16 broadcast 10.84.255.255 dev gap1
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set gap0 up
ip -n "$b" link set gap1 up

# -d output goes to a file: a null device would skip the formatting whose
# cost is the point.
ip netns exec "$a" sh -c "cd '$work' && exec '$kelpd' -z -d -i gap0 > '$work/stdout.txt' 2>&1" &
sleep 1

ip netns exec "$b" python3 - "$rate" "$seconds" "$sources" <<'PY'
import socket, struct, sys, time
rate, seconds, sources = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
node = socket.inet_aton("10.84.0.1")
# A HELLO listing the node as symmetric: one link block of one address.
hello = bytes([1, 0]) + struct.pack(">H", 16) + struct.pack(">HH", 1, 0) + bytes([2, 0]) + struct.pack(">H", 8) + node
datagram = struct.pack(">H", 4 + len(hello)) + bytes(2) + hello
# Sources 10.84.1.0 onwards on the node's /16, written into the IP header
# of a raw socket; the UDP checksum is left out (0), which IPv4 allows.
def forged(i):
    src = socket.inet_aton("10.84.%d.%d" % (1 + i // 250, 1 + i % 250))
    udp = struct.pack(">HHHH", 698, 698, 8 + len(datagram), 0) + datagram
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, src, node)
    return ip + udp
packets = [forged(i) for i in range(sources)]
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
raw.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
raw.setblocking(False)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 698))
s.setblocking(False)
hellos = []
sent = 0
start = time.monotonic()
while True:
    now = time.monotonic()
    if now - start >= seconds:
        break
    due = int((now - start) * rate)
    while sent < due:
        try:
            raw.sendto(packets[sent % sources], ("10.84.0.1", 0))
        except BlockingIOError:
            break
        sent += 1
    while True:
        try:
            data, src = s.recvfrom(2048)
        except BlockingIOError:
            break
        if src[0] == "10.84.0.1" and len(data) > 4 and data[4] == 1:
            hellos.append(time.monotonic())
# A tick's HELLO to thousands of neighbors spans several datagrams sent
# together: the gaps that count are those between ticks.
ticks = [t for i, t in enumerate(hellos) if i == 0 or t - hellos[i - 1] > 0.5]
gaps = [b - a for a, b in zip(ticks, ticks[1:])]
print("hello-gap: %d HELLOs/s from %d forged sources for %.0f s (sent %d) with -d" % (rate, sources, seconds, sent))
if gaps:
    print("  node HELLO datagrams heard %d in %d ticks, largest gap between ticks %.3f s, mean %.3f s" %
          (len(hellos), len(ticks), max(gaps), sum(gaps) / len(gaps)))
else:
    print("  node HELLOs heard %d: no gap to measure" % len(hellos))
PY
echo "  daemon -d output: $(wc -c < "$work/stdout.txt") bytes"
