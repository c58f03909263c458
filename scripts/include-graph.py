#!/usr/bin/env python3
"""The module graph of src/ as its #include "..." lines draw it.

A module is a folder holding a CMakeLists.txt; a file belongs to the nearest
such folder above it (so platform/linux is platform, vpnmanager/awg is awg's
own). Includes that name no file under src/ (generated protocol headers,
third-party ones) are left out. Prints each module with the modules it
includes, or the graph in dot with --dot, and exits 1 naming every circle:
CMake only sees links, and a header-only circle links fine.

    python3 scripts/include-graph.py [--dot] [SRC_DIR]
"""
import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCES = {".h", ".hpp", ".cpp", ".cc", ".mm"}


def module_dirs(src):
    return {p.parent.relative_to(src).as_posix() for p in src.rglob("CMakeLists.txt")} - {"."}


def owner(rel, modules):
    """The module of a path relative to src/: its nearest folder that is one."""
    parts = Path(rel).parent.parts
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in modules:
            return name
    return None


def resolve(src, including, name):
    # Like the compiler: beside the including file first, then from src/.
    for base in (including.parent, src):
        path = (base / name).resolve()
        if path.is_file() and path.is_relative_to(src):
            return path.relative_to(src).as_posix()
    return None


def graph(src):
    modules = module_dirs(src)
    edges = {m: {} for m in modules}  # module -> {included module: an example "file -> header"}
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        mine = owner(rel, modules)
        if mine is None:
            continue
        for name in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = resolve(src, path, name)
            theirs = owner(target, modules) if target else None
            if theirs and theirs != mine:
                edges[mine].setdefault(theirs, f"{rel} -> {target}")
    return edges


def circles(edges):
    """Every strongly connected group of more than one module, each as one
    closed path through it (Tarjan, iterative)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for root in sorted(edges):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    m = stack.pop()
                    on_stack.discard(m)
                    group.append(m)
                    if m == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return [closed_path(edges, g) for g in groups]


def closed_path(edges, group):
    # Shortest way from the group's first module back to itself, inside the group.
    start = group[0]
    before = {start: None}
    frontier = [start]
    while frontier:
        nxt = []
        for m in frontier:
            for d in sorted(edges[m]):
                if d == start:
                    path = [m]
                    while before[path[-1]] is not None:
                        path.append(before[path[-1]])
                    return list(reversed(path)) + [start]
                if d in group and d not in before:
                    before[d] = m
                    nxt.append(d)
        frontier = nxt
    return group


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dot", action="store_true", help="print the graph in Graphviz dot")
    parser.add_argument("src", nargs="?", default=Path(__file__).resolve().parent.parent / "src", type=Path)
    args = parser.parse_args()
    src = args.src.resolve()
    if not src.is_dir():
        parser.error(f"{src} is not a folder")
    edges = graph(src)
    if args.dot:
        print("digraph modules {")
        for m in sorted(edges):
            print(f'  "{m}";')
            for d in sorted(edges[m]):
                print(f'  "{m}" -> "{d}";')
        print("}")
    else:
        for m in sorted(edges):
            print(f"{m}: {' '.join(sorted(edges[m]))}".rstrip())
    found = circles(edges)
    for path in found:
        print("include circle: " + " -> ".join(path), file=sys.stderr)
        for a, b in zip(path, path[1:]):
            print(f"  {edges[a][b]}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
