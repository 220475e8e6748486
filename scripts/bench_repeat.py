#!/usr/bin/env python3
"""Runs one Google Benchmark program many times in a row, half of the runs
with its output on a pipe and half on a terminal, and tells whether any run
stalled: a run that does not end within the time limit, or a benchmark
whose time in one run is more than twice its median over all runs.

    scripts/bench_repeat.py [--runs N] [--limit SECONDS] PROGRAM [ARGS...]

The figures are read from the program's own JSON report (--benchmark_out),
so what its standard output is connected to changes nothing but the
output's buffering. Exit status 1 when a run stalled or failed.
"""
import argparse
import json
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time


def drain(fd, process, deadline):
    """Reads and discards what the program writes until it ends or the
    deadline passes; True when it ended."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([fd], [], [], min(left, 0.5))
        if ready:
            try:
                if not os.read(fd, 65536) and process.poll() is not None:
                    return True
            except OSError:  # the terminal's other end closed
                return process.wait() is not None
        elif process.poll() is not None:
            return True


def run_once(program, args, on_terminal, limit, report):
    command = [program, *args, f"--benchmark_out={report}", "--benchmark_out_format=json"]
    started = time.monotonic()
    if on_terminal:
        leader, follower = pty.openpty()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=follower, stderr=follower)
        os.close(follower)
        read_end = leader
    else:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        read_end = process.stdout.fileno()
    ended = drain(read_end, process, started + limit)
    if not ended:
        process.kill()
    process.wait()
    if on_terminal:
        os.close(read_end)
    else:
        process.stdout.close()
    elapsed = time.monotonic() - started
    if not ended:
        return elapsed, None, f"no end within {limit:.0f} s"
    if process.returncode != 0:
        return elapsed, None, f"exit status {process.returncode}"
    with open(report, encoding="utf-8") as stream:
        data = json.load(stream)
    times = {}
    for entry in data.get("benchmarks", []):
        if entry.get("run_type") == "aggregate" or entry.get("error_occurred"):
            continue
        times[entry["name"]] = entry["real_time"]
    return elapsed, times, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20, help="runs in all, half piped and half on a terminal")
    parser.add_argument("--limit", type=float, default=600, help="seconds one run may take")
    parser.add_argument("program")
    parser.add_argument("args", nargs=argparse.REMAINDER)
    options = parser.parse_args()

    failures = []
    per_benchmark = {}
    with tempfile.TemporaryDirectory() as work:
        for index in range(options.runs):
            on_terminal = index % 2 == 1
            mode = "terminal" if on_terminal else "pipe"
            report = os.path.join(work, f"run-{index}.json")
            elapsed, times, failure = run_once(options.program, options.args, on_terminal, options.limit, report)
            print(f"run {index + 1:2d} ({mode:8s}): {elapsed:7.1f} s" + (f"  {failure}" if failure else ""),
                  flush=True)
            if failure:
                failures.append(f"run {index + 1} ({mode}): {failure}")
                continue
            for name, value in times.items():
                per_benchmark.setdefault(name, []).append((value, mode, index + 1))

    for name, runs in per_benchmark.items():
        values = [value for value, _, _ in runs]
        median = statistics.median(values)
        worst = max(values)
        ratio = worst / median if median > 0 else 0.0
        print(f"{name}: {len(values)} runs, median {median:.4g}, fastest {min(values):.4g}, "
              f"slowest {worst:.4g} ({ratio:.2f}x the median)")
        for value, mode, run in runs:
            if median > 0 and value > 2 * median:
                failures.append(f"{name}: run {run} ({mode}) took {value:.4g}, {value / median:.1f}x the median")
    for failure in failures:
        print("stalled: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
