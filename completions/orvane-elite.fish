# fish completion for orvane-elite: subcommands, their options, file and directory names, and
# room ids from the record names in the store: for load-creator and load-joiner, and (with files)
# after --room.

# True when no argument after the subcommand and before the cursor is taken as the input or room
# id yet: the program takes the first argument that does not begin with "-", even when it is the
# value of an option.
function __orvane_elite_positional_free
    set -l tokens (commandline -opc)
    for token in $tokens[3..-1]
        if test -z "$token"; or not string match -q -- '-*' $token
            return 1
        end
    end
    return 0
end

# The room ids with a record of role $argv[1] (creator, joiner, or any: each room once) in the
# store: the --store-dir value when that option is on the line, else $HOME/.orvane/zodir.
function __orvane_elite_rooms
    set -l role $argv[1]
    set -l store $HOME/.orvane/zodir
    set -l tokens (commandline -op)
    set -l current (commandline -ct)
    for i in (seq 2 (math (count $tokens) - 1))
        if test "$tokens[$i]" = --store-dir
            set store (string replace -r '^~' -- $HOME $tokens[(math $i + 1)])
            break
        end
    end
    set -l paths $store/room_*-$role.json
    test $role = any; and set paths $store/room_*-creator.json $store/room_*-joiner.json
    for path in $paths
        test -f $path; or continue
        set -l name (string replace -r -- '-(creator|joiner)\.json$' '' (basename $path))
        string match -rq '^room_[0-9a-f]{12}$' -- $name; and echo $name
    end | sort -u
end

set -l subcommands generate validate-package import-full export-invite validate-invite \
    import-invite export-transport export-transport-joiner persist-creator persist-joiner \
    load-creator load-joiner send receive send-file receive-files seal open help version

complete -c orvane-elite -f
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -l help -s h -d 'Show the usage'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -l version -s V -d 'Show the version'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a generate -d 'Generate a new room package'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a validate-package -d 'Validate a full package'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a import-full -d 'Import a full package as creator'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a export-invite -d 'Export the join invite of a package'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a validate-invite -d 'Validate a join invite'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a import-invite -d 'Import a join invite as joiner'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a export-transport -d 'Export the transport handoff of a package'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a export-transport-joiner -d 'Export the transport handoff of an invite'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a persist-creator -d 'Save the creator record of a package'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a persist-joiner -d 'Save the joiner record of an invite'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a load-creator -d 'Load a creator record from the store'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a load-joiner -d 'Load a joiner record from the store'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a send -d 'Send an encrypted message to a room'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a receive -d 'Receive the messages of a room'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a send-file -d 'Send an encrypted file to a room'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a receive-files -d 'Receive the files of a room'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a seal -d 'Seal a message or file'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a open -d 'Open a sealed blob'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a help -d 'Show the usage'
complete -c orvane-elite -n "not __fish_seen_subcommand_from $subcommands" -a version -d 'Show the version'

# Artifact inputs: a file, where the program still expects one.
complete -c orvane-elite -n "__fish_seen_subcommand_from validate-package import-full export-invite export-transport validate-invite import-invite export-transport-joiner persist-creator persist-joiner; and __orvane_elite_positional_free" -F

complete -c orvane-elite -n "__fish_seen_subcommand_from persist-creator persist-joiner load-creator load-joiner send receive send-file receive-files" -l store-dir -x -a '(__fish_complete_directories)' -d 'Store directory'
complete -c orvane-elite -n "__fish_seen_subcommand_from load-creator; and __orvane_elite_positional_free" -a '(__orvane_elite_rooms creator)' -d 'Room id'
complete -c orvane-elite -n "__fish_seen_subcommand_from load-joiner; and __orvane_elite_positional_free" -a '(__orvane_elite_rooms joiner)' -d 'Room id'

complete -c orvane-elite -n "__fish_seen_subcommand_from generate" -l created-at -x -d 'Creation time, e.g. 2026-12-14T09:30:00Z'

complete -c orvane-elite -n "__fish_seen_subcommand_from send receive send-file receive-files" -l room -r -F -a '(__orvane_elite_rooms any)' -d 'File or stored room id'
complete -c orvane-elite -n "__fish_seen_subcommand_from send receive send-file receive-files" -l relay-url -x -d 'Base URL of the Waku node REST interface'
complete -c orvane-elite -n "__fish_seen_subcommand_from send" -l message -x -d 'Text to send'
complete -c orvane-elite -n "__fish_seen_subcommand_from send-file" -l file -r -F -d 'File to send (at most 64 KB)'
complete -c orvane-elite -n "__fish_seen_subcommand_from receive-files" -l output-dir -x -a '(__fish_complete_directories)' -d 'Existing directory for received files'

complete -c orvane-elite -n "__fish_seen_subcommand_from seal; and not __fish_seen_argument -l file" -l message -x -d 'Text to seal'
complete -c orvane-elite -n "__fish_seen_subcommand_from seal; and not __fish_seen_argument -l message" -l file -r -F -d 'File to seal'
complete -c orvane-elite -n "__fish_seen_subcommand_from seal; and not __fish_seen_argument -l upload" -l output -r -F -d 'Write the blob to this file'
complete -c orvane-elite -n "__fish_seen_subcommand_from seal; and not __fish_seen_argument -l output" -l upload -x -d 'Burn-after-read server URL'
complete -c orvane-elite -n "__fish_seen_subcommand_from seal; and not __fish_seen_argument -l output" -l ttl -x -d 'Seconds the server keeps the blob'
complete -c orvane-elite -n "__fish_seen_subcommand_from seal" -l quiet -d 'No guidance on standard error'

complete -c orvane-elite -n "__fish_seen_subcommand_from open" -l key -x -d 'Key printed by seal'
complete -c orvane-elite -n "__fish_seen_subcommand_from open; and not __fish_seen_argument -l url" -l blob -r -F -d 'Blob text or a file holding it'
complete -c orvane-elite -n "__fish_seen_subcommand_from open; and not __fish_seen_argument -l blob" -l url -x -d 'Retrieval URL (the blob is destroyed)'
complete -c orvane-elite -n "__fish_seen_subcommand_from open" -l quiet -d 'No progress on standard error'
complete -c orvane-elite -n "__fish_seen_subcommand_from receive receive-files" -l since -x -a last -d 'First the node'\''s archive since then (last, 90s, 15m, 2h, 3d, RFC 3339)'
complete -c orvane-elite -n "__fish_seen_subcommand_from receive receive-files" -l max-history -x -d 'Archived messages per request'
