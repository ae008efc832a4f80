#!/usr/bin/env bash
# Peak memory and Ctrl+C delay of `receive` and `open --url` against a hostile node whose poll
# reply is 63 MB of 3.5 million tiny elements ({"payload":"AAAA"}), from the local node stand-in.
# Usage: bench/hostile_reply_bench.sh [program ...]   (default: build/orvane-elite; give an older
# build as well to compare)
set -euo pipefail
cd "$(dirname "$0")/.."
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/orvane-elite)
count=${COUNT:-3500000}
work=$(mktemp -d)
trap 'kill $node_pid 2>/dev/null || true; rm -rf "$work"' EXIT

python3 tools/waku_node.py --port 0 --max-lifetime 600 </dev/null >"$work/port" &
node_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -n1 "$work/port")"
topic=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["topics"]["topic_msg"])' \
  tests/data/artifacts/handoff_creator.json)
topic="/orvane/1/$topic/proto"
curl -sf -X POST "$url/__control" -H 'Content-Type: application/json' \
  -d "{\"flood\":{\"topic\":\"$topic\",\"element\":\"{\\\"payload\\\":\\\"AAAA\\\"}\",\"count\":$count}}" >/dev/null
encoded=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$topic")
bytes=$(curl -sf "$url/relay/v1/auto/messages/$encoded" | wc -c)
echo "hostile reply: $bytes bytes, $count elements"

peak_of() { awk -F': ' '/Maximum resident/ {print $2}' "$1"; }
for bin in "${programs[@]}"; do
  echo "== $bin"
  # receive: one poll of the flood, then Ctrl+C; the delay is from the signal to the exit.
  /usr/bin/time -v "$bin" receive --room tests/data/artifacts/package.json --relay-url "$url" \
    >/dev/null 2>"$work/receive.err" &
  time_pid=$!
  sleep 0.5
  pid=$(pgrep -P "$time_pid" | head -n1)
  sleep 6
  start=$(date +%s.%N)
  kill -INT "$pid"
  wait "$time_pid" || true
  end=$(date +%s.%N)
  printf '  receive: peak %s KiB, Ctrl+C to exit %.1f s\n' "$(peak_of "$work/receive.err")" \
    "$(echo "$end - $start" | bc)"
  # open --url: the flood as a retrieval reply.
  /usr/bin/time -v "$bin" open --key "$(printf 'A%.0s' $(seq 43))=" \
    --url "$url/relay/v1/auto/messages/$encoded" >/dev/null 2>"$work/open.err" || true
  printf '  open --url: peak %s KiB (%s)\n' "$(peak_of "$work/open.err")" \
    "$(grep '^error' "$work/open.err" | cut -c1-80)"
done
