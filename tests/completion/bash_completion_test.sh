#!/usr/bin/env bash
# Drives the bash completion function of orvane-elite the way bash does (COMP_WORDS, COMP_CWORD)
# against a throwaway store and working directory, and checks what it offers.
# Usage: bash_completion_test.sh COMPLETION_FILE PROGRAM [--with-bash-completion]
#   PROGRAM is the orvane-elite whose help texts (--help, then each subcommand's) name the
#   subcommands and options to expect.
#   --with-bash-completion loads the bash-completion package first, as an interactive shell does.
set -uo pipefail

completion=$(realpath "$1")
program=$(realpath "$2")
if [ "${3:-}" = --with-bash-completion ]; then
  # shellcheck disable=SC1091
  source /usr/share/bash-completion/bash_completion
fi
# shellcheck disable=SC1090
source "$completion"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/.orvane/zodir" "$work/store" "$work/cwd/inbox" "$work/cwd/records"
touch "$work/home/.orvane/zodir/room_111111111111-creator.json"
# Two creator records, one joiner; the rest are not records of a room.
for name in room_0123456789ab-creator.json room_fedcba987654-creator.json \
            room_0123456789ab-joiner.json room_0123456789ab-joiner.json.tmp \
            room_ABCDEF012345-creator.json room_XYZ-creator.json notes.txt; do
  touch "$work/store/$name"
done
mkdir "$work/store/room_aaaaaaaaaaaa-creator.json"
touch "$work/cwd/package.json" "$work/cwd/invite.json"
export HOME=$work/home
cd "$work/cwd" || exit 1

failures=0

# complete "WORD ..." CWORD: runs the completion function and prints the offers sorted, one line.
offers() {
  local -a line
  read -r -a line <<<"$1"
  # read drops empty words: "''" stands for one.
  local i
  for i in "${!line[@]}"; do
    [ "${line[i]}" = "''" ] && line[i]=
  done
  COMP_WORDS=("${line[@]}")
  COMP_CWORD=$2
  COMP_LINE="${line[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _orvane_elite orvane-elite "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" \
    2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
  local description=$1 words=$2 cword=$3 expected=$4 got
  got=$(offers "$words" "$cword")
  if [ "$got" = "$expected" ]; then
    echo "ok: $description"
  else
    echo "FAIL: $description"
    echo "  line:     $words (word $cword)"
    echo "  expected: $expected"
    echo "  got:      $got"
    failures=$((failures + 1))
  fi
}

store=$work/store
# description | words ('' is an empty word) | index of the word completed | offers, sorted
check "room ids from the default store" \
  "orvane-elite load-creator ''" 2 "room_111111111111"
check "room ids from --store-dir after the cursor" \
  "orvane-elite load-creator '' --store-dir $store" 2 "room_0123456789ab room_fedcba987654"
check "joiner room ids, by prefix" \
  "orvane-elite load-joiner room_0 --store-dir $store" 2 "room_0123456789ab"
check "no room id where the program would read the --store-dir value as the room id" \
  "orvane-elite load-creator --store-dir $store ''" 4 ""
check "the option once the room id is given" \
  "orvane-elite load-creator room_0123456789ab ''" 3 "--store-dir"
check "directories for --store-dir" \
  "orvane-elite persist-creator package.json --store-dir ''" 4 "inbox records"
check "directories for --output-dir" \
  "orvane-elite receive-files --room invite.json --output-dir in" 5 "inbox"
check "files for an artifact" \
  "orvane-elite validate-invite inv" 2 "invite.json"
check "files for --room" \
  "orvane-elite send --room pa" 3 "package.json"
check "stored room ids and files for --room" \
  "orvane-elite receive --room ''" 3 "inbox invite.json package.json records room_111111111111"
check "room ids of both kinds for --room, each once, from --store-dir after the cursor" \
  "orvane-elite send-file --room room_ --store-dir $store" 3 "room_0123456789ab room_fedcba987654"
check "--store-dir among the options of a traffic command" \
  "orvane-elite receive-files --room room_0123456789ab --st" 4 "--store-dir"
check "files for --blob" \
  "orvane-elite open --blob i" 3 "inbox invite.json"
check "last for --since" \
  "orvane-elite receive --room invite.json --since ''" 5 "last"
check "nothing for a free-text value" \
  "orvane-elite send --message ''" 3 ""
check "subcommands by prefix" \
  "orvane-elite export" 1 "export-invite export-transport export-transport-joiner"
check "options not yet given" \
  "orvane-elite send --room package.json -" 4 "--message --relay-url --store-dir"
check "seal: --message rules out --file" \
  "orvane-elite seal --message x -" 4 "--output --quiet --ttl --upload"
check "seal: --output rules out --upload and --ttl" \
  "orvane-elite seal --file package.json --output sealed -" 6 "--quiet"
check "open: --url rules out --blob" \
  "orvane-elite open --url http://x -" 4 "--key --quiet"

# Every subcommand and every option of the help text is offered.
help=$("$program" --help 2>&1)
subcommands=$(printf '%s\n' "$help" | sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p')
if [ -z "$subcommands" ]; then
  echo "FAIL: no subcommand found in the help text of $program"
  failures=$((failures + 1))
fi
expected=$(printf '%s\n' $subcommands help version --help --version | sort | tr '\n' ' ' |
  sed 's/ $//')
check "every subcommand of the help text" "orvane-elite ''" 1 "$expected"
for command in $subcommands; do
  # The subcommand's own help lists every option it takes; the general help, a few.
  wanted=$({
    printf '%s\n' "$help" |
      awk -v c="$command" '$1 == c { on = 1; next } /^  [a-z-]/ { on = 0 } on'
    "$program" "$command" --help 2>&1 | tail -n +2
  } | grep -o -- '--[a-z][a-z-]*' | sort -u)
  got=" $(offers "orvane-elite $command --" 2) "
  for option in $wanted; do
    if [[ $got != *" $option "* ]]; then
      echo "FAIL: $command: the help text's $option is not offered (offers:$got)"
      failures=$((failures + 1))
    fi
  done
done
echo "ok: the options of the help text, for $(echo $subcommands | wc -w) subcommands"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
