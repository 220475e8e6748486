#!/usr/bin/env bash
# Installs korvane-host and korvane-vpn-helper, and the helper's systemd
# unit, below a prefix (default /usr/local):
#
#   <prefix>/bin/korvane-host
#   <prefix>/bin/korvane-vpn-helper
#   <prefix>/lib/systemd/system/korvane-vpn-helper.service
#   <prefix>/share/korvane-vpn/installed-files   (what --uninstall removes)
#
# Where systemd runs and reads that unit folder (prefix /usr/local or /usr),
# the service is enabled and started. --uninstall stops and disables it and
# removes exactly the files and the folders this script made, as listed in
# installed-files.
#
#   bash scripts/install.sh [--prefix <folder>] [--build-dir <folder>]
#   bash scripts/install.sh --uninstall [--prefix <folder>]
#
# Without --build-dir it builds the optimised programs first
# (scripts/build-programs.sh); with it, it installs that build folder's
# programs as they are.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
unit=korvane-vpn-helper.service

say() { echo "install: $*"; }
fail() {
  echo "install: $*" >&2
  exit 1
}
usage() {
  echo "usage: install.sh [--prefix <folder>] [--build-dir <folder>] | --uninstall [--prefix <folder>]"
}

prefix=/usr/local
build_dir=
uninstall=0
while (($#)); do
  case $1 in
  --prefix | --build-dir)
    (($# >= 2)) || fail "$1 needs a folder"
    [[ -n $2 ]] || fail "$1 needs a folder"
    if [[ $1 == --prefix ]]; then prefix=$2; else build_dir=$2; fi
    shift 2
    ;;
  --uninstall)
    uninstall=1
    shift
    ;;
  -h | --help)
    usage
    exit 0
    ;;
  *)
    usage >&2
    exit 2
    ;;
  esac
done
[[ $prefix != *$'\n'* ]] || fail "the prefix must not hold a line break"
prefix=$(realpath -m -- "$prefix")
[[ $prefix != / ]] || fail "the prefix must be a folder below /, such as /usr/local"
manifest="$prefix/share/korvane-vpn/installed-files"
unit_dir="$prefix/lib/systemd/system"

# systemd manages services here, and reads units from the prefix's folder.
systemd_reads_units() {
  [[ -d /run/systemd/system ]] && [[ $unit_dir == /usr/local/lib/systemd/system || $unit_dir == /usr/lib/systemd/system ]]
}

remove_installed() {
  [[ -f $manifest ]] || fail "nothing installed below $prefix ($manifest is missing)"
  # The whole list is checked before anything is removed: only what lies
  # below the prefix, whatever the list says.
  local kind path files=() dirs=()
  while IFS=' ' read -r kind path; do
    [[ $path == "$prefix" || $path == "$prefix"/* ]] || fail "refusing to remove $path: not below $prefix"
    case $kind in
    file) files+=("$path") ;;
    dir) dirs+=("$path") ;;
    *) fail "unexpected line in $manifest: $kind $path" ;;
    esac
  done <"$manifest"
  if systemd_reads_units && grep -qxF "file $unit_dir/$unit" "$manifest"; then
    systemctl disable --now "$unit" >/dev/null 2>&1 || say "could not stop or disable $unit (see systemctl status $unit)"
  fi
  rm -f -- "${files[@]}" "$manifest"
  # The folders this script made, deepest first; a folder that now holds
  # something else stays.
  local i
  for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
    rmdir -- "${dirs[i]}" 2>/dev/null || say "left ${dirs[i]} in place: it holds other files"
  done
  if systemd_reads_units; then systemctl daemon-reload || true; fi
}

if ((uninstall)); then
  remove_installed
  say "removed korvane-host, korvane-vpn-helper and $unit from $prefix"
  exit 0
fi

if [[ -z $build_dir ]]; then
  bash "$root/scripts/build-programs.sh"
  build_dir="$root/build/release"
fi
[[ -f $build_dir/cmake_install.cmake ]] || fail "$build_dir is not a configured build folder"
for program in korvane-host korvane-vpn-helper; do
  [[ -x $build_dir/mesh-vpn/$program ]] || fail "$build_dir/mesh-vpn/$program is not built"
done

# An earlier installation here is removed first, so the list stays exact.
if [[ -f $manifest ]]; then remove_installed; fi

# The folders that do not exist yet, outermost first: this script made them.
made=()
for folder in "$prefix" "$prefix/bin" "$prefix/lib" "$prefix/lib/systemd" "$unit_dir" "$prefix/share" \
  "$prefix/share/korvane-vpn"; do
  [[ -e $folder ]] || made+=("$folder")
done
mkdir -p -- "$prefix/share/korvane-vpn"

log=$(mktemp "${TMPDIR:-/tmp}/korvane-install.XXXXXX")
trap 'rm -f "$log"' EXIT
if ! cmake --install "$build_dir" --prefix "$prefix" >"$log" 2>&1; then
  cat "$log" >&2
  fail "cmake --install failed"
fi
{
  for folder in "${made[@]}"; do echo "dir $folder"; done
  # CMake's list ends without a line break.
  while IFS= read -r file || [[ -n $file ]]; do echo "file $file"; done <"$build_dir/install_manifest.txt"
} >"$manifest"
for file in "$prefix/bin/korvane-host" "$prefix/bin/korvane-vpn-helper" "$unit_dir/$unit"; do
  grep -qxF "file $file" "$manifest" || fail "cmake --install did not install $file (is $build_dir configured from this tree?)"
done
say "installed korvane-host and korvane-vpn-helper in $prefix/bin, $unit in $unit_dir"

if systemd_reads_units; then
  systemctl daemon-reload
  systemctl enable --now "$unit"
  say "the helper runs as the system service $unit (systemctl status $unit)"
else
  say "the helper is not started; start it as root with $prefix/bin/korvane-vpn-helper"
fi
