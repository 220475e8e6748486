#!/usr/bin/env bash
# scripts/demo.sh with the programs of an existing build folder: refused in
# one sentence, exit 1 and nothing made without root or without TUN; then
# run twice in a row as root, and once more with --relays 2 (two linked
# relays), each run's every summary row passed (ping into the Home LAN
# and the shared file may instead be shown as not carried by design, and
# no other row), the machine's state as before, nothing of the run left
# behind.
# Usage: demo_test.sh <source folder> <build folder>
# Exit status 77 (skipped) where the demonstration cannot run.
set -euo pipefail
source=$1
build=$2
fail() {
  echo "demo_test: $*" >&2
  exit 1
}
if [[ $(id -u) -ne 0 || ! -c /dev/net/tun ]]; then
  echo "demo_test: needs root and a TUN device"
  exit 77
fi
export KORVANE_DEMO_BUILD=$build
logs=$build/demo-test-logs
export KORVANE_DEMO_LOGS=$logs
trap 'rm -rf "$logs"' EXIT

# Without root: one sentence, exit 1, no log folder made.
rm -rf "$logs"
status=0
said=$(setpriv --reuid=65534 --regid=65534 --clear-groups bash "$source/scripts/demo.sh" 2>&1) || status=$?
((status == 1)) || fail "without root it ended with $status: $said"
[[ $(printf '%s\n' "$said" | wc -l) -eq 1 && $said == *"needs root"* ]] || fail "without root it said: $said"
[[ ! -e $logs ]] || fail "without root it made $logs"
# Without a TUN device (a mount namespace whose /dev/net is empty): the
# same.
status=0
said=$(unshare --mount bash -c 'mount -t tmpfs none /dev/net && bash "$0/scripts/demo.sh"' "$source" 2>&1) ||
  status=$?
((status == 1)) || fail "without TUN it ended with $status: $said"
[[ $(printf '%s\n' "$said" | wc -l) -eq 1 && $said == *"no usable TUN device"* ]] || fail "without TUN it said: $said"
[[ ! -e $logs ]] || fail "without TUN it made $logs"
status=0
bash "$source/scripts/demo.sh" --relays 3 >/dev/null 2>&1 || status=$?
((status == 2)) || fail "--relays 3 ended with $status, not the usage error"

run=0
for relays in 1 1 2; do
  run=$((run + 1))
  status=0
  output=$(bash "$source/scripts/demo.sh" --relays "$relays" 2>&1) || status=$?
  if ((status != 0)); then
    printf '%s\n' "$output" | tail -n 80 >&2
    fail "run $run ended with $status"
  fi
  # The summary's rows: "| step | result | figure |", after its header.
  rows=$(printf '%s\n' "$output" | sed -n '/^| step | result |/,/^$/p' | sed '1,2d; /^$/d')
  [[ $(printf '%s\n' "$rows" | grep -c '^| ') -eq 11 ]] || fail "run $run: not 11 summary rows:
$rows"
  while IFS='|' read -r _ step result _; do
    step=${step# } step=${step% } result=${result# } result=${result% }
    case $result in
    passed) ;;
    "not carried by design")
      [[ $step == "ping -c 5 "* || $step == "file shared to the Home host's downloads" ]] ||
        fail "run $run: \"$step\" is not one of the steps not carried by design"
      ;;
    *) fail "run $run: \"$step\" $result
$output" ;;
    esac
  done <<<"$rows"
  [[ $output == *"machine state: links, routes, rules, nftables ruleset and network namespaces as they were before"* ]] ||
    fail "run $run: the machine's state changed:
$(printf '%s\n' "$output" | sed -n '/^machine state/,$p')"
  for log in client/korvane-host.log client/korvane-vpn-helper.log home-host/korvane-test-home-host.log \
    relay/korvane-test-relay.log; do
    [[ -s $logs/$log ]] || fail "run $run: no log $log in $logs"
  done
  # Across two relays, each passed session packets over the link.
  if ((relays == 2)); then
    counts=$(grep '^forwarded ' "$logs/relay/korvane-test-relay.log" || true)
    [[ $(printf '%s\n' "$counts" | grep -c ' linked [1-9]') -eq 2 ]] ||
      fail "run $run: not both relays passed packets over their link: $counts"
  fi
done
