#!/usr/bin/env bash
# Builds the program and walks a room's road: generate a package.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/ensure-deps.sh
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF -DBUILD_BENCH=OFF \
  >/dev/null
cmake --build build-demo -j"$(nproc)" >/dev/null
bin=build-demo/orvane-elite
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "orvane-elite --version"
$bin --version

step "The creator generates a room package offline"
$bin generate --created-at "$(date -u +%Y-%m-%dT%H:%M:%SZ)" | tee "$work/package.json"
