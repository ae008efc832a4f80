#!/usr/bin/env bash
# The relay commands: wall time of `send-file` with a 64 KB file against `send` with a short
# message, both through the local stand-in node; then, in process, the receive loop under a
# flood of 5,000 envelopes repeated by the next poll, and the heap the seen set holds per
# envelope. Prints the figures; sets no pass/fail threshold.
# Usage: bench/relay_bench.sh   (BUILD_DIR overrides the build directory, default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-deps.sh hyperfine libbenchmark-dev python3
build=${BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=ON \
  >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
bin=$(cd "$build" && pwd)/orvane-elite
work=$(mktemp -d)
node_pid=""
trap '[ -z "$node_pid" ] || kill "$node_pid" 2>/dev/null; rm -rf "$work"' EXIT

python3 tools/waku_node.py --port 0 --max-lifetime 600 > "$work/node.port" &
node_pid=$!
until [ -s "$work/node.port" ]; do sleep 0.1; done
export ORVANE_WAKU_RELAY_URL="http://127.0.0.1:$(head -1 "$work/node.port")"

$bin generate --created-at 2026-12-14T09:30:00Z > "$work/package.json"
$bin export-invite "$work/package.json" > "$work/invite.json"
head -c 65536 /dev/urandom > "$work/file64k.bin"

echo "== send-file (64 KB) against send (short message), median wall time"
hyperfine -N --warmup 5 --runs "${RUNS:-100}" --export-json "$work/send.json" \
  -n send "$bin send --room $work/invite.json --message hello" \
  -n send-file "$bin send-file --room $work/invite.json --file $work/file64k.bin" >/dev/null
python3 - "$work/send.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"  send        {r[0]['median'] * 1e3:7.2f} ms")
print(f"  send-file   {r[1]['median'] * 1e3:7.2f} ms  ratio {r[1]['median'] / r[0]['median']:.2f}")
PY

echo "== receive: 5,000 new envelopes, then the same 5,000 again (target < 500 ms)"
echo "== seen set: heap per envelope (target <= 64 bytes)"
"$build/bench_core" --benchmark_filter='ReceiveFlood|SeenSet' 2>/dev/null | grep -E 'BM_'
