#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages.
# Idempotent: when everything is present it changes nothing and prints one
# line. Otherwise it prints one line per step; what the package manager
# says goes to a log file (KORVANE_SETUP_LOG, by default build/setup.log),
# whose last lines and path are shown when a step fails.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
log="${KORVANE_SETUP_LOG:-$root/build/setup.log}"

# quiet <what> <command...>: runs the command with its output added to the
# log (started afresh by the run's first step); on failure shows the log's
# end and stops.
log_started=0
quiet() {
  local what=$1
  shift
  if ((!log_started)); then
    mkdir -p "$(dirname "$log")"
    : >"$log"
    log_started=1
  fi
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: failed while $what; the last lines of $log:" >&2
    tail -n 20 "$log" | sed 's/^/  /' >&2
    exit 1
  fi
}
# step <text> <command...>: one line saying what it does, then quiet.
step() {
  echo "setup: $1…"
  quiet "$@"
}

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache clang-format-14 libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev flatbuffers-compiler libflatbuffers-dev
  libssl-dev openssl libgnutls28-dev nettle-dev gnutls-bin libargon2-dev libsodium-dev libicu-dev
  libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libmnl-dev libnftnl-dev libsystemd-dev
  libimgui-dev libsdl2-dev libgl-dev libegl-dev fonts-manrope fonts-dejavu-core
  xvfb xauth libgl1-mesa-dri libglx-mesa0 x11-utils xdotool xclip imagemagick
  libzbar-dev libv4l-dev libpng-dev libjpeg-dev qrencode zlib1g-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev
  b3sum python3 python3-cryptography python3-dnspython python3-nacl
  iproute2 nftables dnsutils util-linux dbus-daemon systemd dnsmasq-base curl
  libpcap-dev tshark iputils-ping unbound avahi-daemon socat iperf3
  wireguard-go wireguard-tools linux-perf
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # tshark's package asks whether non-root users may capture; the tests
  # only read capture files, so answer no without asking.
  quiet "answering tshark's capture question" debconf-set-selections <<<"wireshark-common wireshark-common/install-setuid boolean false"
  # Packages such as unbound start their system service on installation.
  # The tests start their own resolvers and never use a system one, and a
  # fresh root without an init system has nothing to start them with: an
  # invoke-rc.d policy that refuses every start keeps them stopped (one
  # already in place is left alone).
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\n# Written by the Korvane VPN setup script while it installs packages.\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  step "reading Debian's package lists" apt-get update
  # The count includes what the named packages pull in.
  count=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
  step "installing $count packages from Debian" apt-get install -y --no-install-recommends "${missing[@]}"
  if ((own_policy)); then
    rm -f "$policy"
    trap - EXIT
  fi
fi

# BLAKE3's official C sources ship inside librust-blake3-dev. Unpack that one
# package (without its Rust dependencies) into the tree's build folder, where
# the build looks for it (KORVANE_DEPS_CACHE in the CMake cache; the same
# environment variable moves both). apt-get download checks the package
# against the signed archive index.
cache="${KORVANE_DEPS_CACHE:-$root/build/deps}"
if [[ ! -f "$cache/blake3/c/blake3.h" ]]; then
  download=$(mktemp -d "${TMPDIR:-/tmp}/korvane-deps.XXXXXX")
  trap 'rm -rf "$download"' EXIT
  # As root, apt downloads as its own unprivileged user, which must be able
  # to write the folder.
  if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then
    chown _apt "$download"
  fi
  step "fetching BLAKE3's C sources from Debian" bash -c 'cd "$1" && apt-get download librust-blake3-dev &&
    dpkg-deb -x librust-blake3-dev_*.deb unpacked' _ "$download"
  src=$(find "$download/unpacked/usr/share/cargo/registry" -maxdepth 1 -name 'blake3-*' | head -n1)
  mkdir -p "$cache"
  rm -rf "$cache/blake3"
  mkdir -p "$cache/blake3"
  cp -r "$src/c" "$cache/blake3/c"
  rm -rf "$download"
  trap - EXIT
fi
echo "setup: dependencies ready (BLAKE3 sources in $cache/blake3/c)"
