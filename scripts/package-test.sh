#!/usr/bin/env bash
# Builds the Debian packages from a release build, the client's and the burn server's, checks them
# with lintian (any error fails), installs them into a throwaway root and uses what they installed
# from there: the program, its manual page and its bash completion, and one seal and open through
# the installed server, started by hand (the test machine runs no systemd).
# Usage: scripts/package-test.sh [BUILD_DIR]   (default: build, the release build of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

echo "== package (Debian)" >&2
# dpkg-dev: dpkg-shlibdeps computes Depends; groff-base and man-db render the page.
scripts/ensure-deps.sh dpkg-dev lintian groff-base man-db bash-completion file

version=$("$build/orvane-elite" --version | sed -n 's/^orvane-elite //p')
deb=$build/packages/orvane-elite_${version}_amd64.deb
server_deb=$build/packages/orvane-burnd_${version}_amd64.deb
rm -rf "$build/packages"
log=$(mktemp)
root=$(mktemp -d)
server_pid=
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null; rm -rf "$log" "$root"' EXIT
if ! (cd "$build" && cpack -G DEB) >"$log" 2>&1 || [ ! -f "$deb" ] || [ ! -f "$server_deb" ]; then
  cat "$log" >&2
  echo "FAIL: $deb and $server_deb were not both built" >&2
  exit 1
fi
echo "built $deb ($(stat -c %s "$deb") bytes) and $server_deb ($(stat -c %s "$server_deb") bytes)"

# lintian: errors fail; warnings and notes are shown. (Its remark on running as root is not.)
lintian --fail-on error --display-info "$deb" "$server_deb" \
  2> >(grep -v 'running with root privileges' >&2) | tee "$log" || {
  echo "FAIL: lintian reports errors" >&2
  exit 1
}
echo "lintian: $(grep -c '^E:' "$log" || true) errors, $(grep -c '^W:' "$log" || true) warnings," \
  "$(grep -c '^I:' "$log" || true) notes"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for wanted in libc6 libcurl4 libssl3; do
  if ! grep -Eq "(^|, )$wanted( |,|$)" <<<"$depends"; then
    echo "FAIL: Depends lacks $wanted" >&2
    exit 1
  fi
done

recommends=$(dpkg-deb -f "$deb" Recommends)
if [ "$recommends" != "bash-completion" ]; then
  echo "FAIL: Recommends is '$recommends', not bash-completion" >&2
  exit 1
fi

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
expected=$(sort <<'EOF'
./usr/bin/orvane-elite
./usr/share/bash-completion/completions/orvane-elite
./usr/share/doc/orvane-elite/README.md
./usr/share/doc/orvane-elite/changelog.gz
./usr/share/doc/orvane-elite/copyright
./usr/share/doc/orvane-elite/native-handoff-contract.md
./usr/share/fish/vendor_completions.d/orvane-elite.fish
./usr/share/man/man1/orvane-elite.1.gz
./usr/share/zsh/vendor-completions/_orvane-elite
EOF
)
if [ "$files" != "$expected" ]; then
  echo "FAIL: the package holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$files") >&2 || true
  exit 1
fi
echo "files: the $(wc -l <<<"$files") expected ones"

# The server's package: the daemon, its unit, its documents, and nothing of the client.
server_files=$(dpkg-deb -c "$server_deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
server_expected=$(sed '/^$/d' <<EOF | sort
./lib/systemd/system/orvane-burnd.service
./usr/sbin/orvane-burnd
./usr/share/doc/orvane-burnd/changelog.gz
./usr/share/doc/orvane-burnd/copyright
./usr/share/doc/orvane-burnd/examples/orvane-burnd-redis.conf
$([ ! -f docs/orvane-burnd.8 ] || echo ./usr/share/man/man8/orvane-burnd.8.gz)
EOF
)
if [ "$server_files" != "$server_expected" ]; then
  echo "FAIL: the server's package holds other files than expected:" >&2
  diff <(echo "$server_expected") <(echo "$server_files") >&2 || true
  exit 1
fi
server_depends=$(dpkg-deb -f "$server_deb" Depends)
echo "orvane-burnd Depends: $server_depends"
for wanted in libc6 libmicrohttpd12 libsqlite3-0 libhiredis0.14; do
  if ! grep -Eq "(^|, )$wanted( |,|$)" <<<"$server_depends"; then
    echo "FAIL: the server's Depends lacks $wanted" >&2
    exit 1
  fi
done
unit=$(dpkg-deb --fsys-tarfile "$server_deb" | tar -xO ./lib/systemd/system/orvane-burnd.service)
for line in DynamicUser=yes StateDirectory=orvane-burnd ProtectSystem=strict ProtectHome=yes \
  PrivateTmp=yes NoNewPrivileges=yes 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' \
  SystemCallFilter=@system-service MemoryDenyWriteExecute=yes CapabilityBoundingSet= \
  ExecStart=/usr/sbin/orvane-burnd; do
  if ! grep -Eq "^$line( |$)" <<<"$unit"; then
    echo "FAIL: the unit lacks $line" >&2
    exit 1
  fi
done
echo "server package: the $(wc -l <<<"$server_files") expected files, the unit's hardening"

dpkg -x "$deb" "$root"
bin=$root/usr/bin/orvane-elite
file -b "$bin" | grep -q "ELF 64-bit.*, stripped" || {
  echo "FAIL: the installed program is not a stripped ELF: $(file -b "$bin")" >&2
  exit 1
}
[ "$("$bin" --version)" = "orvane-elite $version" ] || {
  echo "FAIL: the installed program's version line" >&2
  exit 1
}
"$bin" generate --created-at 2026-12-14T09:30:00Z >"$root/package.json"
[ "$("$bin" validate-package "$root/package.json")" = '{"status":"ok"}' ] || {
  echo "FAIL: validate-package of the generated package" >&2
  exit 1
}
echo "installed program: --version, generate, validate-package of what it generated: ok"

tests/docs/man_page_test.sh "$root/usr/share/man/man1/orvane-elite.1.gz" "$bin"

# bash-completion finds the installed file by the command's name, as it does on first TAB.
loaded=$(XDG_DATA_DIRS=$root/usr/share bash -c \
  'source /usr/share/bash-completion/bash_completion; __load_completion orvane-elite &&
   complete -p orvane-elite')
[ "$loaded" = "complete -F _orvane_elite orvane-elite" ] || {
  echo "FAIL: bash-completion does not load the installed completion (got: $loaded)" >&2
  exit 1
}
echo "ok: bash-completion loads the installed completion by name"
bash tests/completion/bash_completion_test.sh \
  "$root/usr/share/bash-completion/completions/orvane-elite" "$bin" --with-bash-completion
# One seal and open through the installed server, started by hand on a port of its choosing.
dpkg -x "$server_deb" "$root"
"$root/usr/sbin/orvane-burnd" --version
"$root/usr/sbin/orvane-burnd" --listen 127.0.0.1:0 --store "sqlite:$root/blobs.db" \
  2>"$root/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on port' "$root/server.log" && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$root/server.log" | head -n1)
[ -n "$port" ] || {
  cat "$root/server.log" >&2
  echo "FAIL: the installed server did not start" >&2
  exit 1
}
printf 'through the installed server\n' >"$root/content"
"$bin" seal --file "$root/content" --upload "http://127.0.0.1:$port" --quiet >"$root/sealed"
"$bin" open --url "$(sed -n 1p "$root/sealed")" --key "$(sed -n 2p "$root/sealed")" \
  >"$root/opened"
cmp "$root/content" "$root/opened" || {
  echo "FAIL: what the installed server gave back differs" >&2
  exit 1
}
if "$bin" open --url "$(sed -n 1p "$root/sealed")" --key "$(sed -n 2p "$root/sealed")" \
  >/dev/null 2>&1; then
  echo "FAIL: the installed server gave a blob twice" >&2
  exit 1
fi
kill "$server_pid"
wait "$server_pid" || true
server_pid=
echo "installed server: seal --upload, open --url once, then gone: ok"
echo "package checks passed" >&2
