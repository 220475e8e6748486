#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs
# korvane-host with the arguments given.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >&2
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korvane-host korvane-vpn-helper >&2
exec "$root/build/release/mesh-vpn/korvane-host" "$@"
