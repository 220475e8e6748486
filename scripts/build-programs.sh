#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh) and builds the optimised
# korvane-host and korvane-vpn-helper in build/release/mesh-vpn/. Prints one
# line per step on standard error; the build's own output goes to
# build/release/build.log, whose last lines and path are shown when it fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >&2
log="$root/build/release/build.log"
mkdir -p "$(dirname "$log")"
echo "build: building korvane-host and korvane-vpn-helper (release) in build/release…" >&2
if ! { cmake --preset release && cmake --build --preset release -j "$(bash scripts/build-jobs.sh)" --target korvane-host korvane-vpn-helper; } \
  >"$log" 2>&1; then
  echo "build: the build failed; the last lines of $log:" >&2
  tail -n 30 "$log" | sed 's/^/  /' >&2
  exit 1
fi
