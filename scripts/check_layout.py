#!/usr/bin/python3
"""Checks the shape of the source tree.

Inside each library, the folders of its sources must depend on each other in
one direction: a folder whose files include a header of another folder may
not be reached back from it through any chain of includes. Between
libraries, an include may only name a library the including one depends on.
The folders of mesh_vpn that form the privileged helper's own library
include only each other and the libraries that library may use.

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
    # Test support: only tests and benchmarks use it, so no library above
    # may include it.
    "testbed": ("testbed/src", {"platform"}),
}

# The level-2 test relay (testbed/src/testbed/relay_node and the small
# program beside it) is a library of its own over relay-lib; only these
# testbed folders may include the relay library and what it builds on.
TESTBED_RELAY_FOLDERS = ("testbed/relay_node", "testbed/bin")
TESTBED_RELAY_MAY_INCLUDE = {"platform", "wire", "quic", "relay"}
# The file-transfer peer program is a client of the relays: it runs the
# client library, and nothing else of the testbed includes it.
TESTBED_CLIENT_FOLDERS = ("testbed/bin/korvane-transfer-peer",)
TESTBED_CLIENT_MAY_INCLUDE = TESTBED_RELAY_MAY_INCLUDE | {"corvat"}
# The test Home host program runs the VPN program's own Home host start,
# the test pairing device the window's pairing client, and the test
# administrator and updater the management records and update hand-off of
# the VPN's library, so they include that library and what it builds on;
# nothing else of the testbed includes them.
TESTBED_HOME_HOST_FOLDERS = (
    "testbed/bin/korvane-test-home-host",
    "testbed/bin/korvane-test-pair-device",
    "testbed/bin/korvane-test-admin",
    "testbed/bin/korvane-test-updater",
)
TESTBED_HOME_HOST_MAY_INCLUDE = TESTBED_CLIENT_MAY_INCLUDE | {"tcpip", "mesh_vpn"}

# mesh_vpn is built as two libraries (mesh-vpn/CMakeLists.txt): the
# privileged helper's, from the module folders named after MODULES in its
# korvane_library() call, and mesh_vpn from the rest. The helper program links
# the helper's library alone, so those folders and the program's own include
# only each other, the platform layer and the FlatBuffers verifier library.
HELPER_CMAKE = "mesh-vpn/CMakeLists.txt"
HELPER_LIBRARY = "mesh_vpn_helper"
HELPER_PROGRAM_FOLDER = "mesh_vpn/bin/korvane-vpn-helper"
HELPER_MAY_INCLUDE = {"platform", "wire"}

# The window (mesh_vpn/ui) is the library mesh_vpn_ui over the rest of
# mesh_vpn; only korvane-host's own entry point, which hands the window
# program to the run modes, includes it from outside.
UI_FOLDER = "mesh_vpn/ui"
UI_INCLUDERS = {"mesh_vpn/main/main.cpp"}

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


def helper_folders(root):
    """The mesh_vpn folders of the helper's library and program, or None when
    the library's MODULES cannot be read from its CMakeLists.txt."""
    with open(os.path.join(root, HELPER_CMAKE), encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*", "", f.read())
    call = re.search(r"korvane_library\(\s*" + HELPER_LIBRARY + r"\s([^)]*)\)", text)
    words = call.group(1).split() if call else []
    if "MODULES" not in words:
        return None
    modules = []
    for word in words[words.index("MODULES") + 1:]:
        if word in ("DEPS", "PRIVATE_DEPS"):
            break
        modules.append("mesh_vpn/" + word)
    return modules + [HELPER_PROGRAM_FOLDER]


def in_folders(folder, folders):
    return any(folder == f or folder.startswith(f + "/") for f in folders)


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
    helper = helper_folders(root)
    if helper is None:
        problems.append(f"{HELPER_CMAKE}: cannot read the MODULES of korvane_library({HELPER_LIBRARY})")
        helper = []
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
            if prefix == "mesh_vpn" and in_folders(folder, helper):
                if head == "mesh_vpn" and not in_folders(os.path.dirname(target), helper):
                    problems.append(f"{src}/{rel}: includes {target}, but the helper's library "
                                    f"({HELPER_LIBRARY}) does not depend on the rest of mesh_vpn")
                elif head != "mesh_vpn" and head not in HELPER_MAY_INCLUDE:
                    problems.append(f"{src}/{rel}: includes {target}, but the helper's library "
                                    f"({HELPER_LIBRARY}) does not depend on {head}")
            if (prefix == "mesh_vpn" and in_folders(os.path.dirname(target), [UI_FOLDER])
                    and not in_folders(folder, [UI_FOLDER]) and rel not in UI_INCLUDERS):
                problems.append(f"{src}/{rel}: includes {target}, but the window's library (mesh_vpn_ui) "
                                f"is above the rest of mesh_vpn")
            if head != prefix:
                allowed = LIBRARIES[prefix][1]
                if prefix == "testbed" and in_folders(folder, TESTBED_HOME_HOST_FOLDERS):
                    allowed = TESTBED_HOME_HOST_MAY_INCLUDE
                elif prefix == "testbed" and in_folders(folder, TESTBED_CLIENT_FOLDERS):
                    allowed = TESTBED_CLIENT_MAY_INCLUDE
                elif prefix == "testbed" and in_folders(folder, TESTBED_RELAY_FOLDERS):
                    allowed = TESTBED_RELAY_MAY_INCLUDE
                if head not in allowed:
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
