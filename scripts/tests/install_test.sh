#!/usr/bin/env bash
# scripts/install.sh into temporary prefixes, from an existing build folder:
# the programs and the helper's unit (naming the installed helper) arrive,
# and --uninstall removes exactly that: an empty prefix is empty again, a
# file that was there before stays with its folder, and nothing outside the
# prefix is removed whatever the list says.
# Usage: install_test.sh <source folder> <build folder>
set -euo pipefail
source=$1
build=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/korvane-install-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

empty=$scratch/empty
mkdir "$empty"
bash "$source/scripts/install.sh" --prefix "$empty" --build-dir "$build" >/dev/null
for program in korvane-host korvane-vpn-helper; do
  [[ -x $empty/bin/$program ]] || fail "$program was not installed"
done
"$empty/bin/korvane-host" --version >/dev/null || fail "the installed korvane-host does not run"
unit=$empty/lib/systemd/system/korvane-vpn-helper.service
grep -qxF "ExecStart=$empty/bin/korvane-vpn-helper" "$unit" || fail "the unit does not start the installed helper"
grep -qxF "CapabilityBoundingSet=CAP_NET_ADMIN" "$unit" || fail "the unit does not limit the capabilities"
if grep -q '^ExecStopPost=' "$unit"; then fail "the unit runs something after the service stops"; fi
# Installing again over the same prefix keeps one exact list.
bash "$source/scripts/install.sh" --prefix "$empty" --build-dir "$build" >/dev/null
bash "$source/scripts/install.sh" --uninstall --prefix "$empty" >/dev/null
left=$(find "$empty" -mindepth 1)
[[ -z $left ]] || fail "--uninstall left behind: $left"

used=$scratch/used
mkdir -p "$used/bin"
echo kept >"$used/bin/other-program"
bash "$source/scripts/install.sh" --prefix "$used" --build-dir "$build" >/dev/null
bash "$source/scripts/install.sh" --uninstall --prefix "$used" >/dev/null
left=$(cd "$used" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
[[ $left == "./bin ./bin/other-program " ]] || fail "--uninstall removed or left the wrong files: $left"

# A list naming a file outside the prefix is refused before anything is
# removed.
outside=$scratch/outside
echo kept >"$outside"
mkdir -p "$empty/share/korvane-vpn"
echo kept >"$empty/share/inside"
printf 'file %s\nfile %s\n' "$empty/share/inside" "$outside" >"$empty/share/korvane-vpn/installed-files"
if bash "$source/scripts/install.sh" --uninstall --prefix "$empty" >/dev/null 2>&1; then
  fail "--uninstall followed a list naming a file outside the prefix"
fi
[[ -f $outside && -f $empty/share/inside ]] || fail "--uninstall removed files from a list it refused"
rm -r "$empty/share"

# Nothing installed: a clear refusal.
if message=$(bash "$source/scripts/install.sh" --uninstall --prefix "$empty" 2>&1); then
  fail "--uninstall of nothing succeeded"
fi
[[ $message == *"nothing installed below $empty"* ]] || fail "unexpected refusal: $message"
echo "install_test: install and --uninstall leave the prefixes as they were"
