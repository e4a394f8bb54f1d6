#!/usr/bin/env python3
"""mesh_cost: what real daemons cost at steady state, in network namespaces.

Builds a grid of namespaces with scripts/mesh, runs kelpd on every node
(standard output into a file, as a service manager would keep it), waits
for routes, lets the mesh settle, then measures:
  - CPU per node per minute: on-CPU time over the window from each
    thread's /proc schedstat (nanoseconds), all daemons; the user and system
    split from the clock ticks of /proc stat (10 ms each, so a daemon that
    runs a few ms a second gets a few ticks a window: the split is coarse,
    the total is not);
  - resident memory per daemon;
  - UDP datagrams sent and received per node per second over the window
    (each namespace's own UDP and UDP6 counters: the daemon is their only
    user);
  - on the middle node, strace -c -f for a few seconds: write calls per
    received datagram.
With --babeld, the same namespaces then run Debian's babeld in place of
kelpd and the same window is measured for it.

  sudo bench/mesh_cost.py                      # 12x12 grid, kelpd only
  sudo bench/mesh_cost.py --babeld --grid 12x12 --window 60
  sudo bench/mesh_cost.py --arg=-J --arg=500   # another hold window
  sudo bench/mesh_cost.py --compare build-old/kelpd   # both at once, side by side
  sudo bench/mesh_cost.py --medium radio --babeld     # sends cost per neighbor
With --compare, the daemons are restarted on the same namespaces with the
two binaries side by side (the colours of a checkerboard, then swapped), so
that the load of a shared machine falls on both alike.
The default medium is the mesh's own: one bridge floods every broadcast to
all ports and an nftables set drops what is out of range, all in the
sender's softirq, so a send costs the sender in proportion to the size of
the mesh. --medium radio sends each port's frames straight to its
neighbors' ports with tc (mirred) instead, as a radio reaches only the
nodes in range; links are then fixed (no cuts).
Everything it creates carries its own prefix and is removed at the end.
"""
import argparse
import importlib.machinery
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
mesh = importlib.machinery.SourceFileLoader("mesh", os.path.join(ROOT, "scripts", "mesh")).load_module()


def ticks(pid):
    """(user, system) clock ticks of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]), int(fields[12])


def on_cpu(pid):
    """(nanoseconds run, times run) of a process, all its threads: the first
    and third fields of schedstat. Each time run is a wake-up, or a slice
    the scheduler cut."""
    total = runs = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return 0
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                fields = f.read().split()
                total += int(fields[0])
                runs += int(fields[2])
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            pass
    return total, runs


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def udp_counters(namespaces):
    """{namespace: (InDatagrams, OutDatagrams)} from each namespace's /proc/net/snmp."""
    out = {}
    for ns in namespaces:
        p = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"], capture_output=True, text=True)
        rows = [line.split() for line in p.stdout.splitlines() if line.startswith("Udp:")]
        if len(rows) >= 2:
            v = dict(zip(rows[0][1:], rows[1][1:]))
            out[ns] = (int(v.get("InDatagrams", 0)), int(v.get("OutDatagrams", 0)))
        # babeld speaks IPv6.
        p = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp6"], capture_output=True, text=True)
        v6 = dict(line.split()[:2] for line in p.stdout.splitlines() if line.startswith("Udp6"))
        i, o = out.get(ns, (0, 0))
        out[ns] = (i + int(v6.get("Udp6InDatagrams", 0)), o + int(v6.get("Udp6OutDatagrams", 0)))
    return out


def cpu_window(pids, seconds, namespaces=()):
    """Over a window of `seconds`: per process, (on-CPU ms, user tick ms,
    system tick ms) per minute and times run per second; per namespace, datagrams (received, sent)
    per second."""
    hz = os.sysconf("SC_CLK_TCK")
    u0 = udp_counters(namespaces)
    t0 = {p: ticks(p) for p in pids}
    n0 = {p: on_cpu(p) for p in pids}
    w0 = time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - w0
    n1 = {p: on_cpu(p) for p in pids}
    t1 = {p: ticks(p) for p in pids}
    u1 = udp_counters(namespaces)
    scale = 1000.0 / hz * 60.0 / dt
    cpu = {p: ((n1[p][0] - n0[p][0]) / 1e6 * 60.0 / dt, (t1[p][0] - t0[p][0]) * scale,
               (t1[p][1] - t0[p][1]) * scale, (n1[p][1] - n0[p][1]) / dt) for p in pids}
    rates = {ns: ((u1[ns][0] - u0[ns][0]) / dt, (u1[ns][1] - u0[ns][1]) / dt) for ns in u1 if ns in u0}
    return cpu, rates


def split_text(cpu):
    """The user/system split of the clock ticks, as a share and in ms."""
    user = statistics.mean(c[1] for c in cpu)
    system = statistics.mean(c[2] for c in cpu)
    share = user / (user + system) * 100 if user + system else float("nan")
    runs = statistics.mean(c[3] for c in cpu)
    return f"ticks: user {user:.1f}, system {system:.1f} ms, {share:.0f}% user; {runs:.1f} runs per second"


def radio_medium(m):
    """Frames a node sends go to the ports of its neighbors only, by tc
    mirred on its bridge port, and never reach the bridge's flood."""
    neighbors = {i: [] for i in m.nodes()}
    for a, b in m.topo.edges:
        neighbors[a].append(b)
        neighbors[b].append(a)
    lines = []
    for i in m.nodes():
        if not neighbors[i]:
            continue
        # Copies to all but the last; the frame itself goes to the last (no
        # drop action needed, which not every kernel has).
        actions = [f"action mirred egress mirror dev p{j}" for j in neighbors[i][:-1]]
        actions.append(f"action mirred egress redirect dev p{neighbors[i][-1]}")
        lines.append(f"qdisc add dev p{i} clsact")
        lines.append(f"filter add dev p{i} ingress pref 1 protocol all u32 match u32 0 0 {' '.join(actions)}")
    mesh.run(["tc", "-n", m.hub, "-batch", "-"], input="\n".join(lines) + "\n")


def restart_mixed(m, binaries, settle):
    """Every daemon stopped and started again, node i with binaries(i);
    routes awaited."""
    for i in m.running():
        m.stop(i)
    for i in m.nodes():
        m.state["kelpd"] = os.path.abspath(binaries(i))
        m.start(i, save=False)
    m.save()
    t = time.monotonic()
    m.wait(timeout=300)
    print(f"restarted: converged {time.monotonic() - t:.1f} s after the start; settling {settle:.0f} s")
    time.sleep(settle)


def compare_mixed(m, first, other, cols, window, settle):
    """Both binaries at once, on the two colours of a checkerboard, then with
    the colours swapped: the machine's load falls on both alike. Returns
    {binary: [(ms per node per minute, datagrams handled per node per second)]}."""
    out = {first: [], other: []}
    for swap in (False, True):
        def binary(i):
            r, c = divmod(i - 1, cols)
            return other if ((r + c) % 2 == 1) != swap else first
        restart_mixed(m, binary, settle)
        nodes = list(m.running())
        pids = {i: m.state["pids"][str(i)] for i in nodes}
        cpu, rates = cpu_window(list(pids.values()), window, [m.ns(i) for i in nodes])
        for b in (first, other):
            group = [i for i in nodes if binary(i) == b]
            ms = statistics.mean(cpu[pids[i]][0] for i in group)
            handled = statistics.mean(sum(rates[m.ns(i)]) for i in group if m.ns(i) in rates)
            sent = statistics.mean(rates[m.ns(i)][1] for i in group if m.ns(i) in rates)
            print(f"  {b} on {len(group)} nodes{' (colours swapped)' if swap else ''}: {ms:.1f} ms per node "
                  f"per minute ({split_text([cpu[pids[i]] for i in group])}), {handled:.1f} datagrams "
                  f"received + sent per node per second ({sent:.2f} sent), {ms / 60 / handled * 1000:.0f} us per datagram")
            out[b].append((ms, handled))
    return out


def measure_kelpd(m, name, window):
    pids = [m.state["pids"][str(i)] for i in m.running()]
    cpu, rates = cpu_window(pids, window, [m.ns(i) for i in m.running()])
    return summary(name, cpu, {p: rss_kb(p) for p in pids}, rates)


def summary(name, cpu, rss, rates):
    v = [c[0] for c in cpu.values()]
    r = list(rss.values())
    print(f"{name}: CPU per node per minute {statistics.mean(v):.1f} ms mean on-CPU "
          f"({split_text(cpu.values())}), "
          f"{max(v):.1f} ms max, {min(v):.1f} ms min over {len(v)} daemons; "
          f"resident {statistics.mean(r) / 1024:.1f} MB mean, {max(r) / 1024:.1f} MB max")
    if rates:
        print(f"{name}: datagrams per node per second: received {statistics.mean(i for i, _ in rates.values()):.1f}, "
              f"sent {statistics.mean(o for _, o in rates.values()):.2f} (mean over {len(rates)} nodes)")
    return statistics.mean(v)


def strace_counts(pid, seconds):
    out = tempfile.mktemp(prefix="kelp-strace-")
    p = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=30)
    counts = {}
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m:
                counts[m.group(2)] = int(m.group(1))
    os.unlink(out)
    return counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--grid", default="12x12")
    ap.add_argument("--hops", type=int, default=32)
    ap.add_argument("--settle", type=float, default=20.0)
    ap.add_argument("--window", type=float, default=60.0)
    ap.add_argument("--strace", type=float, default=12.0)
    ap.add_argument("--babeld", action="store_true")
    ap.add_argument("--perf", metavar="FILE",
                    help="after the window, perf record -g (cpu-clock) of every kelpd for --strace seconds into FILE")
    ap.add_argument("--kelpd", default=os.path.join(ROOT, "build", "kelpd"))
    ap.add_argument("--compare", metavar="KELPD",
                    help="another kelpd binary, run beside the first on the same mesh and measured in the same windows")
    ap.add_argument("--medium", choices=("bridge", "radio"), default="bridge",
                    help="bridge: the mesh's flood and range filter; radio: each send to its neighbors only")
    ap.add_argument("--arg", action="append", default=[], metavar="EXTRA",
                    help="extra kelpd argument, repeatable (e.g. --arg=-J --arg=500)")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("mesh_cost: needs root (network namespaces)")
    print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at start (shared machine)")
    m = mesh.Mesh.create(f"grid:{a.grid}", kelpd=a.kelpd, hops=a.hops, extra_args=a.arg, log=lambda *x: None)
    if a.medium == "radio":
        try:
            radio_medium(m)
        except BaseException:
            m.down(quiet=True)
            raise
    print(f"medium: {a.medium}")
    if a.arg:
        print(f"kelpd arguments added: {' '.join(a.arg)}")
    babel = {}
    babel_dir = tempfile.mkdtemp(prefix="kelp-babeld-")
    try:
        t = time.monotonic()
        m.wait(timeout=300)
        print(f"kelpd grid {a.grid}: converged {time.monotonic() - t:.1f} s after the start; "
              f"settling {a.settle:.0f} s")
        time.sleep(a.settle)
        kelpd_mean = measure_kelpd(m, f"kelpd ({a.window:.0f} s window)", a.window)
        nodes = m.nodes()
        rows, cols = (int(x) for x in a.grid.split("x"))
        middle = nodes[(rows // 2) * cols + cols // 2]
        before = udp_counters([m.ns(middle)]).get(m.ns(middle), (0, 0))
        c = strace_counts(m.state["pids"][str(middle)], a.strace)
        after = udp_counters([m.ns(middle)]).get(m.ns(middle), (0, 0))
        # Datagrams, not calls: one recvmmsg reads several.
        received = after[0] - before[0]
        writes = c.get("write", 0) + c.get("writev", 0)
        waits = c.get("poll", 0) + c.get("epoll_wait", 0)
        reads = c.get("recvmsg", 0) + c.get("recvmmsg", 0) + c.get("recvfrom", 0)
        print(f"kelpd node {middle}, strace -c -f for {a.strace:.0f} s: {received} datagrams received, "
              f"write {writes}, receive calls {reads}, sendto {c.get('sendto', 0)}, waits {waits}, "
              f"all calls {sum(v for k, v in c.items() if k != 'total')}: "
              f"{writes / received if received else float('nan'):.3f} write per received datagram")
        if a.perf:
            pids = ",".join(str(m.state["pids"][str(i)]) for i in m.running())
            subprocess.run(["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", "2000", "-o", a.perf,
                            "-p", pids, "--", "sleep", str(a.strace)], stdout=subprocess.DEVNULL)
            print(f"perf record of every kelpd for {a.strace:.0f} s in {a.perf}")
        if a.compare:
            print(f"side by side, {a.kelpd} against {a.compare}:")
            res = compare_mixed(m, a.kelpd, a.compare, cols, a.window, a.settle)
            f = statistics.mean(ms for ms, _ in res[a.kelpd])
            o = statistics.mean(ms for ms, _ in res[a.compare])
            print(f"side by side: {a.kelpd} {f:.1f}, {a.compare} {o:.1f} ms per node per minute: "
                  f"{(f - o) / o * 100:+.0f}% for the first")
            # babeld's comparison below runs with every node on the first binary.
            m.state["kelpd"] = os.path.abspath(a.kelpd)
        if a.babeld:
            for i in m.running():
                m.stop(i)
            for i in nodes:
                d = os.path.join(babel_dir, str(i))
                os.makedirs(d)
                p = subprocess.Popen(["ip", "netns", "exec", m.ns(i), "babeld", "-I", os.path.join(d, "pid"),
                                      "-S", os.path.join(d, "state"), "-d", "0", mesh.DEV],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "err"), "w"),
                                     start_new_session=True)
                babel[i] = p
            time.sleep(a.settle + 30)
            bp = [p.pid for p in babel.values() if p.poll() is None]
            cpu, rates = cpu_window(bp, a.window, [m.ns(i) for i, p in babel.items() if p.poll() is None])
            babel_mean = summary(f"babeld ({a.window:.0f} s window, same namespaces)", cpu,
                                 {p: rss_kb(p) for p in bp}, rates)
            if babel_mean > 0:
                print(f"kelpd / babeld CPU per node per minute: {kelpd_mean / babel_mean:.1f}x")
    finally:
        for p in babel.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in babel.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(babel_dir, ignore_errors=True)
        m.down(quiet=True)
    print(f"load {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
