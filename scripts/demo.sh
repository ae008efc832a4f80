#!/usr/bin/env bash
# Builds the program and walks a room's road: generate a package, invite a joiner, keep both
# records, talk and pass a file over a relay network of two nodes (one per person), and seal a
# secret for someone outside the room. Installs what it needs; stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-deps.sh
scripts/ensure-wakunet.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
  >/dev/null
cmake --build build-demo -j"$(nproc)" >/dev/null
bin=build-demo/orvane-elite
work=$(mktemp -d)
started=()  # background processes, stopped on the way out
cleanup() {
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Headings are bold only on a terminal.
if [ -t 1 ]; then
  step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  step() { printf '\n== %s\n' "$*"; }
fi

# wait_until WHAT SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; after SECONDS,
# fails the demo naming WHAT.
wait_until() {
  local what=$1 limit=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "demo: gave up waiting for $what after $limit s" >&2
      exit 1
    fi
    sleep 0.1
  done
}
all_listening() {
  local log
  for log in "$@"; do
    grep -q Listening "$log" || return 1
  done
}
all_gone() {
  local pid
  for pid in "$@"; do
    ! kill -0 "$pid" 2>/dev/null || return 1
  done
}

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

step "Room traffic over a relay network: Alice (the creator) and Bob (a joiner), each on their own node"
net_urls="$work/wakunet.urls"
node tools/wakunet/wakunet.mjs --nodes 2 --url-file "$net_urls" --max-lifetime 300 \
  2>"$work/wakunet.log" &
started+=($!)
wait_until "the two relay nodes to mesh" 60 test -s "$net_urls"
alice_node=$(sed -n 1p "$net_urls")
bob_node=$(sed -n 2p "$net_urls")
echo "Alice's node: $alice_node   Bob's node: $bob_node"
mkdir "$work/inbox"
$bin receive --room "$work/package.json" --relay-url "$alice_node" \
  >"$work/alice-messages.txt" 2>"$work/alice-receive.log" &
alice_receive=$!
started+=($alice_receive)
$bin receive-files --room "$work/package.json" --relay-url "$alice_node" --output-dir "$work/inbox" \
  2>"$work/alice-receive-files.log" &
alice_files=$!
started+=($alice_files)
$bin receive --room "$work/invite.json" --relay-url "$bob_node" \
  >"$work/bob-messages.txt" 2>"$work/bob-receive.log" &
bob_receive=$!
started+=($bob_receive)
wait_until "the receivers to listen" 30 all_listening "$work/alice-receive.log" \
  "$work/alice-receive-files.log" "$work/bob-receive.log"

echo "Bob, through his node:"
$bin send --room "$work/invite.json" --relay-url "$bob_node" \
  --message "Hello from the joiner. Minutes follow."
printf 'Minutes of the first meeting\n1. Nothing leaves the room.\n' >"$work/minutes.txt"
$bin send-file --room "$work/invite.json" --relay-url "$bob_node" --file "$work/minutes.txt"
# The receivers poll every 2 seconds.
wait_until "Bob's message on Alice's node" 30 grep -q "Hello from the joiner" "$work/alice-messages.txt"
wait_until "Bob's file on Alice's node" 30 test -f "$work/inbox/minutes.txt"
echo "Alice, through her node:"
$bin send --room "$work/package.json" --relay-url "$alice_node" --message "Welcome, Bob. Minutes received."
wait_until "Alice's reply on Bob's node" 30 grep -q "Welcome, Bob" "$work/bob-messages.txt"

echo "Ctrl+C (SIGINT) to the three receivers"
kill -INT "$alice_receive" "$alice_files" "$bob_receive"
# Each ends after its current poll (at most 10 s) and pause.
wait_until "the receivers to stop" 30 all_gone "$alice_receive" "$alice_files" "$bob_receive"
wait "$alice_receive" "$alice_files" "$bob_receive"
echo "--- Alice's receive (her own reply comes back from her node too), standard output:"
cat "$work/alice-messages.txt"
echo "--- Alice's receive, standard error:"
cat "$work/alice-receive.log"
echo "--- Alice's receive-files, standard error:"
cat "$work/alice-receive-files.log"
echo "--- Bob's receive, standard output:"
cat "$work/bob-messages.txt"
cmp "$work/minutes.txt" "$work/inbox/minutes.txt" && echo "the file Alice received is the file Bob sent"

step "A secret for someone outside the room: sealed, left on a burn-after-read server, opened once"
burn_log="$work/orvane-burnd.log"
build-demo/orvane-burnd --listen 127.0.0.1:0 --store "sqlite:$work/blobs.db" 2>"$burn_log" &
started+=($!)
wait_until "the burn-after-read server" 20 grep -q "listening on port" "$burn_log"
burn_url="http://127.0.0.1:$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$burn_log")"
$bin seal --message "The spare key is under the third flowerpot." --upload "$burn_url" --ttl 600 \
  | tee "$work/sealed.txt"
retrieval_url=$(sed -n 1p "$work/sealed.txt")
seal_key=$(sed -n 2p "$work/sealed.txt")
echo "first retrieval:"
$bin open --url "$retrieval_url" --key "$seal_key"
echo
echo "second retrieval:"
$bin open --url "$retrieval_url" --key "$seal_key" || echo "(refused, as it should be)"
