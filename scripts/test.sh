#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build and runs every
# test, as many at once as there are processors. Arguments go to ctest.
# Then builds the platform layer's tests (the runtime, its channels and their
# stress tests) with ThreadSanitizer and runs them again.
#
# With KORVANE_CHECK_TEMP=1 (as .ci/run sets it) the system temporary folder
# is listed before and after the tests, and anything new in it fails the run:
# every test removes what it made there. Off by default, because on a shared
# machine other programs create files there at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"

temp="${TMPDIR:-/tmp}"
list_temp() { find "$temp" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort; }
check_temp=${KORVANE_CHECK_TEMP:-0}
[[ $check_temp == 1 ]] && before=$(list_temp)

status=0
ctest --preset test -j "$(nproc)" "$@" || status=$?

tsan_started=$SECONDS
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target korvane_platform_tests -j "$(nproc)"
build/tsan/platform/korvane_platform_tests --gtest_brief=1 || status=$?
echo "tsan: $((SECONDS - tsan_started)) s"

if [[ $check_temp == 1 ]]; then
  left=$(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(list_temp))
  if [[ -n $left ]]; then
    echo "test: the tests left these in $temp:" >&2
    printf '%s\n' "$left" | sed 's/^/  /' >&2
    ((status != 0)) || status=1
  else
    echo "test: the tests left nothing in $temp"
  fi
fi
exit "$status"
