#!/usr/bin/env bash
# Builds and runs every test: a normal build, then the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, then every fuzz target for a short time, then the format check and
# the order of the rooms, then the Windows build under wine. Any failure or sanitizer report
# fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# openssl: the TLS tests make a throwaway certificate with it; the Redis store's tests start a
# redis-server of their own.
scripts/ensure-deps.sh clang-format-14 openssl redis-server
# Node.js and the npm packages of the relay test net that the end-to-end tests start.
scripts/ensure-wakunet.sh

jobs=$(nproc)
echo "== build (release)" >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
echo "== tests (release)" >&2
ctest --test-dir build --output-on-failure -j"$jobs"
scripts/package-test.sh build

echo "== build (address + undefined sanitizers)" >&2
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests (address + undefined sanitizers)" >&2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== fuzzing (each target briefly; scripts/fuzz.sh SECONDS for longer runs)" >&2
scripts/fuzz.sh "${FUZZ_SECONDS:-15}"

echo "== format" >&2
git ls-files '*.cpp' '*.hpp' | xargs clang-format-14 --dry-run --Werror
echo "== rooms include only rooms below them" >&2
scripts/check-rooms.py src/seal src/relay

# The Windows build, cross-compiled and tested under wine. Its libraries are built once per
# machine (10 to 30 minutes) and cached outside the clone; skip it only by saying so.
if [ "${ORVANE_SKIP_WINDOWS:-0}" = 1 ]; then
  echo "== Windows build: skipped (ORVANE_SKIP_WINDOWS=1)" >&2
else
  echo "== build and tests (Windows, under wine)" >&2
  scripts/build-windows.sh --test
fi
echo "all checks passed" >&2
