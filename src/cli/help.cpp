#include "cli/help.hpp"

namespace cli {

// Kept byte for byte: scripts and people compare it.
const std::string_view kHelpText =
    R"HELP(orvane-elite — native companion CLI for elite offline ceremony
[DEV CLI — not the final operator UX]

USAGE:
  orvane-elite <SUBCOMMAND> [OPTIONS]

SUBCOMMANDS:
  generate                 Generate a new elite offline ceremony package
                             --created-at <ISO8601>  (required)
                           Output: full package JSON on stdout

  validate-package         Validate a full elite package
                             [<package.json> | -]  (default: stdin)
                           Output: {"status":"ok"} on success

  import-full              Import a full package as creator/admin
                             [<package.json> | -]  (default: stdin)
                           Output: materialized creator state JSON

  export-invite            Export a join invite from a full package
                             [<package.json> | -]  (default: stdin)
                           Output: join invite JSON (no admin material)

  validate-invite          Validate a join invite
                             [<invite.json> | -]  (default: stdin)
                           Output: {"status":"ok"} on success

  import-invite            Import a join invite as joiner
                             [<invite.json> | -]  (default: stdin)
                           Output: materialized joiner state JSON

  export-transport         Export transport handoff from a full package (creator/admin)
                             [<package.json> | -]  (default: stdin)
                           Output: TransportHandoff JSON (no k_room, no admin_seed,
                                   no admission_secret, no constitution)
                           Spec:   docs/specs/native-handoff-contract.md

  export-transport-joiner  Export transport handoff from a join invite (joiner)
                             [<invite.json> | -]  (default: stdin)
                           Output: TransportHandoff JSON (is_admin=false)
                           Spec:   docs/specs/native-handoff-contract.md

  persist-creator          Import a full package and save creator record to local store
                             [<package.json> | -]       (default: stdin)
                             [--store-dir <dir>]         (default: $HOME/.orvane/zodir/)
                           Output: {"status":"ok","room_id":"..."}

  persist-joiner           Import a join invite and save joiner record to local store
                             [<invite.json> | -]         (default: stdin)
                             [--store-dir <dir>]         (default: $HOME/.orvane/zodir/)
                           Output: {"status":"ok","room_id":"..."}

  load-creator             Load and materialize creator state from local store
                             <room_id>                   (required, e.g. room_72cd6e8422c4)
                             [--store-dir <dir>]         (default: $HOME/.orvane/zodir/)
                           Output: materialized creator state JSON

  load-joiner              Load and materialize joiner state from local store
                             <room_id>                   (required)
                             [--store-dir <dir>]         (default: $HOME/.orvane/zodir/)
                           Output: materialized joiner state JSON

  send                     Send an encrypted message to a room via Waku relay
                             --room <package.json>     (room package or invite file)
                             --message <text>          (plaintext message to send)
                             [--relay-url <url>]       (default: $ORVANE_WAKU_RELAY_URL)
                           Derives encryption key + topic from k_room, encrypts with
                           AES-256-GCM, POSTs envelope to Waku relay.

  receive                  Receive and decrypt messages from a room via Waku relay
                             --room <package.json>     (room package or invite file)
                             [--relay-url <url>]       (default: $ORVANE_WAKU_RELAY_URL)
                           Polls Waku relay every 2 seconds. Decrypts and prints each
                           message with timestamp. Runs until Ctrl+C.

  send-file                Send an encrypted file to a room via Waku relay
                             --room <package.json>     (room package or invite file)
                             --file <path>             (file to send, max 64 KB)
                             [--relay-url <url>]       (default: $ORVANE_WAKU_RELAY_URL)
                           Derives encryption key + topic_file from k_room, encrypts
                           file with AES-256-GCM, POSTs envelope to Waku relay.

  receive-files            Receive and decrypt files from a room via Waku relay
                             --room <package.json>     (room package or invite file)
                             --output-dir <dir>        (directory to save received files)
                             [--relay-url <url>]       (default: $ORVANE_WAKU_RELAY_URL)
                           Polls Waku relay every 2 seconds on topic_file. Decrypts
                           and saves each file to output-dir. Runs until Ctrl+C.

  seal                     Encrypt a message into a sealed blob + separate key
                             --message <text>            (seal inline text)
                             --file <path>               (seal file contents)
                             [--output <path>]           (write blob to file instead of stdout)
                             [--upload <url>]            (POST blob to burn-after-read server)
                           Output: base64url blob + base64url key on separate lines
                           The blob can be shared via any channel; the key must be
                           shared separately via a secure out-of-band channel.
                           With --upload: prints retrieval URL + key (blob destroyed
                           after first retrieval).

  open                     Decrypt a sealed blob using the provided key
                             --blob <base64url_or_path>  (base64url string or file path)
                             --key <base64url_key>       (the key printed by seal)
                             --url <retrieval_url>       (GET from burn-after-read server)
                           Use --blob for offline mode, --url for burn-after-read mode.
                           Output: decrypted plaintext on stdout

  --help                   Show this help

NOTES:
  All byte fields in output are base64url-padded or lowercase hex.
  Transport handoff byte fields are always lowercase hex (64 chars per 32-byte value).
  Errors exit with code 1 and write a message to stderr.
  Network calls only when --upload (seal), --url (open), --relay-url (send/receive/send-file/receive-files).
  No server-side room creation. No persistence (except persist-* commands).

)HELP";

}  // namespace cli
