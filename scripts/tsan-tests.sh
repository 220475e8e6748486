#!/usr/bin/env bash
# Runs the ThreadSanitizer build's test programs (build/tsan, built by the
# test command) side by side and prints each one's outcome. A race report
# fails the run whatever the tests said, also one from a program a test
# started. A test that failed without a report is run once more, as in the
# main run: the namespace tests depend on the kernel's timing, and the
# sanitizer makes everything several times slower. The programs' output is
# kept in build/tsan/logs.
set -uo pipefail
cd "$(dirname "$0")/../build/tsan"

programs=(
  platform/korvane_platform_tests
  quic/korvane_quic_tests
  relay-lib/relay_lib_tests
  corvat-client-lib/corvat_client_tests
  mesh-vpn/mesh_vpn_helper_tests
)
logs=$PWD/logs
rm -rf "$logs"
mkdir -p "$logs"

# races <name>: prints the reports written for that program, if any.
races() { cat "$logs/$1.race".* 2>/dev/null; }

# run_program <program> [gtest arguments...]: one run, its output appended
# to the program's log; returns the program's status.
run_program() {
  local program=$1 name
  name=$(basename "$program")
  shift
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }log_path=$logs/$name.race" \
    "./$program" --gtest_brief=1 "$@" >>"$logs/$name.log" 2>&1
}

# check <program>: runs it (and its failed tests once more); 0 when it
# passed with no race reported.
check() {
  local program=$1 name status failed
  name=$(basename "$program")
  run_program "$program"
  status=$?
  if ((status != 0)) && [[ -z $(races "$name") ]]; then
    failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$logs/$name.log" | sort -u | paste -sd: -)
    if [[ -n $failed ]]; then
      echo "tsan: $name: running again: $failed"
      run_program "$program" --gtest_filter="$failed"
      status=$?
    fi
  fi
  if [[ -n $(races "$name") ]]; then
    races "$name"
    echo "tsan: $name: ThreadSanitizer reported the races above"
    return 1
  fi
  if ((status != 0)); then
    tail -n 60 "$logs/$name.log"
    echo "tsan: $name: failed (status $status); its output is in $logs/$name.log"
    return 1
  fi
  echo "tsan: $name: $(grep -E '^\[  PASSED  \]' "$logs/$name.log" | tail -n 1)"
}

pids=()
for program in "${programs[@]}"; do
  check "$program" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit "$status"
