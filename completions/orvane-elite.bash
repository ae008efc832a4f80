# bash completion for orvane-elite                                    -*- shell-script -*-
#
# Completes subcommands, each subcommand's options, file and directory names where one is taken,
# and room ids from the record names in the store: for load-creator and load-joiner, and (with
# files) after --room. Works with
# or without the bash-completion package (its _filedir is used when present).

_orvane_elite_subcommands="generate validate-package import-full export-invite validate-invite
import-invite export-transport export-transport-joiner persist-creator persist-joiner
load-creator load-joiner send receive send-file receive-files seal open help version"

# The options of a subcommand.
_orvane_elite_options() {
    case $1 in
        generate) echo "--created-at" ;;
        persist-creator | persist-joiner | load-creator | load-joiner) echo "--store-dir" ;;
        send) echo "--room --message --relay-url --store-dir" ;;
        receive) echo "--room --relay-url --since --max-history --store-dir" ;;
        send-file) echo "--room --file --relay-url --store-dir" ;;
        receive-files) echo "--room --output-dir --relay-url --since --max-history --store-dir" ;;
        seal) echo "--message --file --output --upload --ttl --quiet" ;;
        open) echo "--key --blob --url --quiet" ;;
    esac
}

# What the value of an option is: room (a stored room id or a file), file, dir or text (nothing
# to offer). Anything else takes no value (--quiet) or is not an option.
_orvane_elite_value_kind() {
    case $1 in
        --room) echo room ;;
        --file | --output | --blob) echo file ;;
        --store-dir | --output-dir) echo dir ;;
        --created-at | --message | --relay-url | --key | --url | --upload | --ttl | --max-history) echo text ;;
        --since) echo since ;;
    esac
}

# What the first positional argument is: an artifact file or a room id.
_orvane_elite_positional_kind() {
    case $1 in
        validate-package | import-full | export-invite | validate-invite | import-invite | \
            export-transport | export-transport-joiner | persist-creator | persist-joiner)
            echo file ;;
        load-creator) echo creator ;;
        load-joiner) echo joiner ;;
    esac
}

# The room ids with a record of the given role (creator, joiner, or any: each room once) in a
# store directory.
_orvane_elite_rooms() {
    local role=$1 dir=$2 path name
    local -a paths=("$dir"/room_*-"$role".json)
    [[ $role == any ]] && paths=("$dir"/room_*-creator.json "$dir"/room_*-joiner.json)
    for path in "${paths[@]}"; do
        [[ -f $path ]] || continue
        name=${path##*/}
        name=${name%-creator.json}
        name=${name%-joiner.json}
        [[ $name =~ ^room_[0-9a-f]{12}$ ]] && printf '%s\n' "$name"
    done | sort -u
}

# The store directory: the --store-dir value anywhere on the line, after the cursor included,
# else $HOME/.orvane/zodir.
_orvane_elite_store() {
    local i store=${HOME-}/.orvane/zodir
    for ((i = 2; i < ${#words[@]} - 1; i++)); do
        if [[ ${words[i]} == --store-dir && i != cword ]]; then
            store=${words[i + 1]}
            store=${store/#\~/${HOME-}}
            break
        fi
    done
    printf '%s\n' "$store"
}

_orvane_elite_files() {
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
    elif [[ ${1-} == -d ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}

_orvane_elite() {
    local cur=${COMP_WORDS[COMP_CWORD]} cword=$COMP_CWORD
    local -a words=("${COMP_WORDS[@]}")
    COMPREPLY=()

    if ((cword == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "$_orvane_elite_subcommands --help --version" \
            -- "$cur")
        return
    fi
    local command=${words[1]}
    local options
    options=$(_orvane_elite_options "$command")

    # Walk the words before the cursor as the program reads them: an option's value is the next
    # word, whatever it holds, and the first word not beginning with "-" is the input or room id,
    # even when it is the value of an option (the program does not pass over those).
    local i kind positional_taken=0
    for ((i = 2; i < cword; i++)); do
        if [[ -z ${words[i]} || ${words[i]} != -* ]]; then
            positional_taken=1
        fi
        kind=$(_orvane_elite_value_kind "${words[i]}")
        if [[ -n $kind && " $options " == *" ${words[i]} "* ]]; then
            if ((i + 1 == cword)); then
                case $kind in
                    room)
                        _orvane_elite_files
                        local -a rooms
                        mapfile -t rooms < <(compgen -W "$(_orvane_elite_rooms any \
                            "$(_orvane_elite_store)")" -- "$cur")
                        COMPREPLY+=("${rooms[@]}")
                        ;;
                    file) _orvane_elite_files ;;
                    dir) _orvane_elite_files -d ;;
                    since) mapfile -t COMPREPLY < <(compgen -W "last" -- "$cur") ;;
                esac
                return
            fi
            # The value counts as the positional argument if it does not begin with "-".
            ((i++))
            [[ -z ${words[i]} || ${words[i]} != -* ]] && positional_taken=1
        fi
    done

    local positional
    positional=$(_orvane_elite_positional_kind "$command")
    if [[ -n $positional && $positional_taken == 0 && $cur != -* ]]; then
        if [[ $positional == file ]]; then
            _orvane_elite_files
            return
        fi
        mapfile -t COMPREPLY < <(compgen -W "$(_orvane_elite_rooms "$positional" \
            "$(_orvane_elite_store)")" -- "$cur")
        return
    fi

    # Options not yet on the line (the word under the cursor aside); of two that exclude each
    # other, the one given wins.
    local others=" ${words[*]:2:cword-2} ${words[*]:cword+1} "
    local option remaining=
    for option in $options; do
        [[ $others == *" $option "* ]] || remaining+=" $option"
    done
    case $command in
        seal)
            [[ $others == *" --message "* ]] && remaining=${remaining/ --file/}
            [[ $others == *" --file "* ]] && remaining=${remaining/ --message/}
            [[ $others == *" --upload "* ]] && remaining=${remaining/ --output/}
            [[ $others == *" --output "* ]] && remaining=${remaining/ --upload/}
            [[ $others == *" --output "* ]] && remaining=${remaining/ --ttl/}
            ;;
        open)
            [[ $others == *" --url "* ]] && remaining=${remaining/ --blob/}
            [[ $others == *" --blob "* ]] && remaining=${remaining/ --url/}
            ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$remaining" -- "$cur")
}

complete -F _orvane_elite orvane-elite
