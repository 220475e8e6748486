#!/usr/bin/env bash
# Prints how many compiler processes to run at once: one per processor, but
# no more than the memory now free holds. A sanitizer or optimised compile of
# one of our larger files takes up to about 1.5 GB, and a build that starts a
# compiler per processor on a machine with less free memory than that has its
# compilers killed by the kernel part-way.
set -euo pipefail
awk -v cpus="$(nproc)" '/^MemAvailable:/ {
  n = int($2 / 1572864)
  if (n > cpus) n = cpus
  if (n < 1) n = 1
  print n
}' /proc/meminfo
