#!/usr/bin/env bash
# Sealing and opening large contents, side by side with age (X25519 recipient, the same
# ChaCha20-Poly1305 family) in one run: wall time by hyperfine (median of $RUNS runs, default 5),
# peak memory by /usr/bin/time -v, at 256 MiB and 1 GiB of random content by default.
# Usage: bench/seal_bench.sh [sizes in MiB, default "256 1024"] [work directory]
# Content and outputs live in a fresh directory under /dev/shm when it has room (disk write-back
# on this kind of machine varies by seconds from run to run and would drown the comparison), else
# under /tmp. SEAL_BENCH_PARTS picks the parts ("seal open" by default), SPOOL_DIR where open
# spools a pipe or a download (the case's own directory by default), RUNS the runs per command,
# REPLACE=1 times runs that replace the outputs of the run before instead of writing new ones,
# BIN a program built elsewhere instead of the one built here (to set two builds side by side).
# Sets no pass/fail threshold: the targets are read against the printed ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

sizes=${1:-256 1024}
runs=${RUNS:-5}
scripts/ensure-deps.sh hyperfine time age python3
if [ -n "${BIN:-}" ]; then
  bin=$(realpath "$BIN")
else
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
    >/dev/null
  cmake --build build-bench -j"$(nproc)" --target orvane-elite >/dev/null
  bin=$repo/build-bench/orvane-elite
fi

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

# The burn-after-read stand-in on a port of its own; its URL in $server_url. It reads each
# upload whole and answers with a fixed id, keeping nothing: a blob never retrieved would stay in
# its memory, and a few runs at 1 GiB would fill the machine's.
start_server() {
  python3 "$repo/tools/burn_server.py" --lifetime 3600 --upload-reply '{"id":"bench"}' \
    > server.port &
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
  # Every run writes fresh output files: replacing one first gives its pages back to the file
  # system (age truncates at the start, a rename frees the old file at the end), a cost of the
  # file system's that REPLACE=1 puts back into the figures.
  hyperfine --style basic --warmup 1 --runs "$runs" --export-json seal-times.json \
    --prepare "$fresh seal.blob seal.age seal.printed" \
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

# Opening a blob of $1 MiB of content from a file, a pipe and the burn server stand-in, side by
# side with age -d from a file and a pipe (age has no server: the URL case is read against age
# from a pipe). Reports time ratios and peak memory; targets: the pipe at most 1.3x the file,
# every way under 96 MiB of peak memory at 1 GiB.
open_cases() {
  local mib=$1
  local dir="$work/open-$mib"
  mkdir -p "$dir"
  (
    cd "$dir"
    # The spool of a pipe or a download goes where the files are (tmpfs) unless SPOOL_DIR says
    # otherwise: /tmp on a disk adds the disk's write-back to the figures.
    export TMPDIR="${SPOOL_DIR:-$dir}"
    echo "== open: $mib MiB of random content in $dir, spool in $TMPDIR" >&2
    head -c $(( mib << 20 )) /dev/urandom > content
    age-keygen -o age.key 2>/dev/null
    age -e -r "$(age-keygen -y age.key)" -o content.age content
    "$bin" seal --file content --output ./blob.txt --quiet > seal.key
    local key
    key=$(cat seal.key)
    # The server's reply holds the blob in standard base64.
    { printf '{"ciphertext":"'; tr -- '-_' '+/' < blob.txt; printf '"}'; } > reply.json
    python3 "$repo/tools/burn_server.py" --download-file reply.json --lifetime 3600 > port &
    local server=$!
    trap 'kill $server 2>/dev/null || true' EXIT
    while [ ! -s port ]; do sleep 0.1; done
    local url="http://127.0.0.1:$(head -n1 port)/store/v2/burn_secret/bench"

    hyperfine --warmup 1 --runs "$runs" --export-json times.json --prepare "$fresh out out.age" \
      -n "open file" "$bin open --blob ./blob.txt --key $key > out" \
      -n "age -d file" "age -d -i age.key -o out.age content.age" \
      -n "open pipe" "cat blob.txt | $bin open --blob /dev/stdin --key $key > out" \
      -n "age -d pipe" "cat content.age | age -d -i age.key > out.age" \
      -n "open url" "$bin open --url $url --key $key > out" >&2
    cmp -s out content || { echo "open gave other bytes than were sealed" >&2; exit 1; }

    local file_kb pipe_kb url_kb age_file_kb age_pipe_kb
    file_kb=$(peak_kb "$bin open --blob ./blob.txt --key $key > out")
    pipe_kb=$(peak_kb "cat blob.txt | $bin open --blob /dev/stdin --key $key > out")
    url_kb=$(peak_kb "$bin open --url $url --key $key > out")
    age_file_kb=$(peak_kb "age -d -i age.key -o out.age content.age")
    age_pipe_kb=$(peak_kb "cat content.age | age -d -i age.key > out.age")

    python3 - times.json "$mib" "$file_kb" "$pipe_kb" "$url_kb" "$age_file_kb" "$age_pipe_kb" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
mib = int(sys.argv[2])
file_kb, pipe_kb, url_kb, age_file_kb, age_pipe_kb = (int(v) for v in sys.argv[3:8])
print(f"open, {mib} MiB of content (median of {len(r['open file']['times'])} runs)")
rows = (("file", "open file", "age -d file", file_kb, age_file_kb),
        ("pipe", "open pipe", "age -d pipe", pipe_kb, age_pipe_kb),
        ("url", "open url", "age -d pipe", url_kb, age_pipe_kb))
for way, ours, theirs, kb, age_kb in rows:
    om, tm = r[ours]["median"], r[theirs]["median"]
    print(f"  {way:4s} {om:6.2f} s  {theirs}: {tm:6.2f} s  ratio x{om / tm:4.2f}   "
          f"peak {kb / 1024:6.1f} MiB (age {age_kb / 1024:5.1f} MiB)")
pipe_ratio = r["open pipe"]["median"] / r["open file"]["median"]
print(f"  pipe / file x{pipe_ratio:4.2f} (target <= 1.3); peak target at 1 GiB: < 96 MiB")
PY
    kill "$server" 2>/dev/null || true
  )
  rm -rf "$dir"
}

# What runs before each timed run: removing the outputs, or (REPLACE=1) nothing.
if [ "${REPLACE:-0}" = 1 ]; then fresh=true; else fresh="rm -f"; fi
parts=${SEAL_BENCH_PARTS:-seal open}
for mib in $sizes; do
  echo "== $mib MiB of random content in $work" >&2
  case " $parts " in *" seal "*) seal_cases "$mib" ;; esac
  case " $parts " in *" open "*) open_cases "$mib" ;; esac
  rm -f "content-$mib" seal.blob seal.age seal.printed
done
