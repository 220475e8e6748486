#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build (and the next
# release's optimised test Home host, which the remote update case
# installs) and runs every test, as many at once as there are processors.
# Each build runs as many compilers at once as the free memory holds
# (scripts/build-jobs.sh). Arguments go to ctest.
# Then builds with ThreadSanitizer the tests of the layers that share memory
# between threads (the runtime and its channels, QUIC, the relay library and
# client, the privileged helper) and runs them again (scripts/tsan-tests.sh).
# Each phase's time is printed as it ends ("test: phase ... took N s") and
# all of them at the end; with CCACHE_STATSLOG set (as .ci/run sets it), so
# are the compiler cache's hits and misses of this run.
#
# With KORVANE_CHECK_TEMP=1 (as .ci/run sets it) the system temporary folder
# is listed before and after the tests, and anything new in it fails the run
# (each listed with what it holds, which names the test that left it):
# every test removes what it made there. Off by default, because on a shared
# machine other programs create files there at the same time.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=()
# phase <name> <command...>: runs the command and notes how long it took.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  phases+=("$name: $((SECONDS - start)) s")
  echo "test: phase \"$name\" took $((SECONDS - start)) s"
  return "$status"
}

phase packages bash scripts/setup.sh
phase "build (test preset)" bash -c 'cmake --preset test >/dev/null && cmake --build --preset test -j "$(bash scripts/build-jobs.sh)"'
# The remote update case installs a Home host of the next patch release,
# built optimised (a sanitizer build is over the update size limit).
phase "build (update candidate)" bash -c 'cmake --preset update-candidate >/dev/null &&
  cmake --build --preset update-candidate -j "$(bash scripts/build-jobs.sh)" --target korvane-test-home-host'

temp="${TMPDIR:-/tmp}"
# .X11-unix is the X servers' socket folder, which a desktop system keeps
# (systemd-tmpfiles makes it at boot); the window tests' Xvfb makes it in a
# fresh root and removes only its own socket in it, so the folder is not
# counted.
list_temp() { find "$temp" -mindepth 1 -maxdepth 1 ! -name .X11-unix -printf '%f\n' | LC_ALL=C sort; }
check_temp=${KORVANE_CHECK_TEMP:-0}
[[ $check_temp == 1 ]] && before=$(list_temp)

status=0
# A test that fails is run once more before it counts as failed: a few of
# the namespace tests depend on the kernel's timing and can fail once on a
# loaded machine. ctest's output keeps the first failure in view.
phase ctest ctest --preset test -j "$(nproc)" --repeat until-pass:2 "$@" || status=$?

phase "build (tsan preset)" bash -c \
  'cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$(bash scripts/build-jobs.sh)" --target korvane_platform_tests \
     korvane_quic_tests relay_lib_tests corvat_client_tests mesh_vpn_helper_tests korvane-test-relay korvane-transfer-peer'
phase TSan bash scripts/tsan-tests.sh || status=$?

if [[ $check_temp == 1 ]]; then
  left=$(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(list_temp))
  if [[ -n $left ]]; then
    echo "test: the tests left these in $temp:" >&2
    # What is inside names the test that left it.
    while IFS= read -r name; do
      echo "  $name" >&2
      if [[ -d $temp/$name && ! -L $temp/$name ]]; then
        { find "$temp/$name" -mindepth 1 -maxdepth 3 -printf '    %P\n' 2>/dev/null | LC_ALL=C sort | head -n 20 >&2; } || true
      fi
    done <<<"$left"
    ((status != 0)) || status=1
  else
    echo "test: the tests left nothing in $temp"
  fi
fi
echo "test: phase times:"
printf '  %s\n' "${phases[@]}"
if [[ -n ${CCACHE_STATSLOG:-} ]] && command -v ccache >/dev/null; then
  echo "test: the compiler cache in this run:"
  ccache --show-log-stats | sed 's/^/  /'
fi
exit "$status"
