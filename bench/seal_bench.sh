#!/usr/bin/env bash
# Sealing and opening a large file, side by side with age (X25519 recipient, the same
# ChaCha20-Poly1305 family): wall time by hyperfine, peak memory by /usr/bin/time -v.
# Usage: bench/seal_bench.sh [size in MB, default 1000] [work directory]
# SEAL_BENCH_PARTS picks the parts ("seal open" by default), OPEN_MIB the sizes of the open part
# in MiB ("256 1024"), RUNS the runs per command (5).
# The work directory defaults to a fresh one under /dev/shm when it has room (disk write-back on
# this kind of machine varies by seconds from run to run and would drown the comparison), else
# under /tmp. Sets no pass/fail threshold: the targets are read against the printed ratios.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=${1:-1000}
scripts/ensure-deps.sh hyperfine time age python3
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
  >/dev/null
cmake --build build-bench -j"$(nproc)" --target orvane-elite >/dev/null
bin=$PWD/build-bench/orvane-elite

need_kb=$(( size_mb * 1000 * 6 ))  # content, two ciphertexts, two outputs, slack
if [ -n "${2:-}" ]; then
  work=$(mktemp -d "$2/seal-bench.XXXXXX")
elif [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR==2 {print $4}')" -gt "$need_kb" ] 2>/dev/null; then
  work=$(mktemp -d /dev/shm/seal-bench.XXXXXX)
else
  work=$(mktemp -d /tmp/seal-bench.XXXXXX)
fi
trap 'rm -rf "$work"' EXIT
root=$PWD
cd "$work"

# Sealing and opening one file of $size_mb MB, side by side with age.
seal_cases() {
echo "== $size_mb MB of random content in $work" >&2
head -c $(( size_mb * 1000 * 1000 )) /dev/urandom > content
age-keygen -o age.key 2>/dev/null
recipient=$(age-keygen -y age.key)
# Names that are not valid base64url text, so that --blob takes them as file names.
"$bin" seal --file content --output ./content.blob --quiet > seal.key
age -e -r "$recipient" -o content.age content

hyperfine --warmup 1 --runs "${RUNS:-5}" --export-json times.json \
  -n "seal" "$bin seal --file content --output ./content.blob --quiet > seal.key" \
  -n "age -e" "age -e -r $recipient -o content.age content" \
  -n "open" "$bin open --blob ./content.blob --key \$(cat seal.key) > opened" \
  -n "age -d" "age -d -i age.key -o opened.age content.age" >&2

cmp -s opened content || { echo "open gave other bytes than were sealed" >&2; exit 1; }

peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
seal_kb=$(peak_kb sh -c "$bin seal --file content --output ./content.blob --quiet > seal.key")
age_e_kb=$(peak_kb age -e -r "$recipient" -o content.age content)
open_kb=$(peak_kb sh -c "$bin open --blob ./content.blob --key \$(cat seal.key) > opened")
age_d_kb=$(peak_kb age -d -i age.key -o opened.age content.age)

python3 - times.json "$size_mb" "$seal_kb" "$age_e_kb" "$open_kb" "$age_d_kb" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
size_mb = int(sys.argv[2])
seal_kb, age_e_kb, open_kb, age_d_kb = (int(v) for v in sys.argv[3:7])
content_mib = size_mb * 1e6 / 2**20
def t(name):
    r = results[name]
    return r["median"], r["min"]
print(f"content: {size_mb} MB ({content_mib:.0f} MiB)")
for ours, theirs in (("seal", "age -e"), ("open", "age -d")):
    (om, omin), (tm, tmin) = t(ours), t(theirs)
    print(f"  {ours:5s} median {om:6.2f} s (min {omin:5.2f})   {theirs}: median {tm:6.2f} s "
          f"(min {tmin:5.2f})   ratio median x{om / tm:4.2f}, min x{omin / tmin:4.2f} "
          f"(target <= 1.0)")
print(f"  peak memory: seal {seal_kb / 1024:7.1f} MiB (target <= 32)   age -e {age_e_kb / 1024:6.1f} MiB")
print(f"               open {open_kb / 1024:7.1f} MiB (target <= {1.1 * content_mib + 32:.0f})"
      f"   age -d {age_d_kb / 1024:6.1f} MiB")
PY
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
    python3 "$root/tools/burn_server.py" --download-file reply.json --lifetime 3600 > port &
    local server=$!
    trap 'kill $server 2>/dev/null || true' EXIT
    while [ ! -s port ]; do sleep 0.1; done
    local url="http://127.0.0.1:$(head -n1 port)/store/v2/burn_secret/bench"

    hyperfine --warmup 1 --runs "${RUNS:-5}" --export-json times.json \
      -n "open file" "$bin open --blob ./blob.txt --key $key > out" \
      -n "age -d file" "age -d -i age.key -o out.age content.age" \
      -n "open pipe" "cat blob.txt | $bin open --blob /dev/stdin --key $key > out" \
      -n "age -d pipe" "cat content.age | age -d -i age.key > out.age" \
      -n "open url" "$bin open --url $url --key $key > out" >&2
    cmp -s out content || { echo "open gave other bytes than were sealed" >&2; exit 1; }

    local file_kb pipe_kb url_kb age_file_kb age_pipe_kb
    file_kb=$(peak_kb sh -c "$bin open --blob ./blob.txt --key $key > out")
    pipe_kb=$(peak_kb sh -c "cat blob.txt | $bin open --blob /dev/stdin --key $key > out")
    url_kb=$(peak_kb sh -c "$bin open --url $url --key $key > out")
    age_file_kb=$(peak_kb age -d -i age.key -o out.age content.age)
    age_pipe_kb=$(peak_kb sh -c "cat content.age | age -d -i age.key > out.age")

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

peak_kb() { /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }

for part in ${SEAL_BENCH_PARTS:-seal open}; do
  case $part in
    seal) seal_cases ;;
    open) for mib in ${OPEN_MIB:-256 1024}; do open_cases "$mib"; done ;;
  esac
done
