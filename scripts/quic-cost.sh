#!/usr/bin/env bash
# Instructions and heap allocations per datagram of our QUIC client and of
# the testbed's libngtcp2 client, each through the same 32 MiB download and
# echo against the in-memory libngtcp2 server, counted by callgrind over the
# clients' own calls only. Instruction counts do not depend on machine load.
# The server may answer the two clients with different numbers of datagrams
# (more ACK-only ones to one of them), so the instructions per KiB of the
# transfer are printed too: they compare the whole work.
#   scripts/quic-cost.sh [MiB]    (builds bench/quic_cost_bench, release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mib="${1:-32}"
cd "$root"
if [[ -z "${KORVANE_COST_NO_BUILD:-}" ]]; then
    cmake --preset release >/dev/null
    cmake --build --preset release -j 3 --target quic_cost_bench >&2
fi
bench="${KORVANE_COST_BENCH:-$root/build/release/bench/quic_cost_bench}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Prints "<instructions per received datagram> <allocations per received
# datagram> <steady-state allocations per datagram> <received datagrams>
# <instructions per KiB of the transfer>".
measure() {
    local out="$work/$1-$2"
    valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out.cg" \
        "$bench" "$1" "$2" "$mib" >"$out.txt" 2>"$out.err" || {
        cat "$out.err" >&2
        exit 1
    }
    local instructions datagrams
    instructions="$(sed -n 's/^summary: *//p' "$out.cg")"
    datagrams="$(sed -n 's/^received_datagrams //p' "$out.txt")"
    awk -v i="$instructions" -v d="$datagrams" -v m="$mib" \
        -v a="$(sed -n 's/^allocations_per_received_datagram //p' "$out.txt")" \
        -v s="$(sed -n 's/^steady_allocations_per_datagram //p' "$out.txt")" \
        'BEGIN { printf "%.0f %s %s %d %.0f\n", i / d, a, s, d, i / (m * 1024) }'
}

printf '%-9s %14s %14s %7s %16s %16s %12s %12s %7s\n' mode "ours Ir/dgram" "ngtcp2 Ir/dgram" ratio \
    "allocs/dgram us" "allocs/dgram ng" "ours Ir/KiB" "ngtcp2 Ir/KiB" ratio
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for mode in download echo; do
    read -r ours_ir ours_alloc ours_steady ours_n ours_kib < <(measure ours "$mode")
    read -r ng_ir ng_alloc ng_steady ng_n ng_kib < <(measure ngtcp2 "$mode")
    printf '%-9s %14s %14s %7s %16s %16s %12s %12s %7s\n' "$mode" "$ours_ir" "$ng_ir" "$(ratio "$ours_ir" "$ng_ir")" \
        "$ours_alloc ($ours_steady)" "$ng_alloc ($ng_steady)" "$ours_kib" "$ng_kib" "$(ratio "$ours_kib" "$ng_kib")"
    echo "          received datagrams: ours $ours_n, libngtcp2 $ng_n"
done
echo "(allocations per received datagram over the transfer, and per datagram either way in its second half)"
