#!/usr/bin/env python3
"""Include checks that need the whole graph: no include cycles in src, and
the folder order inside src/dataset.

A module is a header and its source side by side (`x.h` + `x.cpp`): what the
source includes, the module needs. Quoted includes resolve as the compiler
finds them: beside the including file first, then under src/. Includes of
files not under src (generated headers) are left out.

Cycles: modules that include each other, directly or through others, form a
cycle (a strongly connected component of more than one module).

Dataset order: each top folder of src/dataset, and each module at its root,
has a rank given by --dataset-order (one rank a line, lowest first; names are
`folder/` or a root module's name). A file may include headers of its own rank
and of ranks below; two parts of one rank may not include each other.

Known debts (--allow, one a line): `A -> B` lets part A of src/dataset include
part B against the order, `cycle M1 M2 ...` lets those modules keep their
cycle (named under src/, sorted). An entry that no longer matches anything is an error too, so the list
only shrinks.

Usage: check-include-order.py --dataset-order TEXT [--allow TEXT] [--report]
"""

import argparse
import collections
import os
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SUFFIXES = (".h", ".hpp", ".inc", ".cpp", ".cc")
DATASET = "src/dataset/"


def read_graph(root):
    files = sorted(str(p.relative_to(root)) for p in (root / "src").rglob("*") if p.suffix in SUFFIXES and p.is_file())
    known = set(files)
    edges = {}
    for name in files:
        out = []
        with open(root / name, encoding="utf-8", errors="replace") as f:
            for line_no, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = os.path.normpath(os.path.join(os.path.dirname(name), m.group(1)))
                if target not in known:
                    target = os.path.normpath(os.path.join("src", m.group(1)))
                if target in known:
                    out.append((target, line_no))
        edges[name] = out
    return files, edges


def module(name):
    return os.path.splitext(name)[0]


def cycles(files, edges):
    """Strongly connected components of more than one module (iterative Tarjan)."""
    graph = collections.defaultdict(set)
    for name in files:
        for target, _ in edges[name]:
            if module(target) != module(name):
                graph[module(name)].add(module(target))
    nodes = sorted({module(n) for n in files})
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return sorted(found)


def dataset_part(name):
    if not name.startswith(DATASET):
        return None
    rest = name[len(DATASET):]
    if "/" in rest:
        return rest.split("/", 1)[0] + "/"
    return module(rest)


def parse_order(text):
    rank = {}
    for number, line in enumerate(l for l in text.splitlines() if l.split("#", 1)[0].strip()):
        for part in line.split("#", 1)[0].split():
            if part in rank:
                sys.exit(f"check-include-order: {part} is placed twice in the dataset order")
            rank[part] = number
    return rank


def parse_allow(text):
    edges, loops = set(), set()
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        if words[0] == "cycle":
            loops.add(tuple(sorted("src/" + w for w in words[1:])))
        elif len(words) == 3 and words[1] == "->":
            edges.add((words[0], words[2]))
        else:
            sys.exit(f"check-include-order: cannot read allow entry '{line}'")
    return edges, loops


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dataset-order", required=True)
    parser.add_argument("--allow", default="")
    parser.add_argument("--report", action="store_true", help="print the counts, fail on nothing")
    args = parser.parse_args()
    root = pathlib.Path(__file__).resolve().parent.parent
    files, edges = read_graph(root)
    rank = parse_order(args.dataset_order)
    allowed_edges, allowed_loops = parse_allow(args.allow)
    problems = []

    # Every part of src/dataset has its place.
    parts = sorted({p for p in map(dataset_part, files) if p})
    for part in parts:
        if part not in rank:
            problems.append(f"{DATASET}{part}: not in the dataset order; place it in DATASET_ORDER of "
                            "scripts/check-layering.sh, above what it includes and below what includes it")
    for part in sorted(set(rank) - set(parts)):
        problems.append(f"{DATASET}{part}: in the dataset order but not in the tree; drop it from DATASET_ORDER")

    # Includes that run up the order, and parts of one rank including each other.
    part_edges = collections.defaultdict(list)
    for name in files:
        src = dataset_part(name)
        if not src:
            continue
        for target, line_no in edges[name]:
            dst = dataset_part(target)
            if dst and dst != src:
                part_edges[(src, dst)].append((name, line_no, target))
    back, mutual = [], []
    for (src, dst), sites in sorted(part_edges.items()):
        if src not in rank or dst not in rank:
            continue
        if rank[dst] > rank[src]:
            back.append((src, dst, sites))
        elif rank[dst] == rank[src] and (dst, src) in part_edges:
            mutual.append((src, dst, sites))
    used_allow = set()
    for src, dst, sites in back + mutual:
        if (src, dst) in allowed_edges:
            used_allow.add((src, dst))
            continue
        name, line_no, target = sites[0]
        more = f" (and {len(sites) - 1} more)" if len(sites) > 1 else ""
        why = "a part above it" if rank[dst] > rank[src] else "a part of its rank that includes it back"
        problems.append(f"{name}:{line_no}: {src} includes \"{target[4:]}\" of {dst}, {why}{more}; move the "
                        f"declarations both need down to {src} or below, or place {dst} below {src} in "
                        "DATASET_ORDER if nothing of it includes upward")
    for src, dst in sorted(allowed_edges - used_allow):
        problems.append(f"allow-list: {src} -> {dst} no longer runs against the order; drop it from "
                        "DATASET_ALLOW in scripts/check-layering.sh")

    loops = cycles(files, edges)
    used_loops = set()
    for loop in loops:
        if tuple(loop) in allowed_loops:
            used_loops.add(tuple(loop))
            continue
        members = " ".join(m[4:] for m in loop[:6]) + (f" and {len(loop) - 6} more" if len(loop) > 6 else "")
        problems.append(f"include cycle of {len(loop)} modules: {members}; move what they share into a header "
                        "below all of them, or merge them into one module")
    for loop in sorted(allowed_loops - used_loops):
        problems.append(f"allow-list: cycle {' '.join(m[4:] for m in loop)} is gone or changed; update DATASET_ALLOW "
                        "in scripts/check-layering.sh")

    if args.report:
        pairs = {tuple(sorted(k)) for k in part_edges if (k[1], k[0]) in part_edges}
        folder_pairs = [p for p in pairs if p[0].endswith("/") and p[1].endswith("/")]
        print(f"dataset parts including each other: {len(pairs)} ({len(folder_pairs)} folder pairs)")
        print(f"dataset includes running up the order: {sum(len(s) for _, _, s in back)} "
              f"({len(back)} part pairs)")
        print(f"include cycles in src: {len(loops)} ({sum(1 for l in loops if l[0].startswith(DATASET))} in dataset)")
        for loop in loops:
            print("  cycle " + " ".join(loop))
        for src, dst, sites in back:
            print(f"  up {src} -> {dst}: " + ", ".join(f"{n[len(DATASET):]}:{l}" for n, l, _ in sites[:3]))
        return 0
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
