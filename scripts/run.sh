#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs
# korvane-host with the arguments given.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build-programs.sh"
exec "$root/build/release/mesh-vpn/korvane-host" "$@"
