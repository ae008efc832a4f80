#pragma once

// The options of every command, in one table. The command's own --help and the notes about its
// arguments are made from it; the completion scripts and the manual page's synopsis are checked
// against it by the tests, so that none of them leaves an option out.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli::options {

/// What stands in the place of a value, as completion offers it.
enum class ValueKind { None, Text, File, Directory, Room, CreatorRoom, JoinerRoom };
enum class Need { Required, Optional };

struct Option {
  std::string_view name;   // "--room"
  std::string_view value;  // "ROOM"; empty for a switch
  ValueKind kind;
  Need need;
  std::string_view meaning;  // one line
};

/// The input file or room id a command reads from its first positional argument.
struct Positional {
  std::string_view shown;  // "[<package.json> | -]"
  ValueKind kind;
  std::string_view meaning;
};

struct Command {
  std::string_view name;
  std::span<const Option> options;
  std::optional<Positional> positional;
  /// The first line of its help, for a command the fixed help text does not list; the others
  /// take theirs from that text.
  std::string_view summary = {};
};

/// Every command, in the order of the help text.
std::span<const Command> commands();
/// The command named `name`; nothing when there is none.
const Command* find(std::string_view name);
/// The option `name` of `command`; nothing when it does not take it.
const Option* find_option(const Command& command, std::string_view name);
/// What `CMD --help` prints: the command's first line of the help text (or its summary), its
/// input and every option with one line of meaning, then the rest of its block of the help text.
/// Ends with a line feed.
std::string usage(const Command& command);

}  // namespace cli::options
