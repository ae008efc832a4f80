# bash completion for orvane-elite                                    -*- shell-script -*-
#
# Completes subcommands, each subcommand's options, file and directory names where one is taken,
# and the room ids of load-creator and load-joiner from the record names in the store. Works with
# or without the bash-completion package (its _filedir is used when present).

_orvane_elite_subcommands="generate validate-package import-full export-invite validate-invite
import-invite export-transport export-transport-joiner persist-creator persist-joiner
load-creator load-joiner send receive send-file receive-files seal open help version"

# The options of a subcommand.
_orvane_elite_options() {
    case $1 in
        generate) echo "--created-at" ;;
        persist-creator | persist-joiner | load-creator | load-joiner) echo "--store-dir" ;;
        send) echo "--room --message --relay-url" ;;
        receive) echo "--room --relay-url --since --max-history" ;;
        send-file) echo "--room --file --relay-url" ;;
        receive-files) echo "--room --output-dir --relay-url --since --max-history" ;;
        seal) echo "--message --file --output --upload --ttl --quiet" ;;
        open) echo "--key --blob --url" ;;
    esac
}

# What the value of an option is: file, dir or text (nothing to offer). Anything else takes no
# value (--quiet) or is not an option.
_orvane_elite_value_kind() {
    case $1 in
        --room | --file | --output | --blob) echo file ;;
        --store-dir | --output-dir) echo dir ;;
        --created-at | --message | --relay-url | --key | --url | --upload | --ttl) echo text ;;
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

# The room ids with a record of the given role in a store directory.
_orvane_elite_rooms() {
    local role=$1 dir=$2 path name
    for path in "$dir"/room_*-"$role".json; do
        [[ -f $path ]] || continue
        name=${path##*/}
        name=${name%-"$role".json}
        [[ $name =~ ^room_[0-9a-f]{12}$ ]] && printf '%s\n' "$name"
    done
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
        # --store-dir anywhere on the line, after the cursor included, names the store.
        local store=${HOME-}/.orvane/zodir
        for ((i = 2; i < ${#words[@]} - 1; i++)); do
            if [[ ${words[i]} == --store-dir && i != cword ]]; then
                store=${words[i + 1]}
                store=${store/#\~/${HOME-}}
                break
            fi
        done
        mapfile -t COMPREPLY < <(compgen -W "$(_orvane_elite_rooms "$positional" "$store")" \
            -- "$cur")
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
