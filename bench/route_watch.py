#!/usr/bin/env python3
"""Convergence of a scripts/mesh mesh to the millisecond (run as root).

Polling the kernel tables every half second, as "mesh wait" does, blurs a
convergence time by up to a second at 300 nodes, where one round of checks
takes longer than the interval. This listens to the route events of every
node's namespace instead and finds the instant the last wrong route was put
right.

  route_watch.py watch RUN_DIR LOG     # until killed: every kelpd route
                                       # event, one line each, into LOG
  route_watch.py settle RUN_DIR LOG SINCE UNTIL
      # seconds from SINCE (a time.time() value) to the last instant before
      # UNTIL at which every node's routes became those of the mesh's
      # current topology (its cut links included); "no" when not at UNTIL

A line of LOG is "TIME NODE add|rep|del DST GATEWAY METRIC"; GATEWAY is "-" for
a route to a neighbor; "TIME 0 sync - - 0" says that everything until TIME
has been read, and settle waits for one past UNTIL. A time is when the
watcher read the event: on a machine loaded far beyond its cores it can lag. When the event queue of a namespace overflows, the
watcher reads that node's table again, so nothing is lost."""
import ctypes
import os
import select
import socket
import struct
import sys
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))


def load_mesh():
    path = os.path.join(HERE, "..", "scripts", "mesh")
    # scripts/mesh has no .py suffix, so it is run as a module by hand.
    mod = types.ModuleType("mesh_script")
    mod.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), mod.__dict__)
    return mod


RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE = 24, 25, 26
NLMSG_ERROR, NLMSG_DONE = 2, 3
NLM_F_REQUEST, NLM_F_DUMP, NLM_F_REPLACE = 0x1, 0x300, 0x100
RTMGRP_IPV4_ROUTE = 0x40
RTA_DST, RTA_GATEWAY, RTA_PRIORITY = 1, 5, 6
SO_RCVBUFFORCE = 33
CLONE_NEWNET = 0x40000000
KELPD_PROTO = 0x4B


_libc = ctypes.CDLL(None, use_errno=True)


def setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


def open_socket(ns):
    """A route-event socket inside namespace `ns`; the process itself stays
    in its own namespace."""
    own = os.open("/proc/self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        setns(target)
        s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW | socket.SOCK_NONBLOCK, socket.NETLINK_ROUTE)
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)
        s.bind((0, RTMGRP_IPV4_ROUTE))
    finally:
        setns(own)
        os.close(own)
        os.close(target)
    return s


def request_dump(s):
    rtmsg = struct.pack("BBBBBBBBI", socket.AF_INET, 0, 0, 0, 0, 0, 0, 0, 0)
    s.send(struct.pack("=IHHII", 16 + len(rtmsg), RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, 1, 0) + rtmsg)


def parse(data):
    """(kind, dst, gateway, metric) of every kelpd host route in a batch;
    kind is 'add', 'rep' (taking the place of the route of the same metric)
    or 'del'."""
    out, at = [], 0
    while at + 16 <= len(data):
        length, kind, flags = struct.unpack_from("=IHH", data, at)
        if length < 16:
            break
        if kind in (RTM_NEWROUTE, RTM_DELROUTE) and length >= 28:
            family, dst_len, _, _, _, proto = struct.unpack_from("BBBBBB", data, at + 16)
            if family == socket.AF_INET and dst_len == 32 and proto == KELPD_PROTO:
                dst, gw, metric = None, "-", 0
                a = at + 28
                while a + 4 <= at + length:
                    alen, atype = struct.unpack_from("=HH", data, a)
                    if alen < 4:
                        break
                    body = data[a + 4:a + alen]
                    if atype == RTA_DST and len(body) == 4:
                        dst = socket.inet_ntoa(body)
                    elif atype == RTA_GATEWAY and len(body) == 4:
                        gw = socket.inet_ntoa(body)
                    elif atype == RTA_PRIORITY and len(body) == 4:
                        metric = struct.unpack("=I", body)[0]
                    a += (alen + 3) & ~3
                if dst:
                    if kind == RTM_DELROUTE:
                        out.append(("del", dst, gw, metric))
                    else:
                        out.append(("rep" if flags & NLM_F_REPLACE else "add", dst, gw, metric))
        at += (length + 3) & ~3
    return out


def watch(run_dir, log_path):
    mesh = load_mesh()
    m = mesh.Mesh.load(os.path.abspath(run_dir))
    socks = {}
    for i in m.nodes():
        socks[open_socket(m.ns(i))] = i
    log = open(log_path, "w")
    # What each node has now: a dump, read like events (replayed as adds).
    # A node whose table was read again first forgets what it had.
    for s in socks:
        request_dump(s)
    # A light process that must keep up while hundreds of daemons converge
    # on a loaded machine: a line's time is when it was read.
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -10)
    except OSError:
        pass
    while True:
        ready, _, _ = select.select(list(socks), [], [], 0.2)
        now = time.time()
        if not ready:
            # Every queue is empty: the log holds everything until now.
            log.write(f"{now:.6f} 0 sync - - 0\n")
            log.flush()
            continue
        for s in ready:
            i = socks[s]
            while True:
                try:
                    data = s.recv(1 << 20)
                except BlockingIOError:
                    break
                except OSError:  # ENOBUFS: events lost; read the table again
                    log.write(f"{now:.6f} {i} reset - - 0\n")
                    request_dump(s)
                    continue
                for kind, dst, gw, metric in parse(data):
                    log.write(f"{now:.6f} {i} {kind} {dst} {gw} {metric}\n")
        log.flush()


def caught_up(log_path, until, timeout=120):
    """Waits until the watcher has read every event up to `until`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 65536))
            for line in reversed(f.read().decode(errors="replace").splitlines()):
                parts = line.split()
                if len(parts) == 6 and parts[2] == "sync":
                    if float(parts[0]) >= until:
                        return True
                    break
        time.sleep(0.2)
    return False


def settle(run_dir, log_path, since, until):
    if not caught_up(log_path, until):
        return "no"
    mesh = load_mesh()
    m = mesh.Mesh.load(os.path.abspath(run_dir))
    adj = m.expected()
    alive = set(m.running())
    addr_of = {m.addr(i): i for i in m.nodes()}
    dist = {s: mesh.bfs(adj, s) for s in m.nodes()}

    def right(s, dst, entry):
        """Whether node s's routes to dst, a set of (metric, gateway), are the
        mesh's: one route, of a shortest path."""
        t = addr_of.get(dst)
        want = t is not None and t != s and s in alive and t in dist[s]
        if not entry:
            return not want
        if not want or len(entry) != 1:
            return False
        metric, gw = next(iter(entry))
        g = addr_of.get(dst if gw == "-" else gw)
        return metric == dist[s][t] and g in adj[s] and dist[g].get(t) == dist[s][t] - 1

    routes = {s: {} for s in m.nodes()}  # node -> dst -> {(metric, gateway)}
    # Wrong routes: each running node starts missing every destination.
    wrong = {(s, m.addr(t)) for s in alive for t in dist[s] if t != s}
    became_right = None
    with open(log_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) != 6:
                continue
            t, s = float(parts[0]), int(parts[1])
            if t > until:
                break
            if parts[2] == "sync":
                continue
            kind, dst, gw, metric = parts[2], parts[3], parts[4], int(parts[5])
            table = routes[s]
            if kind == "reset":
                for d in list(table):
                    table.pop(d)
                    (wrong.discard if right(s, d, {}) else wrong.add)((s, d))
                continue
            # Routes of one destination and metric may coexist (an add
            # before the delete of the one it replaces): a route is its
            # metric and gateway.
            entry = table.setdefault(dst, set())
            if kind == "rep":
                entry -= {e for e in entry if e[0] == metric}
            if kind != "del":
                entry.add((metric, gw))
            else:
                entry.discard((metric, gw))
            if not entry:
                table.pop(dst)
            before = bool(wrong)
            (wrong.discard if right(s, dst, entry) else wrong.add)((s, dst))
            if before and not wrong:
                became_right = t
    if wrong:
        return "no"
    return f"{max(0.0, (became_right or since) - since):.2f}"


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "watch":
        try:
            watch(sys.argv[2], sys.argv[3])
        except KeyboardInterrupt:
            pass
        return 0
    if len(sys.argv) == 6 and sys.argv[1] == "settle":
        print(settle(sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
