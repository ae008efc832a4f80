#!/usr/bin/env bash
# Start-up of every offline command against `true`, in spawn pairs.
# Usage: bench/startup_bench.sh [program]     (PAIRS=n changes the 300 pairs per command)
# Without a program it builds the release binary in build-bench. Each command runs alternately
# with /bin/true (bench/spawn_pairs.c); the figure is the median of the per-pair time ratios.
# Target: every ratio at most 1.3. Sets no pass/fail threshold: read the printed ratios; on a
# loaded machine they drift, so compare two programs in one run rather than across runs.
set -euo pipefail
cd "$(dirname "$0")/.."

pairs=${PAIRS:-300}
if [ -n "${1:-}" ]; then
  bin=$(realpath "$1")
else
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
    >/dev/null
  cmake --build build-bench -j"$(nproc)" --target orvane-elite >/dev/null
  bin=$PWD/build-bench/orvane-elite
fi
# On tmpfs, persist-creator's and persist-joiner's fsync calls cost no disk write-back, which
# would otherwise be all that their figures showed.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work=$(mktemp -d /dev/shm/startup-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
# Not on /dev/shm, which may be mounted noexec; and on a disk, for the program's copy below.
tools=$(mktemp -d -p /var/tmp)
trap 'rm -rf "$work" "$tools"' EXIT

pair_tool=$tools/spawn_pairs
${CC:-cc} -O2 -std=c11 -Wall -Wextra -o "$pair_tool" bench/spawn_pairs.c
# The program runs from a copy. A file the linker has just written sits in the page cache in
# small pieces, and every start of it then takes more page faults than one of an installed
# program, written or read whole (here 76 against 70 for import-full, and 0.05 to 0.1 more on
# the ratios). A copy on a disk is cached as an installed program is; one on tmpfs is not.
cp "$bin" "$tools/program"
shown=$bin
bin=$tools/program

created=2026-12-14T09:30:00Z
"$bin" generate --created-at $created >"$work/package.json"
"$bin" export-invite "$work/package.json" >"$work/invite.json"
room=$("$bin" persist-creator "$work/package.json" --store-dir "$work/store" |
  sed 's/.*"room_id":"\([^"]*\)".*/\1/')
"$bin" persist-joiner "$work/invite.json" --store-dir "$work/store" >/dev/null
printf 'a short note\n' >"$work/note.txt"
sealed_key=$("$bin" seal --file "$work/note.txt" --output "$work/note.blob" --quiet)

echo "== start-up against true: $pairs pairs per command, median (a copy of $shown)"
run() { "$pair_tool" "$pairs" "$@"; }
run --version "$bin" --version
run generate "$bin" generate --created-at $created
run validate-package "$bin" validate-package "$work/package.json"
run validate-invite "$bin" validate-invite "$work/invite.json"
run import-full "$bin" import-full "$work/package.json"
run import-invite "$bin" import-invite "$work/invite.json"
run export-invite "$bin" export-invite "$work/package.json"
run export-transport "$bin" export-transport "$work/package.json"
run export-transport-j. "$bin" export-transport-joiner "$work/invite.json"
run persist-creator "$bin" persist-creator "$work/package.json" --store-dir "$work/store"
run persist-joiner "$bin" persist-joiner "$work/invite.json" --store-dir "$work/store"
run load-creator "$bin" load-creator "$room" --store-dir "$work/store"
run load-joiner "$bin" load-joiner "$room" --store-dir "$work/store"
run seal-message "$bin" seal --message "a short note"
run seal-file "$bin" seal --file "$work/note.txt" --quiet
run open-blob-file "$bin" open --blob "$work/note.blob" --key "$sealed_key"
