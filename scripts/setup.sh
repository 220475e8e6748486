#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages.
# Idempotent: when everything is present it changes nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates clang-format-14 libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev flatbuffers-compiler libflatbuffers-dev
  libssl-dev openssl libgnutls28-dev gnutls-bin libargon2-dev libicu-dev
  libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libmnl-dev libnftnl-dev libsystemd-dev
  libimgui-dev libsdl2-dev libgl-dev libegl-dev
  libzbar-dev libv4l-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev
  b3sum python3 python3-cryptography
  iproute2 nftables dnsutils util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# BLAKE3's official C sources ship inside librust-blake3-dev. Unpack that one
# package into a cache folder (without its Rust dependencies); the build
# compiles the sources from there.
cache="${KORVANE_DEPS_CACHE:-$HOME/.cache/korvane-deps}"
if [[ ! -f "$cache/blake3/c/blake3.h" ]]; then
  mkdir -p "$cache/download"
  (cd "$cache/download" && apt-get download -qq librust-blake3-dev)
  rm -rf "$cache/unpacked"
  dpkg-deb -x "$cache"/download/librust-blake3-dev_*.deb "$cache/unpacked"
  src=$(find "$cache/unpacked/usr/share/cargo/registry" -maxdepth 1 -name 'blake3-*' | head -n1)
  rm -rf "$cache/blake3"
  mkdir -p "$cache/blake3"
  cp -r "$src/c" "$cache/blake3/c"
fi
echo "setup: dependencies ready (BLAKE3 sources in $cache/blake3/c)"
