#!/usr/bin/env bash
# Checks the server's manual page: groff and man render it without a warning, and it names every
# flag of the server's help text.
# Usage: burnd_man_page_test.sh PAGE PROGRAM
set -uo pipefail
page=$1
program=$2
failures=0
warnings=$(groff -t -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAIL: groff -man -ww warns:"
  echo "$warnings"
  failures=$((failures + 1))
fi
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
flags=$("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$flags" ] || { echo "FAIL: no flag in the help text"; exit 1; }
missing=
for flag in $flags; do
  grep -q -- "$flag\b" <<<"$rendered" || missing+=" $flag"
done
if [ -n "$missing" ]; then
  echo "FAIL: the page lacks:$missing"
  failures=$((failures + 1))
else
  echo "ok: the page names all $(echo $flags | wc -w) flags of the help text"
fi
[ "$failures" -eq 0 ]
