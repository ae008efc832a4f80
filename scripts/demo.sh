#!/usr/bin/env bash
# Builds the program and walks a room's road: generate a package.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
  >/dev/null
cmake --build build-demo -j"$(nproc)" >/dev/null
bin=build-demo/orvane-elite
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "orvane-elite --version"
$bin --version

step "The creator generates a room package offline"
$bin generate --created-at "$(date -u +%Y-%m-%dT%H:%M:%SZ)" | tee "$work/package.json"

step "The package validates"
$bin validate-package "$work/package.json"

step "The creator exports the join invite (no admin material)"
$bin export-invite "$work/package.json" | tee "$work/invite.json"

step "The joiner validates and imports the invite"
$bin validate-invite "$work/invite.json"
$bin import-invite "$work/invite.json" | tee "$work/joiner-state.json"

step "The creator imports the package"
$bin import-full "$work/package.json" > "$work/creator-state.json"
echo "creator state: $(grep -c '' "$work/creator-state.json") lines, room $(grep '"room_id"' "$work/creator-state.json")"

step "Both sides export the transport handoff; they differ only in is_admin"
$bin export-transport "$work/package.json" > "$work/handoff-creator.json"
$bin export-transport-joiner "$work/invite.json" > "$work/handoff-joiner.json"
cat "$work/handoff-creator.json"
diff "$work/handoff-creator.json" "$work/handoff-joiner.json" || true

step "Both sides keep their records in a private store and load them back"
store="$work/store"
$bin persist-creator "$work/package.json" --store-dir "$store"
$bin persist-joiner "$work/invite.json" --store-dir "$store"
room=$(sed -n 's/.*"room_id": "\(room_[0-9a-f]*\)".*/\1/p' "$work/invite.json")
ls -l "$store"
$bin load-creator "$room" --store-dir "$store" | cmp - "$work/creator-state.json" &&
  echo "load-creator prints what import-full printed"
$bin load-joiner "$room" --store-dir "$store" | cmp - "$work/joiner-state.json" &&
  echo "load-joiner prints what import-invite printed"

step "Room traffic through a Waku node (the local stand-in): the joiner sends, the creator receives"
node_out="$work/waku-node.out"
python3 tools/waku_node.py --port 0 --max-lifetime 120 >"$node_out" &
node_pid=$!
until [ -s "$node_out" ]; do sleep 0.1; done
export ORVANE_WAKU_RELAY_URL="http://127.0.0.1:$(head -n 1 "$node_out")"
mkdir "$work/inbox"
$bin receive --room "$work/package.json" >"$work/messages.txt" 2>"$work/receive.log" &
receive_pid=$!
$bin receive-files --room "$work/package.json" --output-dir "$work/inbox" 2>"$work/receive-files.log" &
files_pid=$!
until grep -q Listening "$work/receive.log" && grep -q Listening "$work/receive-files.log"; do
  sleep 0.1
done
$bin send --room "$work/invite.json" --message "Hello from the joiner. Minutes follow."
printf 'Minutes of the first meeting\n1. Nothing leaves the room.\n' >"$work/minutes.txt"
$bin send-file --room "$work/invite.json" --file "$work/minutes.txt"
# The receivers poll every 2 seconds; give them until the file has landed.
for _ in $(seq 100); do
  [ -s "$work/messages.txt" ] && [ -f "$work/inbox/minutes.txt" ] && break
  sleep 0.1
done
echo "Ctrl+C (SIGINT) to both receivers"
kill -INT "$receive_pid" "$files_pid"
wait "$receive_pid" "$files_pid"
echo "--- receive, standard output:"
cat "$work/messages.txt"
echo "--- receive, standard error:"
cat "$work/receive.log"
echo "--- receive-files, standard error:"
cat "$work/receive-files.log"
cmp "$work/minutes.txt" "$work/inbox/minutes.txt" && echo "the received file is the sent file"
kill "$node_pid"
wait "$node_pid" 2>/dev/null || true
unset ORVANE_WAKU_RELAY_URL

step "A secret for someone outside the room: sealed, left on a burn-after-read server, opened once"
burn_out="$work/burn-server.out"
python3 tools/burn_server.py --host 127.0.0.1 --port 0 --lifetime 120 >"$burn_out" &
burn_pid=$!
until [ -s "$burn_out" ]; do sleep 0.1; done
burn_url="http://127.0.0.1:$(head -n 1 "$burn_out")"
$bin seal --message "The spare key is under the third flowerpot." --upload "$burn_url" --ttl 600 \
  | tee "$work/sealed.txt"
retrieval_url=$(sed -n 1p "$work/sealed.txt")
seal_key=$(sed -n 2p "$work/sealed.txt")
echo "first retrieval:"
$bin open --url "$retrieval_url" --key "$seal_key"
echo
echo "second retrieval:"
$bin open --url "$retrieval_url" --key "$seal_key" || echo "(refused, as it should be)"
kill "$burn_pid"
wait "$burn_pid" 2>/dev/null || true
