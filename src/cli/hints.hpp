#pragma once

// What a person at a terminal is told beyond the program's own lines: a likely typo, the form an
// option takes, the command that fits an artifact, the SAS fingerprint to compare, what an
// address that does not answer should be. Handlers and the dispatcher say what happened; this
// writer decides whether anyone sees it. The lines go to standard error after the run's own
// lines, and only when standard error is a terminal: pipes and files get the same bytes as ever,
// and neither standard output nor the exit status depends on a hint.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "model/types.hpp"
#include "platform/fs.hpp"

namespace store {
class PersistStore;
}

namespace cli::hints {

enum class Artifact { Package, Invite };
enum class Server { WakuNode, BurnServer };

/// The dispatcher found no subcommand named `name`: the nearest one is suggested.
void unknown_subcommand(std::string_view name);
/// The arguments `command` was run with: options it does not take, `--name=value`. True when
/// `--help`, `-h`, `-help`, `-?` or `--help=...` stands among them (not as an option's value):
/// the command is then not run.
bool arguments(std::string_view command, Args args);
/// `command` expected `expected` and failed to read `text` as one: when the text is a valid
/// artifact of the other kind, the command that fits is named.
void check_artifact_kind(std::string_view command, Artifact expected, std::string_view text);
/// `result` unchanged, after check_artifact_kind when it holds an error.
template <class R>
R kind_checked(R result, std::string_view command, Artifact expected, std::string_view text) {
  if (!result) {
    check_artifact_kind(command, expected, text);
  }
  return result;
}
/// An artifact was read or saved: its SAS fingerprint, to compare with the other person.
void sas_fingerprint(std::string_view sas);
/// Neither --relay-url nor ORVANE_WAKU_RELAY_URL gave the relay's address.
void relay_url_missing();
/// A request to `url` failed with `failure` (the HTTP client's text); a refused connection or a
/// time-out asks whether the server is running there.
void request_failed(Server server, std::string_view url, std::string_view failure);
/// `result` unchanged, after request_failed when it holds an error.
template <class R>
R request_checked(Server server, std::string_view url, R result) {
  if (!result) {
    request_failed(server, url, result.error());
  }
  return result;
}
/// An opening failed after the download that destroyed the blob on the server.
void blob_destroyed();
/// `option` of seal stood last, without its value, and was passed over as ever.
void seal_option_last(std::string_view option);
/// A blob file was refused: when the file holds seal's two lines (blob, key), says so.
void blob_file_with_key(const std::string& path);
/// Whether `text` holds two lines, the second of which reads as a key (32 bytes of base64url).
bool looks_like_blob_and_key(std::string_view text);
/// The store's default directory could not be found (HOME unset or empty).
void home_unset();
/// `generate` printed `package`: a creation time that validate-package would refuse, or that is
/// not an ISO 8601 date-time, is pointed out.
void created_at(const model::ZodirPackage& package);
/// Which records a room id was looked for among.
enum class StoredKind { Creator, Joiner, Any };
/// A room id was not found in `store`: the rooms stored there of that kind (at most 10), or
/// that there is none, and where the store is.
void room_not_stored(const store::PersistStore& store, StoredKind kind);
/// `room_id` was taken as a room of the store although an entry of kind `here` stands under that
/// name in the working directory: says so, and how a file of that name is read.
void room_id_not_a_path(std::string_view room_id, platform::EntryKind here, bool loaded);
/// A room file held a key and named no room: the room id its key gives.
void room_file_names_no_room(std::string_view path, std::string_view derived);
/// A save found the record at `path` as it would write it, with `loosened` as its mode when that
/// gave group or others permissions, now taken away.
void record_made_private(const std::string& path, std::optional<std::uint32_t> loosened);
/// A room id of the wrong form was refused: the form a room id takes.
void room_id_form();
/// The --output-dir given was checked and is not a directory: a file, or nothing (then how to
/// make it).
void output_dir_not_directory(const std::string& path);
/// receive-files was run without --output-dir.
void output_dir_missing();
/// generate was run without a value for --created-at: an example that gives the current time.
void created_at_missing();
/// The room file `path` was read but holds no room key: what a room file is.
void not_a_room_file(const std::string& path);
/// --blob `value` is neither base64url nor a file: when it reads as a file name, that no such
/// file exists.
void blob_file_missing(std::string_view value);
/// The key given to open is not 32 bytes of base64url: how long a key is.
void key_form();

/// Writes the hints said so far (not the usage section) and forgets them.
void flush();
/// Writes the hints said so far at the end of the run.
void finish();

// The pieces below decide what is said; they are pure.

/// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
/// neighbouring characters each count one.
std::size_t edit_distance(std::string_view a, std::string_view b);
/// The first of `candidates` nearest to `word`, when it is at most 2 edits away.
std::optional<std::string_view> nearest(std::string_view word,
                                        std::span<const std::string_view> candidates);
/// The notes about the arguments of `command`, one line each without the line feed, and whether
/// `--help` or `-h` stands among them (not as an option's value).
struct ArgumentNotes {
  std::vector<std::string> lines;
  bool usage_asked = false;
};
ArgumentNotes argument_notes(std::string_view command, Args args);
/// The options `command` looks for; nothing when there is no such command.
std::optional<std::vector<std::string_view>> options_of(std::string_view command);
/// What `command --help` prints (options::usage). Ends with a line feed; nothing for no command.
std::optional<std::string> usage_section(std::string_view command);
/// The hint for a failed request, when the failure is a refused connection or a time-out.
std::optional<std::string> request_note(Server server, std::string_view url,
                                        std::string_view failure);

}  // namespace cli::hints
