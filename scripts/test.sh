#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build and runs every
# test, then runs the platform layer's tests (the runtime, its channels and
# their stress tests) again under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"
ctest --preset test "$@"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target korvane_platform_tests -j "$(nproc)"
build/tsan/platform/korvane_platform_tests --gtest_brief=1
