#!/usr/bin/env bash
# Builds the Debian package from a release build, checks it with lintian (any error fails), installs
# it into a throwaway root and uses what it installed from there: the program, its manual page and
# its bash completion.
# Usage: scripts/package-test.sh [BUILD_DIR]   (default: build, the release build of scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

echo "== package (Debian)" >&2
# dpkg-dev: dpkg-shlibdeps computes Depends; groff-base and man-db render the page.
scripts/ensure-deps.sh dpkg-dev lintian groff-base man-db bash-completion file

version=$("$build/orvane-elite" --version | sed -n 's/^orvane-elite //p')
deb=$build/packages/orvane-elite_${version}_amd64.deb
rm -rf "$build/packages"
log=$(mktemp)
root=$(mktemp -d)
trap 'rm -rf "$log" "$root"' EXIT
if ! (cd "$build" && cpack -G DEB) >"$log" 2>&1 || [ ! -f "$deb" ]; then
  cat "$log" >&2
  echo "FAIL: $deb was not built" >&2
  exit 1
fi
echo "built $deb ($(stat -c %s "$deb") bytes)"

# lintian: errors fail; warnings and notes are shown. (Its remark on running as root is not.)
lintian --fail-on error --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2) |
  tee "$log" || {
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
echo "package checks passed" >&2
