#!/usr/bin/env bash
# The local relay test net as a process on this host: it listens on loopback only (its relay
# websocket listeners included), bounds the content topics a node takes, says why it ends and
# takes its files with it, and refuses a used port in one line.
# Usage: wakunet_test.sh   (run from the source directory)
set -uo pipefail

net=$(pwd)/tools/wakunet/wakunet.mjs
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
wait_file() {
  for _ in $(seq $(($2 * 4))); do
    [ -s "$1" ] && return 0
    sleep 0.25
  done
  return 1
}
cd "$work" || exit 1

# A net that ends by its lifetime, started beside the main one.
node "$net" --nodes 1 --url-file short.urls --multiaddr-file short.addr --max-lifetime 4 \
  2>short.err &
short=$!
pids+=("$short")
node "$net" --nodes 2 --url-file net.urls --multiaddr-file net.addr --max-lifetime 120 2>net.err &
main=$!
pids+=("$main")
wait_file net.urls 90 || {
  fail "the net did not get ready: $(cat net.err)"
  exit 1
}
url=$(sed -n 1p net.urls)
port=${url##*:}

# Every socket the net's processes listen on is bound to 127.0.0.1: REST and relay alike.
members=" $main $(pgrep -P "$main" | tr '\n' ' ')"
listening=$(ss -Hltnp | while read -r _ _ _ local _ users; do
  for pid in $(echo "$users" | grep -o 'pid=[0-9]*' | cut -d= -f2); do
    case "$members" in *" $pid "*) echo "$local" ;; esac
  done
done | sort -u)
[ "$(echo "$listening" | grep -c .)" -ge 4 ] || fail "expected 2 REST and 2 relay listeners: $listening"
if echo "$listening" | grep -vq '^127\.0\.0\.1:'; then
  fail "listeners beyond loopback: $(echo "$listening" | tr '\n' ' ')"
fi
grep -q "^/ip4/127.0.0.1/tcp/[0-9]*/ws/p2p/" net.addr || fail "no dialable multiaddr: $(cat net.addr)"
[ "$(grep -c . net.addr)" = 2 ] || fail "expected one multiaddr per node: $(cat net.addr)"

# Content topics: 10,000 subscriptions per node, and one more is refused with 400.
python3 - "$port" <<'PY' || fail "the subscription bound"
import http.client, json, sys
port = int(sys.argv[1])
def subscribe(topics):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/relay/v1/auto/subscriptions", json.dumps(topics),
              {"Content-Type": "application/json"})
    r = c.getresponse()
    return r.status, r.read().decode()
topics = [f"/app/1/t{i}/proto" for i in range(10000)]
cases = [
    (topics, 200, "OK"),
    (topics[:5], 200, "OK"),  # already subscribed: takes no room
    (["/app/1/one-more/proto"], 400, "Subscribe failed: a node takes at most 10000 content topics"),
]
ok = True
for sent, status, body in cases:
    got = subscribe(sent)
    if got != (status, body):
        print(f"{len(sent)} topics: expected {(status, body)}, got {got}")
        ok = False
sys.exit(0 if ok else 1)
PY

# The end: the reason on standard error, and the files gone.
kill -TERM "$main"
wait "$main"
grep -qx 'wakunet: SIGTERM received; the net ends' net.err || fail "no reason for the end: $(cat net.err)"
[ ! -e net.urls ] && [ ! -e net.addr ] || fail "the net's files outlived it: $(ls)"
wait "$short"
grep -qx 'wakunet: lifetime of 4 s reached; the net ends' short.err ||
  fail "no word of the lifetime: $(cat short.err)"
[ ! -e short.urls ] && [ ! -e short.addr ] || fail "the short net's files outlived it: $(ls)"

# The key file keeps the node's peer id from one run to the next.
ids=()
for run in 1 2; do
  node "$net" --nodes 1 --url-file "key$run.urls" --multiaddr-file "key$run.addr" \
    --key-file node.key --max-lifetime 60 2>"key$run.err" &
  keyed=$!
  pids+=("$keyed")
  wait_file "key$run.addr" 60 || fail "run $run with a key file wrote no multiaddr: $(cat "key$run.err")"
  ids+=("$(sed -n 's|.*/p2p/||p' "key$run.addr")")
  kill -TERM "$keyed"
  wait "$keyed"
done
[ -n "${ids[0]}" ] && [ "${ids[0]}" = "${ids[1]}" ] || fail "the peer id changed: ${ids[*]}"
[ "$(stat -c %a node.key)" = 600 ] || fail "the key file's mode is $(stat -c %a node.key)"

# A REST port in use: one line naming it and --base-port, status 2.
python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(60)' >taken &
pids+=($!)
wait_file taken 10
taken=$(cat taken)
# As node 1's REST port, and as node 0's relay port.
for used in "2 $((taken - 1)) + node 1" "1 $((taken - 100)) + 100 + node 0"; do
  read -r nodes base _ <<<"$used"
  node "$net" --nodes "$nodes" --url-file used.urls --base-port "$base" --max-lifetime 60 2>used.err
  status=$?
  [ "$status" = 2 ] || fail "a used port ($used): exit status $status, not 2"
  expected="wakunet: port $taken (--base-port ${used#* }) is in use; give another --base-port; the net ends"
  [ "$(cat used.err)" = "$expected" ] || fail "a used port: got '$(cat used.err)', not '$expected'"
done

# A base port whose REST ports (P + i) and relay ports (P + 100 + i) of an N-node net are free.
free_base() {
  python3 - "$1" <<'PY'
import random, socket, sys
n = int(sys.argv[1])
for _ in range(200):
    base = random.randrange(20000, 40000)
    try:
        for port in [base + i for i in range(n)] + [base + 100 + i for i in range(n)]:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(base)
    break
PY
}
# Starts "net A" (one node, a key file, a pinned base port, no lifetime) and waits until ready.
start_a() {
  node "$net" --nodes 1 --url-file a.urls --multiaddr-file a.addr --key-file a.key \
    --base-port "$base" --max-lifetime 0 2>>a.err &
  a=$!
  pids+=("$a")
  wait_file a.urls 60 || fail "net A did not get ready: $(cat a.err)"
}
# Whether a message published through net B's node reaches net A's node, within 30 s.
relayed() {
  python3 - "$(cat a.urls)" "$(cat b.urls)" "$1" <<'PY'
import base64, http.client, json, sys, time, urllib.parse
def ask(url, method, path, body=None):
    host, port = url.removeprefix("http://").rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    c.request(method, path, body, {"Content-Type": "application/json"} if body else {})
    r = c.getresponse()
    return r.status, r.read().decode()
a, b, text = sys.argv[1:]
topic = "/orvane/1/restart/proto"
ask(a, "POST", "/relay/v1/auto/subscriptions", json.dumps([topic]))
payload = base64.b64encode(text.encode()).decode()
deadline = time.time() + 30
while time.time() < deadline:
    # Published again until it crosses: the mesh of the two may take a heartbeat to form.
    ask(b, "POST", "/relay/v1/auto/messages", json.dumps({"contentTopic": topic, "payload": payload}))
    time.sleep(1)
    status, body = ask(a, "GET", "/relay/v1/auto/messages/" + urllib.parse.quote(topic, safe=""))
    if status == 200 and payload in body:
        sys.exit(0)
sys.exit(1)
PY
}

# Across restarts: with --base-port and --key-file a node's multiaddr and URL stay the same, so
# that a net on another host that --peers the old multiaddr finds it again by itself; and
# --max-lifetime 0 sets no end.
base=$(free_base 1)
start_a
first_addr=$(cat a.addr)
first_url=$(cat a.urls)
[ "$first_url" = "http://127.0.0.1:$base" ] || fail "REST not on --base-port $base: $first_url"
echo "$first_addr" | grep -q "^/ip4/127.0.0.1/tcp/$((base + 100))/ws/p2p/" ||
  fail "relay not on --base-port $base + 100: $first_addr"
node "$net" --nodes 1 --url-file b.urls --peer "$first_addr" --max-lifetime 120 2>b.err &
b=$!
pids+=("$b")
wait_file b.urls 60 || fail "net B did not get ready with --peer A: $(cat b.err)"
relayed "before A's restart" || fail "nothing crossed from B to A before A's restart"
kill -TERM "$a"
wait "$a"
start_a
[ "$(cat a.addr)" = "$first_addr" ] || fail "the multiaddr changed across the restart: $first_addr, then $(cat a.addr)"
[ "$(cat a.urls)" = "$first_url" ] || fail "the URL changed across the restart: $first_url, then $(cat a.urls)"
relayed "after A's restart" || fail "B did not reach A again after A's restart: $(cat b.err)"
grep -qF "wakunet: reached --peer $first_addr again" b.err || fail "B did not say it reached A again: $(cat b.err)"
kill -0 "$a" 2>/dev/null || fail "net A with --max-lifetime 0 has ended: $(cat a.err)"

# A --peer that cannot be dialled, said within 10 s of the node's listening: a port where nothing
# listens, and the right port with another peer id (a restart without --key-file).
other_id=${ids[0]}
closed=$(free_base 1)
for wrong in "/ip4/127.0.0.1/tcp/$closed/ws/p2p/${first_addr##*/p2p/}" "${first_addr%/p2p/*}/p2p/$other_id"; do
  rm -f wrong.addr
  node "$net" --nodes 1 --url-file wrong.urls --multiaddr-file wrong.addr --peer "$wrong" \
    --max-lifetime 60 2>wrong.err &
  w=$!
  pids+=("$w")
  wait_file wrong.addr 60 || fail "the net with a wrong --peer wrote no multiaddr: $(cat wrong.err)"
  said=no
  for _ in $(seq 40); do
    grep -qF "wakunet: cannot dial --peer $wrong: " wrong.err && said=yes && break
    sleep 0.25
  done
  [ "$said" = yes ] || fail "a wrong --peer $wrong was not said within 10 s: $(cat wrong.err)"
  grep -q "its relay port or peer id may have changed" wrong.err || fail "no word of what changed: $(cat wrong.err)"
  kill -TERM "$w" 2>/dev/null
  wait "$w"
done

[ "$failures" -eq 0 ] && echo "ok: loopback only, topics bounded, the end said, a stable peer id, a used port said," \
  "the same multiaddr after a restart, a peer found again, a wrong peer said"
[ "$failures" -eq 0 ]
