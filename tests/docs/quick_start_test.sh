#!/usr/bin/env bash
# Runs the README's Quick start as a new user would: every command of its checked blocks, in
# order, in one shell, with the program on PATH and a fresh empty HOME where ~/orvane-zodir is
# the source tree; and then all of it once more in the same shell, as someone trying it again.
# Then checks that Bob got Alice's message and file each time and that the records were kept.
# Usage: quick_start_test.sh README PROGRAM SERVER   (run from the source directory; SERVER is
# orvane-burnd)
set -uo pipefail

readme=$1
program=$2
server=$3
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d)
pid=
cleanup() {
  # The section's background jobs (the net, the receivers) share the run's process group.
  if [ -n "$pid" ]; then
    kill -- "-$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/home" "$work/bin"
ln -s "$(realpath "$program")" "$work/bin/orvane-elite"
ln -s "$(realpath "$server")" "$work/bin/orvane-burnd"
ln -s "$(pwd)" "$work/home/orvane-zodir"

# The fenced blocks that follow a "<!-- checked: quick-start -->" line, in order.
python3 - "$readme" >"$work/quick-start.sh" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
blocks = re.findall(r"^<!-- checked: quick-start -->\n```sh\n(.*?)\n```$", text, re.M | re.S)
print("\n".join(blocks))
PY
blocks=$(grep -c 'checked: quick-start' "$readme")
if [ "$blocks" -lt 5 ] || [ ! -s "$work/quick-start.sh" ]; then
  fail "the README has $blocks checked Quick start blocks"
  exit 1
fi
echo "ok: $blocks blocks, $(grep -c '' "$work/quick-start.sh") lines"

# Twice in a row: the second run starts where the first one ended (in ~/room, with its files).
cat "$work/quick-start.sh" "$work/quick-start.sh" >"$work/twice.sh"

# timeout leads a process group of its own; a section stuck waiting is ended after 6 minutes.
HOME="$work/home" PATH="$work/bin:$PATH" \
  timeout 360 bash -eu -o pipefail "$work/twice.sh" >"$work/out" 2>"$work/err" &
pid=$!
wait "$pid"
status=$?
if [ "$status" -ne 0 ]; then
  fail "the Quick start ended with status $status"
  echo "--- standard output:"
  cat "$work/out"
  echo "--- standard error:"
  cat "$work/err"
else
  echo "ok: the Quick start runs as written, twice in a row"
fi

room="$work/home/room"
grep -q '^\[[0-9:]* UTC\] Hello Bob$' "$room/bob-messages.txt" 2>/dev/null ||
  fail "Bob's receive did not print Alice's message"
[ "$(grep -cx 'Bob has the minutes' "$work/out")" = 2 ] || fail "Bob's inbox did not hold the minutes twice"
# Each run sends two messages (the greeting, and the one Bob catches up on) and one file.
[ "$(grep -cxF 'Message sent.' "$work/err")" = 4 ] || fail "standard error lacks 'Message sent.' four times"
[ "$(grep -cxF 'File sent: minutes.txt (57 bytes)' "$work/err")" = 2 ] ||
  fail "standard error lacks 'File sent: minutes.txt (57 bytes)' twice"
# Each run sealed a secret through orvane-burnd, read it once, and was refused the second time.
[ "$(grep -c 'The spare key is under the third flowerpot.' "$work/out")" = 2 ] ||
  fail "the sealed secret was not opened once in each run"
[ "$(grep -c 'read once: gone' "$work/out")" = 2 ] ||
  fail "the sealed secret was not refused the second time in each run"
# Each run made a room of its own.
for record in creator joiner; do
  [ "$(ls "$work/home/.orvane/zodir/"room_*-"$record".json 2>/dev/null | wc -l)" = 2 ] ||
    fail "not two $record records in the default store"
done
[ ! -e "$work/home/wakunet.urls" ] || fail "the net's URL file outlived the net"
# Standard error is no terminal here: no notes, no SAS fingerprint.
if grep -q 'SAS fingerprint\|orvane-elite: note' "$work/err"; then
  fail "hints reached a pipe"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "ok: Bob got the message and the file; both records are in the store"
