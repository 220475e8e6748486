#!/usr/bin/env bash
# scripts/setup.sh with everything installed says one line and changes
# nothing; a failing step shows its line, then the log's last lines and its
# path. The failure is made by an apt-get that refuses, with an empty
# dependency cache, so no package is fetched.
# Usage: setup_test.sh <source folder> <dependency cache>
set -euo pipefail
source=$1
deps=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvane-setup-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "setup_test: $*" >&2
  exit 1
}

output=$(KORVANE_DEPS_CACHE=$deps KORVANE_SETUP_LOG=$scratch/setup.log bash "$source/scripts/setup.sh" 2>&1) ||
  fail "setup failed with everything installed: $output"
[[ $(printf '%s\n' "$output" | wc -l) -eq 1 && $output == "setup: dependencies ready"* ]] ||
  fail "expected one line, got: $output"
[[ ! -e $scratch/setup.log ]] || fail "setup wrote a log with nothing to do"

mkdir "$scratch/bin"
printf '#!/bin/sh\necho "E: the archive is out of reach"\nexit 100\n' >"$scratch/bin/apt-get"
chmod +x "$scratch/bin/apt-get"
if output=$(PATH=$scratch/bin:$PATH KORVANE_DEPS_CACHE=$scratch/deps KORVANE_SETUP_LOG=$scratch/setup.log \
  bash "$source/scripts/setup.sh" 2>&1); then
  fail "setup succeeded although apt-get failed"
fi
for expected in "setup: fetching BLAKE3's C sources from Debian…" "the last lines of $scratch/setup.log" \
  "  E: the archive is out of reach"; do
  [[ $output == *"$expected"* ]] || fail "missing \"$expected\" in: $output"
done
echo "setup_test: one line when ready; a failure shows the log"
