#!/usr/bin/env bash
# Catching up from a node's archive: the local node stand-in with --store holds COUNT (default
# 10,000) sealed messages of the reference room, published before anyone listens; `receive
# --since 1h` prints them all (100 pages of 100) and is stopped once the last one is out.
# Reports the program's CPU time (user + system) and peak memory.
# Targets: at most 3 s of CPU and 32 MiB peak for 10,000 messages.
# Usage: bench/archive_bench.sh [program ...]   (default: build/orvane-elite)
set -euo pipefail
cd "$(dirname "$0")/.."
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/orvane-elite)
count=${COUNT:-10000}
work=$(mktemp -d)
node_pid=
trap '[ -z "$node_pid" ] || kill "$node_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

python3 tools/waku_node.py --port 0 --store --cache-capacity 50 --max-lifetime 900 \
  </dev/null >"$work/port" &
node_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -n1 "$work/port")"

# Sealed as `send` seals: a 12-byte nonce, AES-256-GCM under the room's message key, the tag.
python3 - "$url" "$count" <<'PY'
import base64, json, os, sys, urllib.request
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
url, count = sys.argv[1], int(sys.argv[2])
handoff = json.load(open("tests/data/artifacts/handoff_creator.json"))
key = bytes.fromhex(handoff["room_secrets"]["message_encryption_seed"])
topic = "/orvane/1/%s/proto" % handoff["topics"]["topic_msg"]
aead = AESGCM(key)
for i in range(count):
    nonce = os.urandom(12)
    text = ("archived message %d of the bench, a line of ordinary length" % i).encode()
    envelope = nonce + aead.encrypt(nonce, text, None)
    body = json.dumps({"contentTopic": topic, "payload": base64.b64encode(envelope).decode()})
    request = urllib.request.Request(url + "/relay/v1/auto/messages", body.encode(),
                                     {"Content-Type": "application/json"})
    urllib.request.urlopen(request).read()
PY

for bin in "${programs[@]}"; do
  /usr/bin/time -f '%U %S %M' -o "$work/time" \
    "$bin" receive --room tests/data/artifacts/package.json --relay-url "$url" --since 1h \
    >"$work/out" 2>"$work/err" &
  pid=$!
  last="archived message $((count - 1)) of the bench"
  for _ in $(seq 1200); do grep -q "$last" "$work/out" 2>/dev/null && break; sleep 0.05; done
  # /usr/bin/time's own pid is the one to signal's parent; the program is its only child.
  kill -INT "$(pgrep -P "$pid")"
  wait "$pid" || true
  read -r user sys peak_kib <"$work/time"
  lines=$(grep -c 'archived message' "$work/out" || true)
  printf '%s: %s of %s archived messages printed; CPU %.2f s (user %s, system %s); peak %.1f MiB\n' \
    "$bin" "$lines" "$count" "$(echo "$user + $sys" | bc)" "$user" "$sys" \
    "$(echo "scale=1; $peak_kib / 1024" | bc)"
done
