#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/terminal_text.hpp"

namespace cli {

/// The arguments after the subcommand, read-only and in order.
using Args = std::span<const std::string_view>;
/// A handler's outcome: its failure is the message without "error: ".
using base::Outcome;

/// The value after the first argument equal to `name`. Fails with "flag 'N' requires a value"
/// when it stands last, or "required flag 'N' not provided" when it is absent.
base::Result<std::string, std::string> flag_value(Args args, std::string_view name);
/// True when some argument equals `name` exactly (a switch that takes no value).
bool has_flag(Args args, std::string_view name);
/// `--relay-url`, else the environment variable ORVANE_WAKU_RELAY_URL (even when empty). Fails
/// when neither is there, when the variable is not UTF-8, or when the URL has a query or a
/// fragment, where the relay's paths could not be added.
base::Result<std::string, std::string> resolve_relay_url(Args args);
/// Options whose value is never taken for the positional argument.
using ValuedOptions = std::span<const std::string_view>;
/// The options of the store commands: `--store-dir D FILE` reads FILE, not D.
inline constexpr std::string_view kStoreOptions[] = {"--store-dir"};

/// The first argument that is empty or does not begin with "-", passing over the argument that
/// follows any of `valued`.
std::optional<std::string_view> first_positional(Args args, ValuedOptions valued = {});
/// The whole text of the file named by the first positional argument, else of standard input.
/// When standard input is a terminal, one line on standard error first says that `what` ("a
/// package", "an invite") is awaited there and which keys end it.
base::Result<std::string, std::string> read_input(Args args, std::string_view what,
                                                  ValuedOptions valued = {});

/// Writes to standard output; fails with "failed to write output: " + the system's text.
Outcome print_out(std::string_view text);
/// Writes to standard error. A failure there has nowhere to be reported and is ignored.
void print_err(std::string_view text);
/// After a secret was written to standard output: when that is a regular file that group or
/// others may read, says so on standard error, with what it holds (`holds`, "the room key") and
/// how to keep it private. Pipes, terminals and private files get nothing.
void warn_if_output_readable(std::string_view holds);
/// Writes a JSON document to standard output as print_out does. On a terminal, the characters it
/// would obey or hide (C1 controls, bidi and invisible format characters) are written as \u
/// escapes: the same JSON value. A pipe or file gets the text as it is.
Outcome print_json(std::string_view text);

/// A line that carries outside text (a message, a received name, a server's reply), as it may be
/// shown on the stream: on a terminal its control characters are made visible (a final line feed
/// stays); to a pipe or file it goes byte for byte.
std::string shown_on_stdout(std::string_view line, base::terminal::TextShape shape);
std::string shown_on_stderr(std::string_view line, base::terminal::TextShape shape);
/// A received message line as it may be shown on standard output: on a terminal as
/// shown_on_stdout shows message text, with each further line of the message indented by
/// `indent` spaces, under the text of the first.
std::string message_shown_on_stdout(std::string_view line, std::size_t indent);

}  // namespace cli
