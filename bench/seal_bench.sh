#!/usr/bin/env bash
# Sealing and opening a large file, side by side with age (X25519 recipient, the same
# ChaCha20-Poly1305 family): wall time by hyperfine, peak memory by /usr/bin/time -v.
# Usage: bench/seal_bench.sh [size in MB, default 1000] [work directory]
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
cd "$work"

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
