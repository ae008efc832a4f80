#!/usr/bin/env bash
# Checks the manual page: groff and man render it without a single warning, and the rendered page
# names every subcommand and every option of the program's help text.
# Usage: man_page_test.sh PAGE PROGRAM   (PAGE may be gzip-compressed, as installed)
set -uo pipefail

page=$1
program=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

source_text() {
  case $page in
    *.gz) gzip -dc -- "$page" ;;
    *) cat -- "$page" ;;
  esac
}

# All warnings on (-ww), output discarded (-z): anything said is a fault of the page.
warnings=$(source_text | groff -t -man -ww -z 2>&1)
if [ -n "$warnings" ]; then
  fail "groff -man -ww warns:"
  echo "$warnings"
else
  echo "ok: groff -man -ww -z reports nothing"
fi

# man renders it the way a user sees it, at two terminal widths; --warnings turns groff's on.
for width in 80 60; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 0 ] || [ -n "$warnings" ]; then
    fail "man --warnings -l at width $width (status $status):"
    echo "$warnings"
  else
    echo "ok: man --warnings -l at width $width: no warnings"
  fi
done

# Every subcommand and option of the help text has its place in the page.
help=$("$program" --help 2>&1)
subcommands=$(printf '%s\n' "$help" | sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p')
if [ -z "$subcommands" ]; then
  fail "no subcommand found in the help text of $program"
fi
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
missing=
for word in $subcommands $(printf '%s\n' "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -q -- "$word\b" <<<"$rendered" || missing+=" $word"
done
for section in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES \
               SECURITY "SEE ALSO"; do
  grep -q "^$section\$" <<<"$rendered" || missing+=" [section $section]"
done
if [ -n "$missing" ]; then
  fail "the page lacks:$missing"
else
  echo "ok: the page has its sections and names all $(echo $subcommands | wc -w) subcommands and every option of the help text"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
