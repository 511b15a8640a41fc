#!/usr/bin/python3
"""Straight reference of the Vamana build (binary32 arithmetic step by step
through numpy, full re-sorts, Python sets), independent of the C++ code.
Prints the graphs that vamana_test.cpp (ReferenceGraphsWithRefinement)
expects for its 24 vectors. Needs python3-numpy and python3-cryptography
(the ChaCha20 keystream).
"""
import struct, math
import numpy as np
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
f32 = np.float32
def dot(a, b):
    s = f32(0)
    for x, y in zip(a, b):
        s = f32(s + f32(f32(x) * f32(y)))
    return s
def sim(a, b): return dot(a, b)
def dist(a, b): return f32(f32(1) - dot(a, b))
def key_sim(e):  # desc sim, nan last, id asc
    s, i = e[0], e[1]
    return (1 if math.isnan(s) else 0, 0 if math.isnan(s) else -float(s), i)
def greedy(V, adj, start, q, L):
    visited = {start}
    lst = [[sim(V[start], q), start, False]]
    while True:
        e = next((e for e in lst if not e[2]), None)
        if e is None: return visited
        e[2] = True
        for x in adj[e[1]]:
            if x not in visited:
                visited.add(x); lst.append([sim(V[x], q), x, False])
        lst.sort(key=key_sim)
        del lst[L:]
def prune(V, p, C, r, alpha):
    if not C: return []
    d = [(dist(V[p], V[c]), c) for c in C]
    d.sort(key=lambda e: (1 if math.isnan(e[0]) else 0, 0 if math.isnan(e[0]) else float(e[0]), e[1]))
    sel = []
    for dc, c in d:
        if len(sel) >= r: break
        if any(f32(f32(alpha) * dist(V[s], V[c])) < dc for s in sel): continue
        sel.append(c)
    for dc, c in d:
        if len(sel) >= r: break
        if c not in sel: sel.append(c)
    return sel
def build(V, r, alpha, L, passes, seed=bytes(32)):
    n = len(V)
    s = [f32(0)] * len(V[0])
    for v in V:
        s = [f32(a + f32(b)) for a, b in zip(s, v)]
    ep, best = 0, -math.inf
    if n > 1:
        for i, v in enumerate(V):
            dv = dot(v, s)
            if dv > best: best, ep = dv, i
    c = Cipher(algorithms.ChaCha20(seed, bytes(16)), mode=None).encryptor()
    buf = b''
    def draw():
        nonlocal buf
        if len(buf) < 8: buf += c.update(bytes(64))
        x = struct.unpack('<Q', buf[:8])[0]; buf = buf[8:]; return x
    adj = [[] for _ in range(n)]
    if n > 1:
        for u in range(n):
            while len(adj[u]) < min(r, n - 1):
                x = draw() % n
                if x != u and x not in adj[u]: adj[u].append(x)
    if passes == 0: return adj, ep
    factors = [alpha] if passes == 1 else [f32(1.0)] + [alpha] * (passes - 1)
    for a in factors:
        for u in range(n):
            Vs = greedy(V, adj, ep, V[u], L)
            C = list(Vs) + [x for x in adj[u] if x not in Vs]
            C = [x for x in C if x != u]
            adj[u] = prune(V, u, C, r, a)
            for w in adj[u]:
                if u not in adj[w]: adj[w].append(u)
                if len(adj[w]) > r: adj[w] = prune(V, w, list(adj[w]), r, a)
    return adj, ep
# test data: exact binary fractions from a fixed LCG
def data(n, dim, seed):
    x = seed; out = []
    for _ in range(n):
        v = []
        for _ in range(dim):
            x = (x * 1103515245 + 12345) % (1 << 31)
            v.append(f32(((x >> 8) % 257 - 128) / 128.0))
        out.append(v)
    return out
V = data(24, 3, 5)
for r, passes in [(3, 1), (4, 2)]:
    adj, ep = build(V, r, f32(1.2), 6, passes)
    print(r, passes, ep, adj)
print([[float(x) for x in v] for v in V])
