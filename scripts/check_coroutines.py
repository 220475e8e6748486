#!/usr/bin/python3
"""Finds a `co_await` inside a branch of a conditional expression.

g++ 12 miscompiles `c ? co_await f() : co_await g()`: the result of the
expression is destroyed twice, so whatever it owns (an error's shared
holder, a buffer) is freed while still in use. Choose the awaitable first
and await it once (`auto t = c ? f() : g(); co_await std::move(t);`), or
write an `if`.

Usage: check_coroutines.py [ROOT]   (exit status 1 when a file has one)
"""

import os
import re
import sys

SOURCE_FOLDERS = ("platform", "wire", "quic", "tcpip", "relay-lib", "corvat-client-lib", "mesh-vpn", "testbed",
                  "bench", "fuzz")


def code_only(text):
    """The text with comments, string and character literals blanked (same
    length and lines, so offsets still give line numbers)."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                         re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def awaits_in_conditionals(code):
    """Offsets of each `?` whose branches hold a `co_await`."""
    found = []
    for question in (m.start() for m in re.finditer(r"\?", code)):
        depth = 0
        for i in range(question + 1, len(code)):
            ch = code[i]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif depth == 0 and ch in ";,":
                break
            elif code.startswith("co_await", i) and not (code[i - 1].isalnum() or code[i - 1] == "_"):
                found.append(question)
                break
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    failures = []
    for folder in SOURCE_FOLDERS:
        for base, _, files in os.walk(os.path.join(root, folder)):
            for name in files:
                if not name.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    code = code_only(f.read())
                if "co_await" not in code:
                    continue
                for offset in awaits_in_conditionals(code):
                    line = code.count("\n", 0, offset) + 1
                    failures.append(f"{os.path.relpath(path, root)}:{line}: co_await inside a conditional expression")
    for failure in failures:
        print(failure)
    if failures:
        print("g++ 12 destroys such an expression's result twice: choose the awaitable first and await it once")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
