/*
 * Holds one table of every command's options and input, and builds each command's own usage text
 * from it. `usage` finds the command's block in the shared help text, or makes a first line from
 * its summary when that text does not list it. It then writes the command's input and options in
 * one aligned column, keeps the block's prose and drops its old option lines. Store commands get
 * an extra note on argument order. `find` and `find_option` look entries up by exact name and
 * return the first match or null.
 */
#include "cli/options.hpp"

#include <algorithm>

#include "cli/help.hpp"

namespace cli::options {

namespace {

using enum ValueKind;
using enum Need;

// Options shared by several commands are defined once here and copied into each command's array,
// so their wording stays the same everywhere.
constexpr Option kRoom = {"--room", "ROOM", Room, Required, "file or stored room id"};
constexpr Option kRelayUrl = {"--relay-url", "URL", Text, Optional,
                              "Waku node REST URL (default: $ORVANE_WAKU_RELAY_URL)"};
constexpr Option kStoreDir = {"--store-dir", "DIR", Directory, Optional,
                              "room store (default: $HOME/.orvane/zodir/)"};
constexpr Option kSince = {"--since", "WHEN", Text, Optional,
                           "catch up since then (last, 15m, 2h, 3d, RFC 3339)"};
constexpr Option kMaxHistory = {"--max-history", "N", Text, Optional,
                                "archived messages read per request (default: 10000)"};

constexpr Option kGenerate[] = {
    {"--created-at", "ISO8601", Text, Required, "creation time, e.g. 2026-12-14T09:30:00Z"}};
constexpr Option kStore[] = {kStoreDir};
constexpr Option kSend[] = {kRoom,
                            {"--message", "TEXT", Text, Required, "plaintext message to send"},
                            kRelayUrl,
                            kStoreDir};
constexpr Option kReceive[] = {kRoom, kRelayUrl, kSince, kMaxHistory, kStoreDir};
constexpr Option kSendFile[] = {
    kRoom, {"--file", "PATH", File, Required, "file to send, at most 64 KB"}, kRelayUrl, kStoreDir};
constexpr Option kReceiveFiles[] = {
    kRoom,
    {"--output-dir", "DIR", Directory, Required, "existing directory for received files"},
    kRelayUrl,
    kSince,
    kMaxHistory,
    kStoreDir};
constexpr Option kSeal[] = {
    {"--message", "TEXT", Text, Optional, "text to seal (or --file)"},
    {"--file", "PATH", File, Optional, "file to seal (or --message)"},
    {"--output", "PATH", File, Optional, "write the blob to this file, not stdout"},
    {"--upload", "URL", Text, Optional, "POST the blob to a burn-after-read server"},
    {"--ttl", "SECONDS", Text, Optional, "seconds the server keeps the blob"},
    {"--quiet", "", None, Optional, "no guidance or progress lines"}};
constexpr Option kOpen[] = {
    {"--key", "KEY", Text, Required, "the key printed by seal (44 characters)"},
    {"--blob", "BLOB", File, Optional, "base64url blob, or a file holding it"},
    {"--url", "URL", Text, Optional, "retrieval URL (the server then destroys the blob)"},
    {"--quiet", "", None, Optional, "no progress line"}};

// The two input positionals differ only in the file named; stdin is read when the file is absent
// or "-".
constexpr Positional kPackageInput = {"[<package.json> | -]", File, "input file (default: stdin)"};
constexpr Positional kInviteInput = {"[<invite.json> | -]", File, "input file (default: stdin)"};
// These two look the same in help text but differ in kind, so completion can offer creator or
// joiner rooms separately.
constexpr Positional kCreatorRoom = {"<room_id>", CreatorRoom,
                                     "stored room id, e.g. room_72cd6e8422c4"};
constexpr Positional kJoinerRoom = {"<room_id>", JoinerRoom,
                                    "stored room id, e.g. room_72cd6e8422c4"};

// One entry per command, in the order of the help text.
constexpr Command kCommands[] = {
    {"generate", kGenerate, std::nullopt},
    {"validate-package", {}, kPackageInput},
    {"import-full", {}, kPackageInput},
    {"export-invite", {}, kPackageInput},
    {"validate-invite", {}, kInviteInput},
    {"import-invite", {}, kInviteInput},
    {"export-transport", {}, kPackageInput},
    {"export-transport-joiner", {}, kInviteInput},
    {"persist-creator", kStore, kPackageInput},
    {"persist-joiner", kStore, kInviteInput},
    {"load-creator", kStore, kCreatorRoom},
    {"load-joiner", kStore, kJoinerRoom},
    {"send", kSend, std::nullopt},
    {"receive", kReceive, std::nullopt},
    {"send-file", kSendFile, std::nullopt},
    {"receive-files", kReceiveFiles, std::nullopt},
    {"seal", kSeal, std::nullopt},
    {"open", kOpen, std::nullopt},
};

// The extra lines of the store commands' usage.
constexpr std::string_view kPersistOrder =
    "                           The file may come before or after --store-dir <dir>; the\n"
    "                           value of --store-dir is never read as the input, so\n"
    "                           \"--store-dir <dir>\" alone reads the input from stdin.\n";
constexpr std::string_view kLoadOrder =
    "                           <room_id> may come before or after --store-dir <dir>; the\n"
    "                           value of --store-dir is never taken for the room id.\n";

// Where the options of a block of the help text stand.
constexpr std::string_view kOptionIndent = "                             ";

// Renders an option as its help and usage column shows it: the name, then its value placeholder if
// it takes one.
std::string shown(const Option& option) {
  std::string text(option.name);
  if (!option.value.empty()) {
    text.append(" ").append(option.value);
  }
  // Optional options are bracketed: kRelayUrl gives "[--relay-url URL]", a switch like --quiet
  // gives "[--quiet]", and the required kRoom stays "--room ROOM".
  return option.need == Need::Optional ? "[" + text + "]" : text;
}

}  // namespace

std::span<const Command> commands() {
  return kCommands;
}

// Linear scan in table order; names are unique, so the first match is the only one.
const Command* find(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

const Option* find_option(const Command& command, std::string_view name) {
  for (const auto& o : command.options) {
    if (o.name == name) {
      return &o;
    }
  }
  return nullptr;
}

std::string usage(const Command& command) {
  // The command's block of the help text: its first line names it, a blank line ends it.
  const std::string head = "\n  " + std::string(command.name) + " ";
  std::string own;
  std::string_view block;
  // The block starts after the leading line feed of `head`, so its first line begins with the
  // two-space indent.
  if (const std::size_t start = kHelpText.find(head); start != std::string_view::npos) {
    // `end` is the first line feed of the blank line, and the substring includes it, so the block
    // always ends with a line feed.
    const std::size_t end = kHelpText.find("\n\n", start + 1);
    block = kHelpText.substr(start + 1, end - start);
  } else {
    own = head.substr(1);
    // The summary starts at column 27: "  seal " is 7 characters and gets 20 spaces; a longer name
    // gets a single space.
    own.append(own.size() < 27 ? 27 - own.size() : 1, ' ').append(command.summary).append("\n");
    block = own;
  }

  // The column width is the widest shown entry plus two spaces; for "load-creator" the widest is
  // "[--store-dir DIR]" (17), so meanings start 19 characters after the indent.
  std::size_t width = command.positional ? command.positional->shown.size() : 0;
  for (const auto& o : command.options) {
    width = std::max(width, shown(o).size());
  }
  width += 2;
  const auto line = [&](std::string_view left, std::string_view meaning) {
    std::string text(kOptionIndent);
    text.append(left).append(width - left.size(), ' ').append(meaning).append("\n");
    return text;
  };

  // `at` is the start of the block's second line; only the first line is copied before the
  // generated lines.
  std::size_t at = block.find('\n') + 1;
  std::string text(block.substr(0, at));
  if (command.positional) {
    text += line(command.positional->shown, command.positional->meaning);
  }
  for (const auto& o : command.options) {
    text += line(shown(o), o.meaning);
  }
  // The block's own lines of options and input give way to the ones above; its prose stays.
  while (at < block.size()) {
    const std::size_t next = block.find('\n', at) + 1;
    const std::string_view rest = block.substr(at, next - at);
    // A line counts as an option or input line when, after the 29-space indent, it begins with
    // '-', '[' or '<'; indented prose that starts with a letter is kept.
    const bool option_line =
        rest.starts_with(kOptionIndent) &&
        std::string_view("-[<").find(rest[kOptionIndent.size()]) != std::string_view::npos;
    if (!option_line) {
      text += rest;
    }
    at = next;
  }
  // The order notes go last, after the block's kept prose, and only to the persist- and load-
  // commands, whose positional may stand on either side of --store-dir.
  if (command.name.starts_with("persist-")) {
    text += kPersistOrder;
  } else if (command.name.starts_with("load-")) {
    text += kLoadOrder;
  }
  return text;
}

}  // namespace cli::options
