#!/usr/bin/env python3
"""The airtime benches' topologies, the same for kelpsim and for real
daemons: OUT/NAME.edges (one "nA nB" link a line) and OUT/NAME.cut (the link
to cut: one of the best-connected node's, off every bridge), for NAME in
grid7, grid15 and random300 (points in the unit square, linked closer than
0.1, drawn again until connected).

  topologies.py OUT"""
import math
import random
import sys


def connected(n, adj, skip=None):
    seen, todo = {0}, [0]
    while todo:
        a = todo.pop()
        for b in adj[a]:
            if {a, b} == skip or b in seen:
                continue
            seen.add(b)
            todo.append(b)
    return len(seen) == n


def write(out, name, n, edges):
    adj = [set() for _ in range(n)]
    for a, b in edges:
        adj[a].add(b)
        adj[b].add(a)
    with open(f"{out}/{name}.edges", "w") as f:
        for a, b in edges:
            f.write(f"n{a + 1} n{b + 1}\n")
    for a in sorted(range(n), key=lambda k: -len(adj[k])):
        for b in sorted(adj[a]):
            if connected(n, adj, {a, b}):
                with open(f"{out}/{name}.cut", "w") as f:
                    f.write(f"n{a + 1} n{b + 1}\n")
                return


def grid(side):
    e = []
    for r in range(side):
        for c in range(side):
            k = r * side + c
            if c + 1 < side:
                e.append((k, k + 1))
            if r + 1 < side:
                e.append((k, k + side))
    return e


def main(out):
    write(out, "grid7", 49, grid(7))
    write(out, "grid15", 225, grid(15))
    rng = random.Random(300)
    n, radius = 300, 0.1
    while True:
        p = [(rng.random(), rng.random()) for _ in range(n)]
        e = [(a, b) for a in range(n) for b in range(a + 1, n) if math.dist(p[a], p[b]) < radius]
        adj = [set() for _ in range(n)]
        for a, b in e:
            adj[a].add(b)
            adj[b].add(a)
        if connected(n, adj):
            break
    write(out, "random300", n, e)


if __name__ == "__main__":
    main(sys.argv[1])
