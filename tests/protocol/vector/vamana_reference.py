#!/usr/bin/python3
"""Straight reference of the Vamana build, insertion and consolidation
(binary32 arithmetic step by step through numpy, full re-sorts, Python
sets), independent of the C++ code. Prints the graphs that vamana_test.cpp
(ReferenceGraphsWithRefinement, ReferenceGrowthAndConsolidation) expects for
its 24 vectors. Needs python3-numpy and python3-cryptography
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
def insert(V, adj, ep, v, r, alpha, L):
    n = len(V)
    Vs = greedy(V, adj, ep, v, L)
    V.append(v)
    adj.append([])
    N = prune(V, n, sorted(Vs), r, alpha)
    adj[n] = list(N)
    D = []
    for w in N:
        old = list(adj[w])
        adj[w] = prune(V, w, sorted(set(old + [n])), r, alpha)
        D += [x for x in old if x not in adj[w]]
    D = sorted(set(D))
    for x in adj[n]:
        if len(D) >= r: break
        if x not in D: D.append(x)
    adj[n] = D
    if not any(n in adj[k] for k in range(n)):
        E = adj[ep]
        if len(E) < r:
            E.append(n)
        else:
            c = E.pop()
            E.append(n)
            if c not in adj[n]:
                if len(adj[n]) >= r: adj[n].pop()
                adj[n].append(c)
    return n
def consolidate(V, adj, ep, ids, deleted, r, alpha, L):
    new = []
    for p in ids:
        if p in deleted:
            new.append([]); continue
        S = set(greedy(V, adj, ep, V[p], L))
        for c in adj[p]:
            S.add(c)
            if c in deleted: S.update(adj[c])
        S.discard(p)
        S = sorted(x for x in S if x not in deleted)
        new.append(prune(V, p, S, r, alpha))
    for p, l in zip(ids, new): adj[p] = l
    if deleted:
        for k in range(len(adj)):
            adj[k] = [] if k in deleted else [x for x in adj[k] if x not in deleted]
        if ep in deleted:
            ep = next((k for k in range(len(V)) if k not in deleted), ep)
    return ep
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
# Grow: a graph of the first 16, the other 8 inserted in order; then
# consolidate around deleted {2, 5, 11} every node that lists one of them.
adj, ep = build(V[:16], 4, f32(1.2), 6, 2)
W = list(V[:16])
for v in V[16:]:
    insert(W, adj, ep, v, 4, f32(1.2), 6)
print("inserted", ep, adj)
deleted = {2, 5, 11}
ids = [k for k in range(len(W)) if any(x in deleted for x in adj[k])]
ep = consolidate(W, adj, ep, ids, deleted, 4, f32(1.2), 6)
print("consolidated", ids, ep, adj)
# A larger build, long enough candidate lists to order in parts and to fill
# whole blocks: FNV-1a 64 over every list (its length, then its ids, each
# as 4 little-endian bytes), printed in hex.
def fnv(adj):
    h = 0xcbf29ce484222325
    for lst in adj:
        for x in [len(lst)] + lst:
            for b in struct.pack('<I', x):
                h = ((h ^ b) * 0x100000001b3) % (1 << 64)
    return h
V = data(300, 20, 11)
adj, ep = build(V, 8, f32(1.2), 24, 2)
print("large", ep, hex(fnv(adj)))
