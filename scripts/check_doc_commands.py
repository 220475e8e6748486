#!/usr/bin/env python3
"""Runs the shell commands of README.md and docs/*.md as a user would paste
them, and fails when one fails.

Usage: check_doc_commands.py <source folder> <build folder>

Every fenced block whose info string starts with "sh" is a list of commands.
Words after "sh" mark what a block needs: "root" (it changes the system:
installs packages or programs, starts the helper), "network" (it downloads)
and "build" (it builds the tree, and this check runs inside a build); such
blocks are skipped. Each remaining block runs with bash -eo pipefail, in
order, file by file, sharing one temporary HOME, from a folder that looks
like the checkout (its files, with build/test being the build folder given),
with the build's korvane-host and korvane-vpn-helper on PATH as an
installation puts them there. Run as root, the blocks run as the user
nobody, so that a command writing outside HOME (an example naming
/home/alice) fails instead of changing the system.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP_MARKS = {"root", "network", "build"}
FENCE = re.compile(r"^```(\S*)(.*)$")
BLOCK_TIMEOUT_S = 60
NOBODY = 65534


def shell_blocks(path):
    """(line, marks, text) of every ```sh block of a Markdown file."""
    blocks, inside, start, marks, lines = [], False, 0, set(), []
    with open(path, encoding="utf-8") as markdown:
        for number, line in enumerate(markdown, 1):
            match = FENCE.match(line.rstrip("\n"))
            if not inside and match:
                inside, start, lines = True, number, []
                marks = set(match.group(2).split()) if match.group(1) == "sh" else None
            elif inside and line.rstrip("\n") == "```":
                inside = False
                if marks is not None:
                    blocks.append((start, marks, "".join(lines)))
            elif inside:
                lines.append(line)
    return blocks


def checkout_view(source, build, folder):
    """A folder whose entries are the checkout's, with build/test the build."""
    for name in os.listdir(source):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(source, name), os.path.join(folder, name))
    os.makedirs(os.path.join(folder, "build"))
    os.symlink(build, os.path.join(folder, "build", "test"))


def main():
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    documents = [os.path.join(source, "README.md")]
    documents += sorted(os.path.join(source, "docs", f) for f in os.listdir(os.path.join(source, "docs"))
                        if f.endswith(".md"))
    scratch = tempfile.mkdtemp(prefix="korvane-doc-commands.")
    failures = ran = skipped = 0
    try:
        home, tree, bin_folder = (os.path.join(scratch, n) for n in ("home", "tree", "bin"))
        for folder in (home, tree, bin_folder):
            os.makedirs(folder)
        checkout_view(source, build, tree)
        command = ["bash", "-eo", "pipefail", "-c"]
        if os.geteuid() == 0:
            os.chmod(scratch, 0o755)
            os.chown(home, NOBODY, NOBODY)
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"] + command
        for program in ("korvane-host", "korvane-vpn-helper"):
            os.symlink(os.path.join(build, "mesh-vpn", program), os.path.join(bin_folder, program))
        environment = {
            "HOME": home,
            "PATH": bin_folder + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "LANG": "C.UTF-8",
            "TMPDIR": home,
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                environment[key] = os.environ[key]
        for document in documents:
            name = os.path.relpath(document, source)
            for line, marks, text in shell_blocks(document):
                unknown = marks - SKIP_MARKS
                if unknown:
                    failures += 1
                    print(f"{name}:{line}: unknown marks {sorted(unknown)}")
                if marks & SKIP_MARKS:
                    skipped += 1
                    continue
                ran += 1
                try:
                    done = subprocess.run(command + [text], cwd=tree, env=environment,
                                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                          timeout=BLOCK_TIMEOUT_S)
                    status, output = done.returncode, done.stdout + done.stderr
                except subprocess.TimeoutExpired as expired:
                    status, output = "timed out", f"no end after {BLOCK_TIMEOUT_S} s: {expired}"
                if status != 0:
                    failures += 1
                    print(f"{name}:{line}: the block failed ({status}):\n{text}--- its output:\n{output}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"check_doc_commands: {ran} blocks ran, {skipped} skipped, {failures} failed")
    return 1 if failures or ran == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
