#!/usr/bin/env bash
# The whole system on this machine, as root: a relay, a Home LAN, a Home
# host and a device, each in a network namespace of its own. The device
# pairs with the Home host through the relay, connects with
# korvane-host --headless and ordinary tools (ping, dig, curl with b3sum,
# iperf3) show what crosses the tunnel, each step with its result and time,
# then a summary table and where every process's log is. Whatever it made
# is removed on success, failure or Ctrl-C, and the machine's links,
# routes, rules, nftables ruleset and network namespaces are compared with
# what they were before.
#   scripts/demo.sh [--keep] [--relays 1|2]
#   --keep       once the steps are done, the network and its programs stay
#                up (with the commands to enter each host) until Ctrl-C
#   --relays 1   one test relay between the device and the Home host (the
#                default)
#   --relays 2   two linked test relays: the device joins the first, the
#                Home host the second, and everything between them crosses
#                both on two-relay circuits
# It installs what is missing (scripts/setup.sh) and builds the optimised
# programs once in build/tunnel-bench (the release build whose seed relay
# is the rig's test relay, never the programs users install), reusing them
# after. KORVANE_DEMO_BUILD=<build folder> runs what that folder holds
# instead (the test build, for the demo test). The logs go to
# build/demo-logs/ (the last run's), or KORVANE_DEMO_LOGS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

usage() {
  echo "usage: scripts/demo.sh [--keep] [--relays 1|2]" >&2
  exit 2
}
arguments=()
while (($#)); do
  case $1 in
  --keep) arguments+=(--keep) ;;
  --relays)
    [[ ${2:-} == 1 || ${2:-} == 2 ]] || usage
    arguments+=(--relays "$2")
    shift
    ;;
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  *) usage ;;
  esac
  shift
done

# What the machine must allow, before anything is installed or changed.
if [[ $(id -u) -ne 0 ]]; then
  echo "demo: this needs root, to make network namespaces and a TUN device; run it as root (sudo bash scripts/demo.sh)." >&2
  exit 1
fi
# A character device that opens (opening a missing one would create a file).
if [[ ! -c /dev/net/tun ]] || ! { exec 3<>/dev/net/tun; } 2>/dev/null; then
  echo "demo: this machine has no usable TUN device (/dev/net/tun); load the tun module or allow it in this container." >&2
  exit 1
fi
exec 3>&-
if [[ ! -e /proc/self/ns/net ]] || { command -v unshare >/dev/null && ! unshare --net true 2>/dev/null; }; then
  echo "demo: this machine does not allow network namespaces; run it where they are allowed (a container needs CAP_SYS_ADMIN)." >&2
  exit 1
fi

if [[ -n ${KORVANE_DEMO_BUILD:-} ]]; then
  build=$KORVANE_DEMO_BUILD
else
  bash scripts/setup.sh >&2
  build="$root/build/tunnel-bench"
  log="$build/demo-build.log"
  mkdir -p "$build"
  jobs=$(bash "$root/scripts/build-jobs.sh")
  echo "demo: building the programs (release, $jobs at once) in build/tunnel-bench; the first time takes a while…" >&2
  if ! { cmake --preset tunnel-bench && cmake --build --preset tunnel-bench -j "$jobs" --target korvane-demo; } \
    >"$log" 2>&1; then
    echo "demo: the build failed; the last lines of $log:" >&2
    tail -n 30 "$log" | sed 's/^/  /' >&2
    exit 1
  fi
fi
driver="$build/testbed/demo/korvane-demo"
if [[ ! -x $driver ]]; then
  echo "demo: $driver is not built" >&2
  exit 1
fi
logs=${KORVANE_DEMO_LOGS:-$root/build/demo-logs}
rm -rf "$logs"
mkdir -p "$logs"

before=$(mktemp "${TMPDIR:-/tmp}/korvane-demo-before.XXXXXX")
after=$(mktemp "${TMPDIR:-/tmp}/korvane-demo-after.XXXXXX")
if ! "$driver" --network-state >"$before"; then
  rm -f "$before" "$after"
  echo "demo: could not read this machine's network state with ip and nft" >&2
  exit 1
fi

pid=
interrupted=0
# Ctrl-C reaches the driver only through here: it runs in a session of its
# own, so that the terminal's signal does not end its programs out of order.
on_signal() {
  interrupted=1
  [[ -n $pid ]] && kill -INT "$pid" 2>/dev/null || true
}
trap on_signal INT TERM HUP

# What a driver that could not finish its teardown (killed outright) left:
# the processes in its namespaces, by their process IDs, then the
# namespaces and the rig's folder.
remove_remains() {
  local name
  for name in $(ip netns list 2>/dev/null | awk -v prefix="korvane-tb-$pid-" 'index($1, prefix) == 1 { print $1 }'); do
    ip netns pids "$name" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns delete "$name" 2>/dev/null || true
  done
  rm -rf "${TMPDIR:-/tmp}"/korvane-rig-"$pid"-* 2>/dev/null || true
}

status=0
setsid "$driver" --logs "$logs" "${arguments[@]}" &
pid=$!
# `wait` returns early when a trapped signal arrives: wait again until the
# driver has ended.
while :; do
  wait "$pid" && status=0 || status=$?
  kill -0 "$pid" 2>/dev/null || break
done
remove_remains

"$driver" --network-state "$pid" >"$after" || true
if diff -u "$before" "$after" >"$after.diff"; then
  echo "machine state: links, routes, rules, nftables ruleset and network namespaces as they were before"
else
  echo "machine state: DIFFERENT from before the demo:"
  tail -n +3 "$after.diff" | grep '^[-+]' | sed 's/^/  /'
  status=1
fi
rm -f "$before" "$after" "$after.diff"
if ((interrupted && status != 0)); then
  echo "demo: interrupted; everything it made was removed" >&2
  exit 130
fi
exit "$status"
