#!/usr/bin/env bash
# Two people on two machines: two network namespaces joined by a veth pair stand in for the
# machines, each with one test-net node that listens on its own address (the second --peers the
# first by the first's multiaddr file). Alice runs her commands in A against her node's REST
# port on A's 127.0.0.1, Bob his in B; they exchange 20 messages and 3 files each way, checked
# by content. Then A's net is stopped and started again with the same --base-port and --key-file:
# its multiaddr is the same, B's net (which was given the old one) finds it again by itself, and
# the receivers on both sides go on. Nothing but the two namespaces sees these addresses.
# Usage: two_hosts_test.sh PROGRAM   (run from the source directory; exit 77 = skipped)
set -uo pipefail

program=$(realpath "$1")
net=$(pwd)/tools/wakunet/wakunet.mjs
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root (CI runs as root)"
command -v ip >/dev/null || skip "no ip command (iproute2; scripts/ensure-deps.sh installs it)"

ns_a=orvane-a-$$
ns_b=orvane-b-$$
addr_a=10.231.7.1
addr_b=10.231.7.2
work=$(mktemp -d)
cleanup() {
  for ns in "$ns_a" "$ns_b"; do
    # Only this test's processes live in its namespaces.
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill $pids 2>/dev/null
  done
  sleep 1
  for ns in "$ns_a" "$ns_b"; do
    pids=$(ip netns pids "$ns" 2>/dev/null)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns_a" 2>"$work/netns.err" || skip "ip netns cannot make a namespace here: $(cat "$work/netns.err")"
ip netns add "$ns_b" || exit 1
ip link add "va-$$" netns "$ns_a" type veth peer name "vb-$$" netns "$ns_b" || exit 1
ip -n "$ns_a" addr add "$addr_a/24" dev "va-$$"
ip -n "$ns_b" addr add "$addr_b/24" dev "vb-$$"
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set lo up
done
ip -n "$ns_a" link set "va-$$" up
ip -n "$ns_b" link set "vb-$$" up

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }
# Waits up to $2 seconds for file $1 to be non-empty.
wait_file() {
  for _ in $(seq $(($2 * 4))); do
    [ -s "$1" ] && return 0
    sleep 0.25
  done
  return 1
}

cd "$work" || exit 1
# Each namespace has its ports to itself: nwaku's REST port will do.
start_a() {
  in_a node "$net" --nodes 1 --listen-address "$addr_a" --url-file a.urls --multiaddr-file a.addr \
    --base-port 8645 --key-file a.key --max-lifetime 300 2>>a.net.err &
  net_a=$!
}
start_a
wait_file a.addr 60 || {
  fail "node A wrote no multiaddr: $(cat a.net.err)"
  exit 1
}
in_b node "$net" --nodes 1 --listen-address "$addr_b" --url-file b.urls --peer "$(cat a.addr)" \
  --max-lifetime 300 2>b.net.err &
if ! wait_file a.urls 60 || ! wait_file b.urls 60; then
  fail "the nodes did not get ready: $(cat a.net.err b.net.err)"
  exit 1
fi
grep -q "^/ip4/$addr_a/tcp/[0-9]*/ws/p2p/" a.addr || fail "A's multiaddr is not at $addr_a: $(cat a.addr)"
alice_node=$(cat a.urls)
bob_node=$(cat b.urls)
[ "$alice_node" = "${alice_node#http://127.0.0.1:}" ] && fail "A's REST is not on 127.0.0.1: $alice_node"
# Each node listens at its own address (relay) and on its loopback (REST), nowhere else.
for side in a b; do
  addr=addr_$side
  locals=$("in_$side" ss -Hltn | awk '{print $4}' | sort)
  echo "$locals" | grep -q "^${!addr}:" || fail "nothing listens at ${!addr} in $side"
  stray=$(echo "$locals" | grep -v "^127\.0\.0\.1:\|^${!addr}:")
  [ -z "$stray" ] || fail "in $side, listeners beyond ${!addr} and 127.0.0.1: $stray"
done

"$program" generate --created-at 2026-12-14T09:30:00Z >package.json &&
  "$program" export-invite package.json >invite.json || exit 1
mkdir alice-inbox bob-inbox
in_a "$program" receive --room package.json --relay-url "$alice_node" >alice.out 2>alice.err &
in_a "$program" receive-files --room package.json --relay-url "$alice_node" \
  --output-dir alice-inbox 2>alice-files.err &
in_b "$program" receive --room invite.json --relay-url "$bob_node" >bob.out 2>bob.err &
in_b "$program" receive-files --room invite.json --relay-url "$bob_node" \
  --output-dir bob-inbox 2>bob-files.err &
sleep 1

for i in $(seq 20); do
  in_a "$program" send --room package.json --relay-url "$alice_node" --message "Alice says $i" 2>>send.err ||
    fail "Alice's send $i"
  in_b "$program" send --room invite.json --relay-url "$bob_node" --message "Bob says $i" 2>>send.err ||
    fail "Bob's send $i"
done
for i in 1 2 3; do
  head -c $((i * 9000)) /dev/urandom >"alice-$i.bin"
  head -c $((i * 7000 + 11)) /dev/urandom >"bob-$i.bin"
  in_a "$program" send-file --room package.json --relay-url "$alice_node" --file "alice-$i.bin" 2>>send.err ||
    fail "Alice's send-file $i"
  in_b "$program" send-file --room invite.json --relay-url "$bob_node" --file "bob-$i.bin" 2>>send.err ||
    fail "Bob's send-file $i"
done

# What each got from the other: every message exactly once, every file byte for byte.
complete() {
  for i in $(seq 20); do
    [ "$(grep -cx "\[[0-9:]* UTC\] Bob says $i" alice.out)" = 1 ] || return 1
    [ "$(grep -cx "\[[0-9:]* UTC\] Alice says $i" bob.out)" = 1 ] || return 1
  done
  for i in 1 2 3; do
    cmp -s "bob-$i.bin" "alice-inbox/bob-$i.bin" || return 1
    cmp -s "alice-$i.bin" "bob-inbox/alice-$i.bin" || return 1
  done
}
for _ in $(seq 60); do
  complete && break
  sleep 1
done
if complete; then
  echo "ok: 20 messages and 3 files each way between the two namespaces"
else
  fail "the exchange is incomplete after 60 s"
  for f in alice.out bob.out alice.err bob.err alice-files.err bob-files.err send.err a.net.err b.net.err; do
    echo "--- $f:"
    cat "$f"
  done
  ls -l alice-inbox bob-inbox
fi

# A's net across a restart: the same multiaddr, and everyone goes on without being told.
first_addr=$(cat a.addr)
# The net itself, not the `ip netns exec` before it (which may wait for it as its parent).
supervisor=$(pgrep -P "$net_a" -x node || echo "$net_a")
kill "$supervisor"
while kill -0 "$supervisor" 2>/dev/null; do sleep 0.2; done
wait "$net_a"
start_a
wait_file a.urls 60 || fail "A's net did not start again: $(cat a.net.err)"
[ "$(cat a.addr)" = "$first_addr" ] || fail "A's multiaddr changed: $first_addr, then $(cat a.addr)"
[ "$(cat a.urls)" = "$alice_node" ] || fail "A's URL changed: $alice_node, then $(cat a.urls)"
# B's net says when it has A's node in its relay mesh again; a message sent before may be lost.
reached="wakunet: reached --peer $first_addr again"
for _ in $(seq 120); do
  grep -qF "$reached" b.net.err && break
  sleep 0.5
done
grep -qF "$reached" b.net.err || fail "B's net did not say it reached A again: $(cat b.net.err)"
in_a "$program" send --room package.json --relay-url "$alice_node" --message "Alice is back" 2>>send.err ||
  fail "Alice's send after the restart"
in_b "$program" send --room invite.json --relay-url "$bob_node" --message "Bob saw that" 2>>send.err ||
  fail "Bob's send after the restart"
back() {
  grep -qx "\[[0-9:]* UTC\] Alice is back" bob.out && grep -qx "\[[0-9:]* UTC\] Bob saw that" alice.out
}
for _ in $(seq 60); do
  back && break
  sleep 1
done
if back; then
  echo "ok: after A's restart at the same multiaddr, a message each way"
else
  fail "no message crossed after A's restart within 60 s"
  for f in alice.out bob.out alice.err bob.err send.err a.net.err b.net.err; do
    echo "--- $f:"
    cat "$f"
  done
fi
[ "$failures" -eq 0 ]
