#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for the given number of seconds (default 60) from its seed corpus. Any crash,
# leak, time-out or sanitizer report fails. Usage: scripts/fuzz.sh [seconds] [target ...]
# FUZZ_BUILD_DIR names the build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
scripts/ensure-deps.sh clang libclang-rt-14-dev
build=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  mkdir -p "$work/$name"
  seeds=()
  if [ -d "fuzz/corpus/$name" ]; then
    seeds+=("fuzz/corpus/$name")
  fi
  dict=()
  if [ -f "fuzz/$name.dict" ]; then
    dict+=("-dict=fuzz/$name.dict")
  fi
  echo "== fuzz $t for ${seconds}s" >&2
  # New inputs go to a scratch corpus; the seeds in the repository are only read.
  if ! "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$work/$name-" "${dict[@]}" \
       "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log" >&2
    echo "fuzz target $t failed" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "$work/$name.log" | tail -n 3 >&2
done
echo "fuzzing passed" >&2
