#!/usr/bin/env bash
# The burn server's promises on Redis at full count: 64 parallel readers of one blob through two
# orvane-burnd processes on one Redis, 100 rounds, and 20 crashes (server and Redis killed with
# SIGKILL while 8 clients upload and retrieve). The test suite runs the same tests with 20 rounds
# and 3 crashes.
# Usage: bench/burnd_crash_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j2 --target burnd_store_tests >/dev/null
ORVANE_BURND_ROUNDS=${ORVANE_BURND_ROUNDS:-100} ORVANE_BURND_KILLS=${ORVANE_BURND_KILLS:-20} \
  "$build/burnd_store_tests" \
  --gtest_filter='BurndOnRedis.SixtyFour*:BurndOnRedis.Killed*'
