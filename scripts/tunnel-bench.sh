#!/usr/bin/env bash
# The tunnel benchmark: a Home client's traffic through one relay into the
# Home LAN, beside wireguard-go and the bare veth path, on the end-to-end
# rig (network namespaces; needs root). Builds the optimised programs once
# with the tunnel-bench preset (build/tunnel-bench: the release build whose
# seed relay is the rig's test relay, never the programs users install),
# then runs bench/tunnel and prints its table. The figures never fail
# anything: the exit status says only whether the run itself worked.
#   scripts/tunnel-bench.sh [--profile] [--rounds N] [--seconds S] [--clients N] [--udp-rate RATE]
#   --profile        also records the busiest Korvane process with perf during
#                    one more TCP run and prints its top 15 functions
#   --rounds 1 --seconds 1   a quick smoke run
# KORVANE_TUNNEL_BENCH_NO_BUILD=1 runs what is built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [[ $(id -u) -ne 0 ]]; then
  echo "tunnel-bench: needs root (network namespaces, TUN, the helper)" >&2
  exit 1
fi
build="$root/build/tunnel-bench"
if [[ -z "${KORVANE_TUNNEL_BENCH_NO_BUILD:-}" ]]; then
  log="$build/build.log"
  mkdir -p "$build"
  echo "tunnel-bench: building the release programs and the benchmark in build/tunnel-bench…" >&2
  if ! { cmake --preset tunnel-bench && cmake --build --preset tunnel-bench -j 3 --target korvane-tunnel-bench; } \
    >"$log" 2>&1; then
    echo "tunnel-bench: the build failed; the last lines of $log:" >&2
    tail -n 30 "$log" | sed 's/^/  /' >&2
    exit 1
  fi
fi
exec "$build/bench/tunnel/korvane-tunnel-bench" "$@"
