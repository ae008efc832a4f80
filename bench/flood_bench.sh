#!/usr/bin/env bash
# A hostile node's flood of envelopes that do not open: the local node stand-in answers 8 polls
# with 300,000 different 40-byte payloads each (2.4 million in all; AES-GCM refuses every one),
# then `[]`. Reports the peak memory of `receive` and the bytes it wrote to standard error.
# Targets: peak under 100 MB, standard error under 8 MB.
# Usage: bench/flood_bench.sh [program ...]   (default: build/orvane-elite; give an older build as
#        well to compare; POLLS and COUNT change the flood)
set -euo pipefail
cd "$(dirname "$0")/.."
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/orvane-elite)
polls=${POLLS:-8}
count=${COUNT:-300000}
work=$(mktemp -d)
node_pid=
trap '[ -z "$node_pid" ] || kill "$node_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

topic=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["topics"]["topic_msg"])' \
  tests/data/artifacts/handoff_creator.json)
topic="/orvane/1/$topic/proto"
# 48 base64 characters of zeros and the copy's index: 36 + 4 bytes, long enough for an envelope.
element="{\\\"payload\\\":\\\"$(printf 'A%.0s' $(seq 48)){n}\\\"}"

for bin in "${programs[@]}"; do
  python3 tools/waku_node.py --port 0 --max-lifetime 900 </dev/null >"$work/port" &
  node_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  url="http://127.0.0.1:$(head -n1 "$work/port")"
  curl -sf -X POST "$url/__control" -H 'Content-Type: application/json' \
    -d "{\"flood\":{\"topic\":\"$topic\",\"element\":\"$element\",\"count\":$count,\"polls\":$polls}}" \
    >/dev/null
  echo "== $bin"
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time" "$bin" receive --room tests/data/artifacts/package.json \
    --relay-url "$url" >/dev/null 2>"$work/err" &
  time_pid=$!
  # The flood is over once the stand-in has answered one poll past it.
  while :; do
    gets=$(curl -sf "$url/__control" | python3 -c 'import json,sys; print(json.load(sys.stdin)["requests"]["poll"])')
    [ "$gets" -gt "$polls" ] && break
    sleep 0.5
  done
  end=$(date +%s.%N)
  kill -INT "$(pgrep -P "$time_pid" | head -n1)"
  wait "$time_pid" || true
  kill "$node_pid"
  wait "$node_pid" 2>/dev/null || true
  node_pid=
  printf '  %d envelopes over %d polls in %.1f s\n' $((polls * count)) "$polls" \
    "$(echo "$end - $start" | bc)"
  printf '  peak memory %s KiB, standard error %s bytes (%s lines)\n' \
    "$(awk -F': ' '/Maximum resident/ {print $2}' "$work/time")" "$(wc -c <"$work/err")" \
    "$(wc -l <"$work/err")"
done
