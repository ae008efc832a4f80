#!/usr/bin/env bash
# Follows the README's two-machine recipe with the test net, variant (b), as written: two network
# namespaces joined by a veth pair stand in for Alice's and Bob's machines, each person has a
# fresh HOME (with ~/orvane-zodir the source tree) and one shell that runs their checked blocks
# in the README's order. What the recipe has a person carry over by hand is carried the same way:
# the multiaddr line Alice gives Bob, and invite.json on a stick. The machines' addresses of the
# README are replaced by the namespaces' own.
# Usage: two_machines_test.sh README PROGRAM   (run from the source directory; exit 77 = skipped)
set -uo pipefail

readme=$1
program=$(realpath "$2")
skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root (CI runs as root)"
command -v ip >/dev/null || skip "no ip command (iproute2; scripts/ensure-deps.sh installs it)"

ns_a=orvane-ra-$$
ns_b=orvane-rb-$$
addr_a=10.231.9.1
addr_b=10.231.9.2
work=$(mktemp -d)
cleanup() {
  exec 7>&- 8>&- 2>/dev/null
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
ip link add "ra-$$" netns "$ns_a" type veth peer name "rb-$$" netns "$ns_b" || exit 1
ip -n "$ns_a" addr add "$addr_a/24" dev "ra-$$"
ip -n "$ns_b" addr add "$addr_b/24" dev "rb-$$"
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set lo up
done
ip -n "$ns_a" link set "ra-$$" up
ip -n "$ns_b" link set "rb-$$" up

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The checked blocks, in order: "alice" or "bob", then the block, each NUL-terminated.
python3 - "$readme" >"$work/blocks" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
for who, block in re.findall(r"^<!-- checked: two-machines (alice|bob) -->\n```sh\n(.*?)\n```$", text, re.M | re.S):
    sys.stdout.write(who + "\0" + block + "\0")
PY
count=$(tr -cd '\0' <"$work/blocks" | wc -c)
if [ "$count" -lt 12 ]; then
  fail "the README has $((count / 2)) checked two-machine blocks"
  exit 1
fi

# One shell per person in their namespace, fed block by block through a FIFO.
mkdir "$work/bin"
ln -s "$program" "$work/bin/orvane-elite"
for who in alice bob; do
  mkdir "$work/$who"
  ln -s "$(pwd)" "$work/$who/orvane-zodir"
  mkfifo "$work/$who.in"
done
ip netns exec "$ns_a" env HOME="$work/alice" PATH="$work/bin:$PATH" \
  bash -eu -o pipefail <"$work/alice.in" >"$work/alice.out" 2>"$work/alice.err" &
alice_shell=$!
exec 7>"$work/alice.in"
ip netns exec "$ns_b" env HOME="$work/bob" PATH="$work/bin:$PATH" \
  bash -eu -o pipefail <"$work/bob.in" >"$work/bob.out" 2>"$work/bob.err" &
bob_shell=$!
exec 8>"$work/bob.in"

show() {
  for f in alice.out alice.err bob.out bob.err; do
    echo "--- $f:"
    cat "$work/$f"
  done
}
alice_addrs=()
n=0
while IFS= read -r -d '' who && IFS= read -r -d '' block; do
  n=$((n + 1))
  # The line Alice gave Bob, and the invite on its stick.
  if [ "$who" = bob ]; then
    if [ -s "$work/alice/room/wakunet.addr" ]; then
      line=$(cat "$work/alice/room/wakunet.addr")
      block=$(printf '%s' "$block" | sed "s|/ip4/192\.168\.1\.10/tcp/[0-9]*/ws/p2p/12D3KooW\.\.\.|$line|")
    fi
    if [ -f "$work/alice/room/invite.json" ] && [ -d "$work/bob/room" ]; then
      cp "$work/alice/room/invite.json" "$work/bob/room/invite.json"
    fi
  fi
  block=$(printf '%s' "$block" | sed "s/192\.168\.1\.10/$addr_a/g; s/192\.168\.1\.11/$addr_b/g")
  if [ "$who" = alice ]; then fd=7 shell=$alice_shell; else fd=8 shell=$bob_shell; fi
  printf '%s\necho "@@ block %d done"\n' "$block" "$n" >&"$fd"
  done_yet() { grep -qx "@@ block $n done" "$work/$who.out"; }
  for _ in $(seq 720); do
    done_yet && break
    kill -0 "$shell" 2>/dev/null || break
    sleep 0.25
  done
  if ! done_yet; then
    fail "$who's block $n did not finish (its shell $(kill -0 "$shell" 2>/dev/null && echo "is stuck" || echo "ended")):"
    printf '%s\n' "$block"
    show
    exit 1
  fi
  if [ "$who" = alice ] && [ -s "$work/alice/room/wakunet.addr" ]; then
    alice_addrs+=("$(cat "$work/alice/room/wakunet.addr")")
  fi
done <"$work/blocks"
echo "ok: $n blocks ran as written, in two namespaces"

bob_out=$(cat "$work/bob.out")
# Once from the live receive (cat messages.txt), once from the next day's catch-up.
[ "$(grep -cx '\[[0-9:]* UTC\] Hello Bob' <<<"$bob_out")" = 2 ] ||
  fail "Bob did not see 'Hello Bob' live and again from his node's archive: $bob_out"
grep -q "^/ip4/$addr_a/tcp/8745/ws/p2p/" "$work/alice.out" || fail "Alice's multiaddr is not at $addr_a:8745"
[ "${#alice_addrs[@]}" -ge 2 ] && [ "$(printf '%s\n' "${alice_addrs[@]}" | sort -u | wc -l)" = 1 ] ||
  fail "Alice's multiaddr changed between her net's starts: ${alice_addrs[*]}"
for who in alice bob; do
  [ -f "$work/$who/room/wakunet.key" ] && [ -d "$work/$who/room/archive" ] ||
    fail "$who's key and archive are not in ~/room: $(ls "$work/$who/room")"
done
[ -f "$work/alice/room/package.json" ] || fail "Alice's package is not in ~/room"
# Nothing of the room's landed in the source tree.
for f in package.json invite.json messages.txt wakunet.urls wakunet.addr wakunet.key; do
  [ ! -e "$(pwd)/$f" ] || fail "$f landed in the source tree"
done
[ "$failures" -eq 0 ] || show
[ "$failures" -eq 0 ]
