#!/usr/bin/env bash
# Start-up and throughput benchmarks of the offline commands. Prints the figures; sets no
# pass/fail threshold (targets are read against the printed ratios).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-deps.sh hyperfine jq time libbenchmark-dev
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=ON \
  >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
bin=$PWD/build-bench/orvane-elite
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

$bin generate --created-at 2026-12-14T09:30:00Z > "$work/package.json"

echo "== start-up: median wall time relative to 'true' (target <= 1.3; in pairs: startup_bench.sh)"
hyperfine -N --warmup 100 --runs 1000 --export-json "$work/startup.json" \
  'true' \
  "$bin --version" \
  "$bin generate --created-at 2026-12-14T09:30:00Z" \
  "$bin validate-package $work/package.json" \
  "$bin import-full $work/package.json" \
  "$bin export-transport $work/package.json" >/dev/null
python3 - "$work/startup.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
base = results[0]["median"]
for r in results:
    print(f"  {r['median'] * 1e3:7.3f} ms  x{r['median'] / base:4.2f}  {r['command'].split('/')[-1]}")
PY

echo "== validate-package on a 10 MB package, against jq (target ratio <= 0.5)"
python3 bench/make_big_package.py "$work/big.json" 10
ls -l "$work/big.json" | awk '{print "  input bytes:", $5}'
hyperfine -N --warmup 3 --runs 20 --export-json "$work/big.json.bench" \
  "jq length $work/big.json" \
  "$bin validate-package $work/big.json" >/dev/null
python3 - "$work/big.json.bench" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"  jq length          {r[0]['median'] * 1e3:8.1f} ms")
print(f"  validate-package   {r[1]['median'] * 1e3:8.1f} ms  ratio {r[1]['median'] / r[0]['median']:.2f}")
PY
/usr/bin/time -f "  peak memory: %M KiB" $bin validate-package "$work/big.json" >/dev/null

echo "== JSON reader throughput in process (target >= 250 MB/s)"
build-bench/bench_core --benchmark_filter=Json 2>/dev/null | grep -E 'BM_|bytes'
