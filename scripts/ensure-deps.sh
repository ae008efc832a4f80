#!/usr/bin/env bash
# Installs the Debian packages the build needs, quietly, and only those that are missing.
# Usage: scripts/ensure-deps.sh [extra-package ...]
set -euo pipefail

# libmicrohttpd-dev, libsqlite3-dev and libhiredis-dev: the burn-after-read server.
packages=(g++ cmake ninja-build pkg-config python3 libssl-dev libsodium-dev libcurl4-openssl-dev
          libgtest-dev dpkg-dev iproute2 libmicrohttpd-dev libsqlite3-dev libhiredis-dev "$@")
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
log=$(mktemp)
if ! { $SUDO apt-get update -qq && \
       DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
         "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "package installation failed" >&2
  exit 1
fi
rm -f "$log"
