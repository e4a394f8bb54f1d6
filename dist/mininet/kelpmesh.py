#!/usr/bin/python3
"""kelpmesh: a kelpd mesh in Mininet.

Every node is a Mininet host with one interface on a single Linux bridge
(mininet.nodelib.LinuxBridge, no controller, no Open vSwitch). The bridge
runs in a network namespace of its own, where an nftables table of the
bridge family lets frames pass only between the ports of adjacent nodes,
broadcasts included: the radio range of scripts/mesh, with the same
layouts (chain:N or line:N, ring:N, grid:RxC, random:N[:SEED[:RADIUS]], or
a file of edges) and the same addresses (10.99.X.Y/16). Each host runs
kelpd -z -i <its interface> in a directory of its own under the run
directory.

Mininet's hosts are unnamed namespaces, so every host, switch and
interface name carries a run prefix (k<pid> unless --prefix is given) and
nothing is found or removed by a pattern: the script stops what it started
(its daemons by pid, then Mininet's own stop), on exit, on CTRL-C and on
SIGTERM. Never clean up with "mn -c": it removes by broad patterns,
beyond what this script started.

  sudo dist/mininet/kelpmesh.py grid:3x3            the mesh and Mininet's CLI
  sudo dist/mininet/kelpmesh.py chain:6 --check     converge, ping end to end, stop

In the CLI, besides Mininet's own commands (nodes are named <prefix>h<N>):
  cut A B / restore A B   take the radio link between nodes A and B away / back
  converge [SECONDS]      wait until every node's routes match the live topology
  routes N                node N's kelpd routes;  kelpctl N ARGS  kelpctl on node N
  mping A B               ping node B from node A (nodes by number or name)
"""

import argparse
import importlib.machinery
import importlib.util
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from mininet.cli import CLI
from mininet.log import info, setLogLevel
from mininet.net import Mininet
from mininet.nodelib import LinuxBridge
from mininet.topo import Topo

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PREFIX_RE = re.compile(r"[a-z][a-z0-9]{0,5}")  # interface names stay within 15 characters


def load_mesh():
    """scripts/mesh, for its topologies, addresses and shortest paths."""
    path = os.environ.get("KELP_MESH", os.path.join(ROOT, "scripts", "mesh"))
    loader = importlib.machinery.SourceFileLoader("kelp_mesh", path)
    loaded = importlib.util.spec_from_loader("kelp_mesh", loader)
    module = importlib.util.module_from_spec(loaded)
    loader.exec_module(module)
    return module


mesh = load_mesh()


class KelpTopo(Topo):
    """One bridge in its own namespace; host i on its port i."""

    def build(self, topology, prefix, switch_cls=LinuxBridge):
        sw = self.addSwitch(f"{prefix}s1", cls=switch_cls, inNamespace=True, dpid="1")
        for i in range(1, topology.n + 1):
            h = self.addHost(f"{prefix}h{i}", ip=f"{mesh.node_address(i)}/16")
            self.addLink(h, sw, port2=i)


class KelpMesh:
    def __init__(self, topology, prefix, run_dir, kelpd, extra_args=(), servers=None):
        self.topo = topology
        self.prefix = prefix
        self.run_dir = run_dir
        self.kelpd = kelpd
        self.kelpctl_path = os.path.join(os.path.dirname(kelpd), "kelpctl")
        self.extra_args = list(extra_args)
        self.cut = set()
        self.pids = {}  # node -> pid of its kelpd
        self.servers = servers
        self.net = None

    # -- names
    def host(self, i):
        return self.net.get(f"{self.prefix}h{i}")

    def switch(self):
        return self.net.get(f"{self.prefix}s1")

    def port(self, i):
        return f"{self.prefix}s1-eth{i}"

    def resolve(self, text):
        """A node by number (1..n), by its topology name or by its host name."""
        if text.isdigit() and 1 <= int(text) <= self.topo.n:
            return int(text)
        if text in self.topo.names:
            return self.topo.names.index(text) + 1
        m = re.fullmatch(re.escape(self.prefix) + r"h(\d+)", text)
        if m and 1 <= int(m.group(1)) <= self.topo.n:
            return int(m.group(1))
        raise ValueError(f"no node '{text}'")

    # -- build and start
    def start(self):
        taken = [d for d in os.listdir("/sys/class/net") if d.startswith(self.prefix)]
        if taken:
            raise RuntimeError(f"interfaces named {self.prefix}* exist already ({', '.join(taken)}): "
                               f"choose another --prefix")
        params = dict(topo=KelpTopo(self.topo, self.prefix), controller=None, switch=LinuxBridge,
                      cleanup=False, autoSetMacs=True, build=False)
        if self.servers:
            from mininet.examples.cluster import MininetCluster, RemoteLink
            cls = remote_linux_bridge()
            params.update(topo=KelpTopo(self.topo, self.prefix, cls), switch=cls, link=RemoteLink,
                          servers=self.servers)
            self.net = MininetCluster(**params)
        else:
            self.net = Mininet(**params)
        self.net.build()
        self.net.start()
        self._range_rules()
        for i in range(1, self.topo.n + 1):
            self._setup_host(i)
        for i in range(1, self.topo.n + 1):
            self.start_daemon(i)
        time.sleep(0.3)
        dead = [i for i in self.pids if not self.running(i)]
        if dead:
            raise RuntimeError(f"kelpd ended at once on node(s) {dead}: see {self.node_dir(dead[0])}/stderr.txt")

    def node_dir(self, i):
        return os.path.join(self.run_dir, f"node{i}")

    def _setup_host(self, i):
        h = self.host(i)
        intf = h.defaultIntf().name
        # Forwarding out of the interface a packet came in on, as a radio
        # node does: no redirects, no strict reverse-path check. The address
        # with its broadcast, which kelpd sends its HELLOs and TCs to.
        cmds = []
        for dev in ("all", "default", intf):
            cmds += [f"sysctl -q -w net.ipv4.conf.{dev}.send_redirects=0",
                     f"sysctl -q -w net.ipv4.conf.{dev}.accept_redirects=0",
                     f"sysctl -q -w net.ipv4.conf.{dev}.rp_filter=0"]
        cmds += [f"ip addr flush dev {intf}", f"ip addr add {mesh.node_address(i)}/16 brd + dev {intf}",
                 f"ip link set {intf} up"]
        out = h.cmd(" && ".join(cmds) + " && echo configured")
        if "configured" not in out:
            raise RuntimeError(f"node {i}: {out.strip()}")
        os.makedirs(self.node_dir(i), exist_ok=True)

    def _range_rules(self):
        pairs = []
        for a, b in self.topo.edges:
            pairs += [f'"{self.port(a)}" . "{self.port(b)}"', f'"{self.port(b)}" . "{self.port(a)}"']
        elements = f"elements = {{ {', '.join(pairs)} }}" if pairs else ""
        rules = f"""table bridge kelpmesh {{
  set links {{
    type ifname . ifname
    {elements}
  }}
  chain forward {{
    type filter hook forward priority 0; policy drop;
    iifname . oifname @links accept
  }}
}}
"""
        path = os.path.join(self.run_dir, "range.nft")
        with open(path, "w") as f:
            f.write(rules)
        out = self.switch().cmd(f"nft -f {path} && echo loaded")
        if "loaded" not in out:
            raise RuntimeError(f"nftables: {out.strip()}")

    def start_daemon(self, i):
        """Through the host's shell, which runs where the host does (on its
        server in cluster mode): the daemon is the shell's child."""
        h = self.host(i)
        d = shlex.quote(self.node_dir(i))
        argv = " ".join(shlex.quote(x) for x in [self.kelpd, "-z", "-i", h.defaultIntf().name] + self.extra_args)
        out = h.cmd(f"mkdir -p {d} && cd {d} && {{ KELPD_RUN_DIR={d} {argv} </dev/null >>stdout.txt "
                    f"2>>stderr.txt & }}; echo pid=$!; cd / ")
        m = re.search(r"pid=(\d+)", out)
        if not m:
            raise RuntimeError(f"node {i}: kelpd did not start: {out.strip()}")
        self.pids[i] = int(m.group(1))

    def running(self, i):
        return "alive" in self.host(i).cmd(f"kill -0 {self.pids[i]} 2>/dev/null && echo alive")

    # -- the live topology
    def set_link(self, a, b, up):
        a, b = self.resolve(str(a)), self.resolve(str(b))
        e = (min(a, b), max(a, b))
        if e not in self.topo.edges:
            raise ValueError(f"nodes {a} and {b} are not in range of each other")
        if up == (e not in self.cut):
            return False
        verb = "add" if up else "delete"
        out = self.switch().cmd(f"nft {verb} element bridge kelpmesh links "
                                f"'{{ \"{self.port(a)}\" . \"{self.port(b)}\", \"{self.port(b)}\" . \"{self.port(a)}\" }}'"
                                f" && echo done")
        if "done" not in out:
            raise RuntimeError(f"nftables: {out.strip()}")
        (self.cut.discard if up else self.cut.add)(e)
        return True

    def routes(self, i):
        out = self.host(i).cmd("ip -j route show proto 0x4b")
        try:
            return json.loads(out.strip() or "[]")
        except ValueError:
            return []

    def problems(self):
        """What keeps the mesh from being converged: every node's kelpd host
        routes are its shortest paths over the live links, the next hop a
        neighbor on one of them, the metric the hop count."""
        adj = self.topo.adjacency(self.cut)
        addr_of = {mesh.node_address(i): i for i in range(1, self.topo.n + 1)}
        dist = {s: mesh.bfs(adj, s) for s in adj}
        found = []
        for s in adj:
            got = {addr_of[r["dst"]]: r for r in self.routes(s) if r.get("dst") in addr_of}
            want = {t for t in dist[s] if t != s}
            found += [f"{s}: no route to {t}" for t in sorted(want - got.keys())]
            found += [f"{s}: route to unreachable {t}" for t in sorted(got.keys() - want)]
            for t in sorted(want & got.keys()):
                gw = addr_of.get(got[t].get("gateway", mesh.node_address(t)))
                if got[t].get("metric", 0) != dist[s][t]:
                    found.append(f"{s}: route to {t} has metric {got[t].get('metric')}, {dist[s][t]} hops")
                if gw not in adj[s] or dist[gw].get(t) != dist[s][t] - 1:
                    found.append(f"{s}: route to {t} via {got[t].get('gateway')}, not on a shortest path")
        return found

    def converge(self, timeout=120):
        """Seconds until converged; raises with the problems on timeout."""
        start = time.monotonic()
        while True:
            left = self.problems()
            if not left:
                return time.monotonic() - start
            if time.monotonic() - start > timeout:
                raise RuntimeError(f"no convergence within {timeout} s: " + "; ".join(left[:10]))
            time.sleep(0.5)

    def ping(self, a, b, attempts=5):
        h, dst = self.host(self.resolve(str(a))), mesh.node_address(self.resolve(str(b)))
        for _ in range(attempts):
            if " 0% packet loss" in h.cmd(f"ping -c 1 -W 1 {dst}"):
                return True
        return False

    # -- tear down
    def stop(self):
        """The daemons by pid (SIGTERM: they remove their routes; SIGKILL
        after 10 s), then Mininet's stop: links, the bridge, the hosts'
        shells and with them their namespaces."""
        for i, pid in self.pids.items():
            self.host(i).cmd(f"kill -TERM {pid} 2>/dev/null")
        for i, pid in self.pids.items():
            self.host(i).cmd(f"for t in $(seq 100); do kill -0 {pid} 2>/dev/null || break; sleep 0.1; done; "
                             f"kill -KILL {pid} 2>/dev/null; wait {pid} 2>/dev/null")
        self.pids.clear()
        if self.net is not None:
            self.net.stop()
            self.net = None


def remote_linux_bridge():
    """LinuxBridge on a cluster server (Mininet's cluster edition has an
    Open vSwitch class only)."""
    from mininet.examples.cluster import RemoteMixin

    class RemoteLinuxBridge(RemoteMixin, LinuxBridge):
        pass

    return RemoteLinuxBridge


class KelpCLI(CLI):
    """Mininet's CLI with the mesh's own commands."""

    def __init__(self, net, kelp, **kwargs):
        self.kelp = kelp
        CLI.__init__(self, net, **kwargs)

    def _two(self, line):
        args = line.split()
        if len(args) != 2:
            raise ValueError("give two nodes")
        return args

    def _run(self, fn):
        try:
            fn()
        except (ValueError, RuntimeError) as e:
            print(f"*** {e}")

    def do_cut(self, line):
        "cut A B: take the radio link between nodes A and B away."
        self._run(lambda: print("cut" if self.kelp.set_link(*self._two(line), up=False) else "already cut"))

    def do_restore(self, line):
        "restore A B: bring a cut radio link back."
        self._run(lambda: print("restored" if self.kelp.set_link(*self._two(line), up=True) else "not cut"))

    def do_converge(self, line):
        "converge [SECONDS]: wait until every node's routes match the live links (default 120 s)."
        self._run(lambda: print(f"converged in {self.kelp.converge(float(line or 120)):.1f} s"))

    def do_routes(self, line):
        "routes N: node N's kelpd routes."
        self._run(lambda: print(self.kelp.host(self.kelp.resolve(line.strip())).cmd("ip route show proto 0x4b"),
                                end=""))

    def do_kelpctl(self, line):
        "kelpctl N ARGS: kelpctl in node N's namespace."
        def run():
            node, _, args = line.strip().partition(" ")
            print(self.kelp.host(self.kelp.resolve(node)).cmd(f"{self.kelp.kelpctl_path} {args}"), end="")
        self._run(run)

    def do_mping(self, line):
        "mping A B: ping node B from node A."
        self._run(lambda: print("reached" if self.kelp.ping(*self._two(line)) else "no answer"))


def main(argv=None):
    ap = argparse.ArgumentParser(description="A kelpd mesh in Mininet.",
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("topology", help="chain:N, line:N, ring:N, grid:RxC, random:N[:SEED[:RADIUS]] or a file")
    ap.add_argument("--prefix", help="names of hosts, switch and interfaces (default k<pid>)")
    ap.add_argument("--kelpd", default=os.path.join(ROOT, "build", "kelpd"),
                    help="daemon binary (default %(default)s); kelpctl is taken from beside it")
    ap.add_argument("--arg", action="append", default=[], dest="extra", help="extra daemon argument")
    ap.add_argument("--run-dir", help="node directories (default: a temporary directory, removed at the end)")
    ap.add_argument("--check", action="store_true",
                    help="no CLI: wait for convergence, ping the first node from the last, stop")
    ap.add_argument("--timeout", type=float, default=120, help="longest wait for convergence")
    ap.add_argument("--servers", help="Mininet cluster mode: comma-separated servers (see README)")
    ap.add_argument("-v", "--verbose", action="store_true", help="Mininet's info messages")
    a = ap.parse_args(argv)

    if os.geteuid() != 0:
        print("kelpmesh: needs root (Mininet)", file=sys.stderr)
        return 2
    prefix = a.prefix or f"k{os.getpid() % 100000}"
    if not PREFIX_RE.fullmatch(prefix):
        print(f"kelpmesh: bad prefix '{prefix}': a lower-case letter, then up to 5 letters or digits",
              file=sys.stderr)
        return 2
    source = a.topology
    if source.startswith("line:"):
        source = "chain:" + source[len("line:"):]
    try:
        topology = mesh.parse_topology(source)
    except mesh.MeshError as e:
        print(f"kelpmesh: {e}", file=sys.stderr)
        return 2
    if not os.access(a.kelpd, os.X_OK):
        print(f"kelpmesh: no daemon at {a.kelpd} (build it, or give --kelpd)", file=sys.stderr)
        return 2
    setLogLevel("info" if a.verbose else "warning")
    temporary = a.run_dir is None
    run_dir = os.path.abspath(a.run_dir or tempfile.mkdtemp(prefix=f"kelp-mininet-{os.getpid()}-"))
    os.makedirs(run_dir, exist_ok=True)
    servers = [s.strip() for s in a.servers.split(",")] if a.servers else None
    kelp = KelpMesh(topology, prefix, run_dir, os.path.abspath(a.kelpd), a.extra, servers)

    def on_signal(sig, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    status = 0
    try:
        kelp.start()
        print(f"kelpmesh: {topology.description}, {topology.n} nodes {prefix}h1..{prefix}h{topology.n}, "
              f"run directory {run_dir}", flush=True)
        if a.check:
            print(f"kelpmesh: converged in {kelp.converge(a.timeout):.1f} s", flush=True)
            if not kelp.ping(topology.n, 1):
                print(f"kelpmesh: no ping from node {topology.n} to node 1", file=sys.stderr)
                status = 1
            else:
                print(f"kelpmesh: node {topology.n} reaches node 1", flush=True)
        else:
            info("*** type 'help' for the commands; cut, restore, converge, routes, kelpctl, mping\n")
            KelpCLI(kelp.net, kelp)
    except KeyboardInterrupt:
        status = 130
    except (RuntimeError, ValueError, OSError, subprocess.SubprocessError) as e:
        print(f"kelpmesh: {e}", file=sys.stderr)
        status = 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        kelp.stop()
        if temporary and status == 0:
            shutil.rmtree(run_dir, ignore_errors=True)
        elif temporary:
            print(f"kelpmesh: the daemons' logs stay in {run_dir}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
