#!/usr/bin/env bash
# Sealing and opening large contents, side by side with age (X25519 recipient, the same
# ChaCha20-Poly1305 family) in one run: wall time by hyperfine (median of $RUNS runs, default 5),
# peak memory by /usr/bin/time -v, at 256 MiB and 1 GiB of random content by default.
# Usage: bench/seal_bench.sh [sizes in MiB, default "256 1024"] [work directory]
# Content and outputs live in a fresh directory under /dev/shm when it has room (disk write-back
# on this kind of machine varies by seconds from run to run and would drown the comparison), else
# under /tmp. Sets no pass/fail threshold: the targets are read against the printed ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

sizes=${1:-256 1024}
runs=${RUNS:-5}
scripts/ensure-deps.sh hyperfine time age python3
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
  >/dev/null
cmake --build build-bench -j"$(nproc)" --target orvane-elite >/dev/null
bin=$repo/build-bench/orvane-elite

largest=0
for mib in $sizes; do
  [ "$mib" -gt "$largest" ] && largest=$mib
done
need_kb=$(( largest * 1024 * 6 ))  # content, two ciphertexts, two outputs, slack
if [ -n "${2:-}" ]; then
  work=$(mktemp -d "$2/seal-bench.XXXXXX")
elif [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR==2 {print $4}')" -gt "$need_kb" ] 2>/dev/null; then
  work=$(mktemp -d /dev/shm/seal-bench.XXXXXX)
else
  work=$(mktemp -d /tmp/seal-bench.XXXXXX)
fi
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

age-keygen -o age.key 2>/dev/null
recipient=$(age-keygen -y age.key)

# Peak resident memory of a shell command, in KiB.
peak_kb() { /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }

# Median and minimum of each named command of a hyperfine JSON export, one line each:
# NAME<TAB>MEDIAN<TAB>MIN.
medians() {
  python3 - "$1" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f'{r["command"]}\t{r["median"]}\t{r["min"]}')
PY
}

# One line of the report: ours against theirs, with the ratio of medians and both peaks.
report() {  # label, ours, theirs, times file, our peak KiB, their peak KiB
  python3 - "$@" <<'PY'
import sys
label, ours, theirs, times, our_kb, their_kb = sys.argv[1:7]
t = {}
for line in open(times):
    name, median, low = line.rstrip("\n").split("\t")
    t[name] = (float(median), float(low))
om, omin = t[ours]
line = f"  {label:24s} {om:6.2f} s (min {omin:5.2f})  peak {int(our_kb) / 1024:7.1f} MiB"
if theirs in t:
    tm, tmin = t[theirs]
    line += (f"   age {tm:6.2f} s, peak {int(their_kb) / 1024:6.1f} MiB   ratio x{om / tm:4.2f}"
             f" (min x{omin / tmin:4.2f})")
print(line)
PY
}

# The burn-after-read stand-in on a port of its own; its URL in $server_url.
start_server() {
  python3 "$repo/tools/burn_server.py" --lifetime 3600 > server.port &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s server.port ] && break
    sleep 0.1
  done
  server_url="http://127.0.0.1:$(head -1 server.port)"
}

# Sealing: from a file to a file, from a pipe to standard output, and to the burn server (and
# to a port where no server listens: a refused connection must fail before any sealing).
seal_cases() {  # size in MiB
  local mib=$1
  local content=content-$mib
  [ -f "$content" ] || head -c $(( mib << 20 )) /dev/urandom > "$content"
  [ -n "$server_pid" ] || start_server
  local closed="http://127.0.0.1:9"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json seal-times.json \
    -n "seal file" "$bin seal --file $content --output ./seal.blob --quiet > seal.key" \
    -n "age file" "age -e -r $recipient -o seal.age $content" \
    -n "seal pipe" "cat $content | $bin seal --file /dev/stdin --quiet > seal.printed" \
    -n "age pipe" "cat $content | age -e -r $recipient > seal.age" \
    -n "seal upload" "$bin seal --file $content --upload $server_url --quiet > seal.up || true" \
    -n "seal server down" "$bin seal --file $content --upload $closed --quiet 2>/dev/null || true" \
    >&2
  medians seal-times.json > seal-times.tsv
  local upload_note=""
  if ! "$bin" seal --file "$content" --upload "$server_url" --quiet > seal.up 2> seal.err; then
    upload_note="   (refused: $(cat seal.err))"
  fi
  echo "seal, $mib MiB of content"
  report "file -> file" "seal file" "age file" seal-times.tsv \
    "$(peak_kb "$bin seal --file $content --output ./seal.blob --quiet > seal.key")" \
    "$(peak_kb "age -e -r $recipient -o seal.age $content")"
  report "pipe -> stdout" "seal pipe" "age pipe" seal-times.tsv \
    "$(peak_kb "cat $content | $bin seal --file /dev/stdin --quiet > seal.printed")" \
    "$(peak_kb "cat $content | age -e -r $recipient > seal.age")"
  report "file -> burn server" "seal upload" "-" seal-times.tsv \
    "$(peak_kb "$bin seal --file $content --upload $server_url --quiet > seal.up || true")" 0
  [ -n "$upload_note" ] && echo "$upload_note"
  report "file -> server down" "seal server down" "-" seal-times.tsv \
    "$(peak_kb "$bin seal --file $content --upload $closed --quiet 2>/dev/null || true")" 0
  echo "  targets: file -> file ratio <= 0.6 at 1 GiB, peak <= 32 MiB; upload peak <= 64 MiB"
}

# Opening a blob file written by seal, to standard output.
open_cases() {  # size in MiB
  local mib=$1
  local content=content-$mib
  [ -f "$content" ] || head -c $(( mib << 20 )) /dev/urandom > "$content"
  # Names that are not valid base64url text, so that --blob takes them as file names.
  "$bin" seal --file "$content" --output ./open.blob --quiet > open.key
  age -e -r "$recipient" -o open.age "$content"
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json open-times.json \
    -n "open file" "$bin open --blob ./open.blob --key \$(cat open.key) > opened" \
    -n "age -d file" "age -d -i age.key -o opened.age open.age" >&2
  cmp -s opened "$content" || { echo "open gave other bytes than were sealed" >&2; exit 1; }
  medians open-times.json > open-times.tsv
  echo "open, $mib MiB of content"
  report "file -> stdout" "open file" "age -d file" open-times.tsv \
    "$(peak_kb "$bin open --blob ./open.blob --key \$(cat open.key) > opened")" \
    "$(peak_kb "age -d -i age.key -o opened.age open.age")"
  rm -f opened opened.age open.age open.blob
}

for mib in $sizes; do
  echo "== $mib MiB of random content in $work" >&2
  seal_cases "$mib"
  open_cases "$mib"
  rm -f "content-$mib" seal.blob seal.age seal.printed
done
