#!/usr/bin/env bash
# Builds the Windows console program, build-win/orvane-elite.exe (x86_64, static: no DLL of its
# own to ship), with Debian's mingw-w64 cross compiler, and its zip,
# build-win/packages/orvane-elite-<version>-win64.zip. With --test, also runs its unit tests and
# the end-to-end suite under wine.
# Usage: scripts/build-windows.sh [--test]
set -euo pipefail
cd "$(dirname "$0")/.."

# The end-to-end suite talks to the same relay test net as the Linux one; the host build of the
# suite finds Node.js when it is configured.
if [ "${1:-}" = "--test" ]; then
  scripts/ensure-wakunet.sh
fi
# The libraries are built once per version set, outside the clone (see the script).
prefix=$(scripts/windows-deps.sh)
jobs=$(nproc)
cmake -S . -B build-win -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DWIN_DEPS_PREFIX="$prefix" >/dev/null
cmake --build build-win -j"$jobs"
# The zip a Windows user unpacks: the .exe beside the README, the handoff contract and the licence.
(cd build-win && cpack -G ZIP >/dev/null)
ls build-win/packages/orvane-elite-*-win64.zip
if [ "${1:-}" = "--test" ]; then
  # The wine server the tests leave behind (it would stay a minute) goes with them.
  trap 'WINEPREFIX="$PWD/build-win/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  ctest --test-dir build-win --output-on-failure -j"$jobs"
fi
