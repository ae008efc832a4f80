#!/usr/bin/env bash
# Makes the local Waku test net (tools/wakunet) runnable: installs Node.js and npm from Debian's
# packages when either command is missing, then the net's pinned npm packages with `npm ci` when
# node_modules is missing or older than the lockfile. Quiet when there is nothing to do.
# Usage: scripts/ensure-wakunet.sh
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  scripts/ensure-deps.sh "${missing[@]}"
fi

major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$major" -lt 20 ]; then
  echo "warning: Node.js $(node --version) is older than the 20 that tools/wakunet's packages want" >&2
fi

dir=tools/wakunet
# npm ci empties node_modules first: a link to a copy shared by several checkouts is left alone,
# or every checkout would lose it.
if [ -L "$dir/node_modules" ] && [ -d "$dir/node_modules" ]; then
  :
elif [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
  echo "Installing the Waku test net's npm packages (tools/wakunet)" >&2
  log=$(mktemp)
  if ! (cd "$dir" && npm ci --no-audit --no-fund) >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "npm ci in $dir failed" >&2
    exit 1
  fi
  rm -f "$log"
  # npm ci may keep the directory's old time; the check above compares against it.
  touch "$dir/node_modules"
fi
