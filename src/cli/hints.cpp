/*
 * Collects hint lines in one process-wide pending list through say, and writes them to standard
 * error only when flush or finish runs and standard error is a terminal; either way the list is
 * then emptied. Typo suggestions come from nearest, which keeps the first candidate within two
 * edits of optimal string alignment distance. argument_notes walks the arguments against the
 * command's option table and skips each option's value. Checks that reread the input, reread a
 * file or list the store return early when standard error is not a terminal, since nobody would
 * see their note.
 */
#include "cli/hints.hpp"

#include <algorithm>
#include <cstdio>

#include "base/base64.hpp"
#include "base/iso8601.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "cli/options.hpp"
#include "lifecycle/validate.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"
#include "platform/terminal.hpp"
#include "store/persist.hpp"

namespace cli::hints {

namespace {

constexpr std::string_view kNote = "orvane-elite: note: ";

using options::Command;
using options::Option;

const Command* find_command(std::string_view command) {
  return options::find(command);
}

// The artifact command that takes the other kind of artifact, for each that takes one kind.
struct Counterpart {
  std::string_view command;
  std::string_view fits;
};
// Looked up by command name. export-invite has no counterpart here and gets its own line in
// check_artifact_kind.
constexpr Counterpart kCounterparts[] = {
    {"validate-package", "validate-invite"},
    {"validate-invite", "validate-package"},
    {"import-full", "import-invite"},
    {"import-invite", "import-full"},
    {"persist-creator", "persist-joiner"},
    {"persist-joiner", "persist-creator"},
    {"export-transport", "export-transport-joiner"},
    {"export-transport-joiner", "export-transport"},
};

struct Pending {
  std::vector<std::string> lines;
};

// Built on first use and shared by the whole run: say appends to it, and flush empties it.
Pending& pending() {
  static Pending p;
  return p;
}

void say(std::string line) {
  pending().lines.push_back(std::move(line));
}

// Asked once and remembered, so every decision in the run sees the same answer.
bool on_terminal() {
  static const bool terminal = platform::is_terminal(platform::StdStream::Err);
  return terminal;
}

// The note about a creation time, given the validator's failure text when it refuses one.
std::optional<std::string> created_at_note(std::string_view created_at,
                                           const std::optional<std::string>& refused) {
  // A refusal by the validator wins over the form check, so a creation time gets at most one note.
  if (refused) {
    return std::string(kNote) + "validate-package and import will reject this package: " + *refused;
  }
  if (!base::iso8601::is_date_time(created_at)) {
    return std::string(kNote) + "'" + std::string(created_at) +
           "' is not an ISO 8601 date-time such as 2026-12-14T09:30:00Z; the package keeps it "
           "as given";
  }
  return std::nullopt;
}

// The note about a room that is not stored, given the (room id, is a creator record) pairs of
// the store, sorted by room id.
std::string stored_rooms_note(std::string_view dir,
                              std::span<const std::pair<std::string, bool>> records,
                              StoredKind kind) {
  // At most ten ids are named and the rest become a count: 13 matching creator records give ten
  // ids, then "and 3 more".
  constexpr std::size_t kShown = 10;
  std::string where = "'";
  where.append(dir).append("'");
  if (records.empty()) {
    return std::string(kNote) + "the store " + where + " is empty";
  }
  // Sorted by room id, a room's two records side by side: one mention each.
  std::vector<std::string_view> ids;
  for (const auto& [id, creator] : records) {
    // With Any every record counts; otherwise the record's creator flag must match the kind asked
    // for. Comparing with the last id kept drops a room's second record, which the sorted order
    // places right after the first.
    const bool wanted = kind == StoredKind::Any || creator == (kind == StoredKind::Creator);
    if (wanted && (ids.empty() || ids.back() != id)) {
      ids.push_back(id);
    }
  }
  const std::string what = kind == StoredKind::Creator  ? "creator records"
                           : kind == StoredKind::Joiner ? "joiner records"
                                                        : "rooms";
  // Reached only for Creator or Joiner: with Any, a store that is not empty always yields an id.
  if (ids.empty()) {
    return std::string(kNote) + "the store " + where + " holds no " +
           (kind == StoredKind::Creator ? "creator record" : "joiner record");
  }
  std::string line = std::string(kNote) + what + " in " + where + ": ";
  for (std::size_t i = 0; i < ids.size() && i < kShown; ++i) {
    line += (i == 0 ? "" : ", ") + std::string(ids[i]);
  }
  if (ids.size() > kShown) {
    line += " and " + std::to_string(ids.size() - kShown) + " more";
  }
  return line;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  // Three rows: the one before the previous is needed for a swap of neighbours.
  std::vector<std::size_t> before(m + 1), previous(m + 1), current(m + 1);
  // previous starts as row 0: building the first j characters of b from nothing takes j
  // insertions.
  for (std::size_t j = 0; j <= m; ++j) {
    previous[j] = j;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // Deletion, insertion, or a match or substitution from the diagonal, whichever is cheapest.
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // When the last two characters are swapped neighbours, the cell two rows and two columns
      // back plus one swap may be cheaper. "sned" against "send" comes out as 1 this way, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // Rotating the rows keeps before two rows behind. current's stale values are never read, since
    // each cell is written before any later cell reads it.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  // After the final rotation previous holds row n; when a is empty the loop never runs and the
  // result is m.
  return previous[m];
}

std::optional<std::string_view> nearest(std::string_view word,
                                        std::span<const std::string_view> candidates) {
  std::optional<std::string_view> best;
  // Starting at 3 and comparing with < keeps only distances 0 to 2, and a tie keeps the earlier
  // candidate.
  std::size_t best_distance = 3;
  for (const auto candidate : candidates) {
    const std::size_t d = edit_distance(word, candidate);
    if (d < best_distance) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

std::optional<std::vector<std::string_view>> options_of(std::string_view command) {
  const Command* c = find_command(command);
  if (c == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string_view> names;
  for (const auto& o : c->options) {
    names.push_back(o.name);
  }
  return names;
}

ArgumentNotes argument_notes(std::string_view command, Args args) {
  ArgumentNotes notes;
  const Command* c = find_command(command);
  if (c == nullptr) {
    return notes;
  }
  // options_of returns nothing only for an unknown command, already ruled out above.
  const std::vector<std::string_view> names = *options_of(command);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // A known option is matched before the help spellings and its value is skipped. So with a
    // --message that takes a value, "--message --help" passes "--help" on as text and does not ask
    // for usage.
    if (const Option* o = options::find_option(*c, a)) {
      if (!o->value.empty()) {
        ++i;  // its value is the user's text, whatever it looks like
      }
      continue;
    }
    // The spellings of other programs too: a person who asks for help never means to send.
    if (a == "--help" || a == "-h" || a == "-help" || a == "-?" || a.starts_with("--help=")) {
      notes.usage_asked = true;
      continue;
    }
    // Anything not starting with two dashes is positional. Only a single-dash word of three or
    // more characters is checked, so "-h" and a lone "-" are left alone.
    if (!a.starts_with("--")) {
      // One dash where two belong ("-message"): said only when it is near an option, since a
      // text of its own may start with a dash too.
      if (a.size() > 2 && a[0] == '-' && a[1] != '-') {
        // "-mesage" becomes "--mesage", which is one edit away from "--message".
        std::string dashed = "--";
        dashed.append(a.substr(1));
        if (const auto near = nearest(dashed, names)) {
          notes.lines.push_back(std::string(kNote) + std::string(command) + " does not take '" +
                                std::string(a) + "'; did you mean '" + std::string(*near) + "'?");
        }
      }
      continue;
    }
    // For "--kye=abc" the name is "--kye"; without "=" the whole argument is the name.
    const std::size_t equals = a.find('=');
    const std::string_view name = a.substr(0, equals);
    // A known option written with "=" gets a note on the form instead of a typo suggestion.
    if (equals != std::string_view::npos) {
      if (const Option* o = options::find_option(*c, name)) {
        notes.lines.push_back(std::string(kNote) +
                              (o->value.empty()
                                   ? std::string(o->name) + " takes no value"
                                   : "options take their value as the next argument: " +
                                         std::string(o->name) + " " + std::string(o->value)));
        continue;
      }
    }
    // What follows "=" may be a secret (--kye=...): it is not repeated.
    std::string line = std::string(kNote) + std::string(command) + " does not take '" +
                       std::string(name) + (equals == std::string_view::npos ? "" : "=...") + "'";
    if (const auto near = nearest(name, names)) {
      line += "; did you mean '" + std::string(*near) + "'?";
    }
    notes.lines.push_back(std::move(line));
  }
  return notes;
}

std::optional<std::string> usage_section(std::string_view command) {
  const Command* c = find_command(command);
  if (c == nullptr) {
    return std::nullopt;
  }
  return options::usage(*c);
}

std::optional<std::string> request_note(Server server, std::string_view url,
                                        std::string_view failure) {
  // The HTTP client's own words for the two failures a server that is not there gives.
  const bool refused = failure.find("Couldn't connect to server") != std::string_view::npos;
  const bool timed_out = failure.find("Timeout was reached") != std::string_view::npos;
  // Any other failure text yields no note.
  if (!refused && !timed_out) {
    return std::nullopt;
  }
  const std::string what = server == Server::WakuNode ? "a Waku node" : "a burn-after-read server";
  return std::string(kNote) + (refused ? "nothing answered at " : "no answer in time from ") +
         base::without_user_info(url) + "; is " + what + " running there?";
}

// Every command name is a candidate; when none is within two edits, nothing is said.
void unknown_subcommand(std::string_view name) {
  std::vector<std::string_view> names;
  for (const auto& c : options::commands()) {
    names.push_back(c.name);
  }
  if (const auto near = nearest(name, names)) {
    say(std::string(kNote) + "did you mean '" + std::string(*near) + "'?");
  }
}

// Notes are only queued here; the caller decides from the return value whether the command runs.
bool arguments(std::string_view command, Args args) {
  ArgumentNotes notes = argument_notes(command, args);
  for (auto& line : notes.lines) {
    say(std::move(line));
  }
  return notes.usage_asked;
}

void check_artifact_kind(std::string_view command, Artifact expected, std::string_view text) {
  // Reading the input a second time costs something, and only a person sees the result.
  if (!on_terminal()) {
    return;
  }
  // Parses the text as the other kind of artifact; only a successful parse leads to a note.
  const bool other = expected == Artifact::Package ? lifecycle::parse_invite(text).has_value()
                                                   : lifecycle::parse_package(text).has_value();
  if (!other) {
    return;
  }
  const std::string given =
      expected == Artifact::Package ? "an invite, not a package" : "a package, not an invite";
  // A command missing from the pairs, other than export-invite, gets no note even when the other
  // kind parsed.
  for (const auto& c : kCounterparts) {
    if (c.command == command) {
      say(std::string(kNote) + "the input is " + given + "; use " + std::string(c.fits));
      return;
    }
  }
  if (command == "export-invite") {
    say(std::string(kNote) +
        "the input is already an invite; export-invite takes the package it comes from");
  }
}

void sas_fingerprint(std::string_view sas) {
  say("SAS fingerprint: " + std::string(sas) +
      ". Compare it with the other person over a channel you trust.");
}

void relay_url_missing() {
  say(std::string(kNote) +
      "give the REST interface of your own Waku node, for example --relay-url "
      "http://127.0.0.1:8645");
}

void request_failed(Server server, std::string_view url, std::string_view failure) {
  // The HTTP client's words for an empty URL ("URL using bad/illegal format") do not say it is
  // empty.
  if (url.empty()) {
    say(std::string(kNote) + "the URL is empty; " +
        (server == Server::WakuNode
             ? "give the REST interface of your own Waku node, for example --relay-url "
               "http://127.0.0.1:8645"
             : "give the burn-after-read server's address"));
    return;
  }
  if (auto note = request_note(server, url, failure)) {
    say(std::move(*note));
  }
}

void blob_destroyed() {
  say(std::string(kNote) +
      "the blob was downloaded, so the server has destroyed it: it cannot be retrieved again");
}

void seal_option_last(std::string_view option) {
  if (option == "--upload") {
    say(std::string(kNote) +
        "--upload stands last without a URL: the blob was printed, not "
        "uploaded");
  } else {
    say(std::string(kNote) +
        "--output stands last without a path: the blob was printed, not "
        "written to a file");
  }
}

bool looks_like_blob_and_key(std::string_view text) {
  text = base::utf8::trim(text);
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos || nl == 0) {
    return false;
  }
  // The first line is only required to be non-empty. The text after the first line feed, trimmed,
  // must decode with the URL-safe alphabet to exactly 32 bytes.
  const std::string_view second = base::utf8::trim(text.substr(nl + 1));
  const auto key = base::b64::decode(second, base::b64::Alphabet::UrlSafe);
  return key && key->size() == 32;
}

void blob_file_with_key(const std::string& path) {
  // Only a person sees the note, and only a small regular file is read again for it.
  constexpr std::uint64_t kMostRead = std::uint64_t{16} << 20;
  if (!on_terminal()) {
    return;
  }
  auto file = platform::InputFile::open(path);
  // A file that cannot be opened, whose size is unknown, or that is larger than the limit is
  // passed over without a note.
  if (!file || !file->size() || *file->size() > kMostRead) {
    return;
  }
  const auto text = platform::read_text_file(path);
  if (text && looks_like_blob_and_key(*text)) {
    say(std::string(kNote) + "line 2 of '" + path +
        "' looks like a key; a blob file holds the blob alone, as `seal --output FILE` writes "
        "it");
  }
}

void home_unset() {
  say(std::string(kNote) + "set HOME, or pass --store-dir DIR");
}

void created_at(const model::ZodirPackage& package) {
  if (!on_terminal()) {
    return;
  }
  std::optional<std::string> refused;
  // The package is validated again only to word the note; the refusal text is the validator's
  // error.
  if (auto valid = lifecycle::validate_package(package); !valid) {
    refused = model::to_string(valid.error());
  }
  if (auto note = created_at_note(package.created_at_utc, refused)) {
    say(std::move(*note));
  }
}

void room_not_stored(const store::PersistStore& store, StoredKind kind) {
  // Listing the store is only worth it for a person who reads the note.
  if (!on_terminal()) {
    return;
  }
  const auto rooms = store.list_rooms();
  // When the store cannot be listed, no note is said at all.
  if (!rooms) {
    return;
  }
  std::vector<std::pair<std::string, bool>> records;
  for (const auto& [id, role] : *rooms) {
    records.emplace_back(id, role == store::RoomRole::Creator);
  }
  say(stored_rooms_note(store.dir(), records, kind));
}

void room_id_not_a_path(std::string_view room_id, platform::EntryKind here, bool loaded) {
  if (here == platform::EntryKind::Other && !loaded) {
    return;  // the failure itself says how to name the file
  }
  const std::string id(room_id);
  const std::string what = here == platform::EntryKind::Directory      ? "directory"
                           : here == platform::EntryKind::DanglingLink ? "link to nothing"
                                                                       : "file";
  std::string line = std::string(kNote) + id + " names the room of the store, not the " + what +
                     " of that name in the working directory";
  // The "./" path form is suggested only for an entry of kind Other.
  if (here == platform::EntryKind::Other) {
    line += "; to read that file, write it as a path: --room ./" + id;
  }
  say(std::move(line));
}

void room_file_names_no_room(std::string_view path, std::string_view derived) {
  say(std::string(kNote) + "the room file '" + std::string(path) +
      "' names no room; its key gives " + std::string(derived));
}

void record_made_private(const std::string& path, std::optional<std::uint32_t> loosened) {
  if (!loosened) {
    return;
  }
  // Eight bytes hold four octal digits and the terminator; snprintf cuts a longer mode short
  // rather than overflowing. A loosened mode of 420 decimal prints as 0644.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(*loosened));
  say(std::string(kNote) + "'" + path + "' had mode " + mode +
      ", readable beyond its owner; it is now 0600");
}

void room_id_form() {
  say(std::string(kNote) + "a room id is room_ and 12 lowercase hex digits");
}

void output_dir_not_directory(const std::string& path) {
  // An existing path is reported as a file, since the caller has already found it is not a
  // directory.
  if (platform::exists(path)) {
    say(std::string(kNote) + "'" + path + "' is a file, not a directory");
  } else if (path.empty()) {
    say(std::string(kNote) +
        "--output-dir takes an existing directory, for example --output-dir .");
  } else {
    // A name the shell would read as it stands is given as a command to copy.
    const bool plain = path.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789._/+-_") == std::string::npos &&
                       path.front() != '-';
    say(std::string(kNote) + "'" + path + "' does not exist; " +
        (plain ? "create it first: mkdir -p " + path : std::string("create it first")));
  }
}

void output_dir_missing() {
  say(std::string(kNote) +
      "received files go into an existing directory, for example: mkdir -p inbox, then "
      "--output-dir inbox");
}

void created_at_missing() {
  say(std::string(kNote) +
      "the creation time is yours to give; for the current one: --created-at \"$(date -u "
      "+%FT%TZ)\"");
}

void not_a_room_file(const std::string& path) {
  say(std::string(kNote) + "'" + path +
      "' is not a room file: --room takes a file that holds the room key (the package, an "
      "invite, or a state printed by import-full or import-invite) or a stored room id");
}

void blob_file_missing(std::string_view value) {
  // The base64url alphabet has neither dots nor slashes: such a value was meant as a path. Any
  // other value may be a damaged blob, which is not repeated.
  if (value.find_first_of("./\\") == std::string_view::npos) {
    return;
  }
  say(std::string(kNote) + "no file '" + std::string(value) +
      "' exists; --blob takes the blob itself or the path of a file holding it");
}

void key_form() {
  say(std::string(kNote) +
      "a key is 44 characters of base64url, as seal printed it on the line after the blob or "
      "URL");
}

// When standard error is not a terminal, the lines are dropped unshown, so hints never reach pipes
// or files.
void flush() {
  Pending& p = pending();
  if (on_terminal()) {
    for (const auto& line : p.lines) {
      // Arguments and URLs are the user's text: shown, like any outside text on a terminal.
      print_err(shown_on_stderr(line, base::terminal::TextShape::SingleLine) + "\n");
    }
  }
  p.lines.clear();
}

// Same as flush; it marks the end of the run.
void finish() {
  flush();
}

}  // namespace cli::hints
