#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer's engine.
#
#   scripts/fuzz.sh TARGET SECONDS [RUNS]
#
# TARGET is a target of fuzz/CMakeLists.txt (quic_frame_decoder, ...; run
# without arguments for the list). The run ends after SECONDS, or after RUNS
# executions when given, whichever comes first. The target is built with the
# "fuzz" preset (coverage, AddressSanitizer, UndefinedBehaviorSanitizer).
#
# The engine starts from the target's seeds, the committed corpus
# fuzz/corpus/TARGET/ and the corpus earlier runs grew in
# build/fuzz/corpus/TARGET/ (where new inputs go). Every input must finish
# within 1 s and 256 MiB. A crash, sanitizer report, leak, slow or oversized
# input is saved to build/fuzz/findings/TARGET/ and the script fails; once
# mended, the input goes to fuzz/corpus/TARGET/ so the test build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  sed -n 's/^korvane_fuzz_target(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt
}

if (($# < 2)) || ! [[ $2 =~ ^[0-9]+$ ]] || { (($# > 2)) && ! [[ $3 =~ ^[0-9]+$ ]]; }; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [RUNS]" >&2
  echo "targets: $(targets | tr '\n' ' ')" >&2
  exit 2
fi
target=$1
seconds=$2
runs=${3:-}
if ! targets | grep -qx "$target"; then
  echo "fuzz: no target $target; targets: $(targets | tr '\n' ' ')" >&2
  exit 2
fi

# Several targets may run at once; their builds take turns.
mkdir -p build
exec 9>build/fuzz.lock
flock 9
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${target}_fuzz" -j "$(nproc)"
flock -u 9

program=build/fuzz/fuzz/${target}_fuzz
corpus=build/fuzz/corpus/$target
seeds=build/fuzz/seeds/$target
findings=build/fuzz/findings/$target
mkdir -p "$corpus" "$findings" fuzz/corpus/"$target"
rm -rf "$seeds"
KORVANE_FUZZ_WRITE_SEEDS=$seeds "$program"

# The quarantine of freed memory is kept small so that resident memory
# measures what inputs use: a single allocation above 256 MiB is a finding
# at once, and so is a process above 512 MiB (the engine and the sanitizers
# take 100 to 200 MiB at rest).
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=20}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
options=(
  -max_total_time="$seconds"
  -timeout=1
  -malloc_limit_mb=256
  -rss_limit_mb=512
  -use_value_profile=1
  -print_final_stats=1
  -artifact_prefix="$findings/"
)
[[ -n $runs ]] && options+=(-runs="$runs")
exec "$program" "${options[@]}" "$corpus" "$seeds" fuzz/corpus/"$target"
