#!/usr/bin/env bash
# Runs clang-tidy (Debian's clang-tidy-16) with the checks of .clang-tidy over
# every library and program source, using the test build's compile commands.
# Usage: scripts/tidy.sh [FILE...]   (exit status 1 on any finding)
#
# clang 16 parses this g++ 12 tree with three adjustments: the language
# level is spelt c++2b, libstdc++'s <expected> is enabled by announcing the
# concepts level clang 16 implements, and Asio is told that clang has
# standard coroutines (its own detection only knows <experimental/coroutine>).
set -euo pipefail
cd "$(dirname "$0")/.."
tidy=clang-tidy-16
if ! command -v "$tidy" >/dev/null; then
  echo "tidy: $tidy is missing (apt-get install clang-tidy-16)" >&2
  exit 2
fi
if [[ ! -f build/test/compile_commands.json ]]; then
  cmake --preset test >/dev/null
fi
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files '*/src/*.cpp' 'testbed/*.cpp' 'wire/src/*.cpp' | sort -u)
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 "$tidy" -p build/test --quiet \
  --extra-arg=-std=c++2b \
  --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L \
  --extra-arg=-DASIO_HAS_CO_AWAIT=1 --extra-arg=-DASIO_HAS_STD_COROUTINE=1
