#!/usr/bin/python3
"""Checks the shape of the source tree.

Inside each library, the folders of its sources must depend on each other in
one direction: a folder whose files include a header of another folder may
not be reached back from it through any chain of includes. Between
libraries, an include may only name a library the including one depends on.

Usage: check_layout.py [ROOT]   (exit status 1 when the tree breaks a rule)
"""

import collections
import os
import re
import sys

# Library include prefix -> (source root, prefixes it may include).
LIBRARIES = {
    "platform": ("platform/src", set()),
    "wire": ("wire/src", {"platform"}),
    "quic": ("quic/src", {"platform"}),
    "tcpip": ("tcpip/src", {"platform"}),
    "relay": ("relay-lib/src", {"platform", "wire", "quic"}),
    "corvat": ("corvat-client-lib/src", {"platform", "wire", "quic", "relay"}),
    "mesh_vpn": ("mesh-vpn/src", {"platform", "wire", "quic", "tcpip", "relay", "corvat"}),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".c", ".cpp.in")


def source_files(root):
    for prefix, (src, _) in LIBRARIES.items():
        base = os.path.join(root, src)
        for folder, _, files in os.walk(base):
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    path = os.path.join(folder, name)
                    yield prefix, os.path.relpath(path, base)


def strongly_connected(graph):
    """Tarjan's algorithm, iterative; components of more than one node."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, edges = work[-1]
            advanced = False
            for nxt in edges:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, ())))))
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
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    # (library, folder) -> {folder: [example include]}
    graphs = collections.defaultdict(lambda: collections.defaultdict(dict))
    for prefix, rel in source_files(root):
        src = LIBRARIES[prefix][0]
        folder = os.path.dirname(rel)
        with open(os.path.join(root, src, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            head = target.split("/", 1)[0]
            if head not in LIBRARIES:
                continue  # generated headers of this build, test support
            if head != prefix:
                if head not in LIBRARIES[prefix][1]:
                    problems.append(f"{src}/{rel}: includes {target}, but {prefix} does not depend on {head}")
                continue
            target_folder = os.path.dirname(target)
            if target_folder != folder:
                graphs[prefix][folder].setdefault(target_folder, f"{rel} -> {target}")
    for prefix in sorted(graphs):
        graph = graphs[prefix]
        for component in strongly_connected({k: set(v) for k, v in graph.items()}):
            members = set(component)
            lines = [f"{prefix}: folders include each other in a loop: {', '.join(component)}"]
            for a in component:
                for b, example in sorted(graph[a].items()):
                    if b in members:
                        lines.append(f"    {example}")
            problems.append("\n".join(lines))
    for p in problems:
        print(p)
    if problems:
        print(f"check_layout: {len(problems)} problem(s)")
        return 1
    print("check_layout: every library's folders depend on each other in one direction")
    return 0


if __name__ == "__main__":
    sys.exit(main())
