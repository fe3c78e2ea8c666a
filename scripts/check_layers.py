#!/usr/bin/env python3
"""Lists the includes of every folder of the proxy and fails on a circle.

Folders: common/, shim/, metrics/, reporter/ (headers under include/quib/,
reached as "quib/x.h") and every folder under src/ (reached as
"folder/x.h"). A quoted include is resolved to the folder holding the header;
one that resolves nowhere is reported too, as it names a moved or missing file.

  check_layers.py [--root DIR] [--list]

Exit status 0 when the folders form layers (no folder reaches itself through
its includes), 1 otherwise, with each circle printed as
"a -> b -> a" and the include lines that make its edges.
"""
import argparse
import re
import sys
from pathlib import Path

LIBRARY_FOLDERS = ("common", "shim", "metrics", "reporter")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


def source_files(directory):
    return sorted(p for p in directory.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def collect_folders(root):
    """folder name -> directory of its files."""
    folders = {}
    for name in LIBRARY_FOLDERS:
        if (root / name).is_dir():
            folders[name] = root / name
    src = root / "src"
    if src.is_dir():
        for child in sorted(src.iterdir()):
            if child.is_dir():
                folders[child.name] = child
    return folders


def resolve(include, including_file, root, folders):
    """The folder an include names, or None when no folder holds it."""
    if include.startswith("quib/"):
        for name in LIBRARY_FOLDERS:
            if (root / name / "include" / include).is_file():
                return name
        return None
    head = include.split("/", 1)[0]
    if "/" in include and head in folders and (root / "src" / include).is_file():
        return head
    if (including_file.parent / include).is_file():
        return "."
    return None


def include_graph(root):
    """(edges: folder -> {folder: [evidence]}, unresolved: [evidence])."""
    folders = collect_folders(root)
    edges = {name: {} for name in folders}
    unresolved = []
    for name, directory in folders.items():
        for path in source_files(directory):
            text = path.read_text(encoding="utf-8", errors="replace")
            for include in INCLUDE.findall(text):
                target = resolve(include, path, root, folders)
                where = f'{path.relative_to(root)}: "{include}"'
                if target is None:
                    unresolved.append(where)
                elif target not in (".", name):
                    edges[name].setdefault(target, []).append(where)
    return edges, unresolved


def circles(edges):
    """One circle per strongly connected group of folders (Tarjan), each as a
    closed path through the group, with the group's folders."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, {})):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(set(group))

    for v in sorted(edges):
        if v not in index:
            visit(v)

    found = []
    for group in groups:
        start = min(group)
        # Shortest way back to the start inside the group (breadth first).
        previous = {start: None}
        queue = [start]
        closing = None
        while queue and closing is None:
            v = queue.pop(0)
            for w in sorted(edges[v]):
                if w not in group:
                    continue
                if w == start:
                    closing = v
                    break
                if w not in previous:
                    previous[w] = v
                    queue.append(w)
        path = [start]
        v = closing
        while v is not None and v != start:
            path.insert(1, v)
            v = previous[v]
        path.append(start)
        found.append((path, sorted(group)))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=Path(__file__).resolve().parent.parent, type=Path)
    parser.add_argument("--list", action="store_true", help="print every folder's includes")
    args = parser.parse_args()
    root = args.root.resolve()

    edges, unresolved = include_graph(root)
    if args.list:
        for name in sorted(edges):
            print(f"{name}: {' '.join(sorted(edges[name])) or '(nothing)'}")

    failed = False
    for path, group in circles(edges):
        failed = True
        print("circle: " + " -> ".join(path))
        if len(group) > len(path) - 1:
            print("  folders that reach each other: " + " ".join(group))
        for a, b in zip(path, path[1:]):
            for where in edges[a][b]:
                print(f"  {a} -> {b}  {where}")
    for where in unresolved:
        failed = True
        print(f"unresolved include: {where}")
    if not failed:
        print(f"{len(edges)} folders, no circle")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
