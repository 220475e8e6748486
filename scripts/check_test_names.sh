#!/usr/bin/env bash
# Fails when a test name registered with CTest carries more than GoogleTest's
# own name: a printed parameter value ("# GetParam() = ..."), raw object
# bytes or an address, which change between builds and defeat ctest -R.
# Usage: check_test_names.sh <ctest> <build folder>
set -euo pipefail
ctest=$1
build=$2
names=$("$ctest" --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
count=$(printf '%s\n' "$names" | grep -c . || true)
bad=$(printf '%s\n' "$names" | grep -E '[[:space:]#]|byte object|0x[0-9a-fA-F]{4,}' || true)
if [[ -n $bad ]]; then
  printf '%s\n' "$bad" | sed 's/^/unstable test name: /'
  exit 1
fi
echo "check_test_names: $count test names are plain"
