/*
 * Reads command-line arguments and writes to the standard streams for the subcommands. Flag
 * lookups scan the arguments in order and take the first exact match; first_positional steps over
 * the value of each valued option, and read_input reads the named file, else standard input. The
 * output helpers ask once whether stdout and stderr are terminals, cache the answer, and only on a
 * terminal pass text through the terminal renderers, so pipes and files get the bytes unchanged.
 */
#include "cli/args.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "cli/hints.hpp"
#include "platform/fs.hpp"
#include "platform/terminal.hpp"

namespace cli {

// Only the first occurrence counts, and its value is taken as it is, even when it begins with '-':
// "--relay-url --x" gives "--x".
base::Result<std::string, std::string> flag_value(Args args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) {
        return std::string(args[i + 1]);
      }
      return base::unexpected("flag '" + std::string(name) + "' requires a value");
    }
  }
  return base::unexpected("required flag '" + std::string(name) + "' not provided");
}

bool has_flag(Args args, std::string_view name) {
  for (const auto& a : args) {
    if (a == name) {
      return true;
    }
  }
  return false;
}

namespace {

// The relay's REST paths are added to the end of the URL, which would put them inside a query or
// a fragment: such a URL is refused before any room file is read, not at the first request.
base::Result<std::string, std::string> usable_relay_url(std::string url, std::string_view source) {
  if (url.find_first_of("?#") != std::string::npos) {
    return base::unexpected("invalid " + std::string(source) +
                            ": a relay URL takes no query ('?') or fragment ('#')");
  }
  return url;
}

}  // namespace

base::Result<std::string, std::string> resolve_relay_url(Args args) {
  if (auto url = flag_value(args, "--relay-url")) {
    return usable_relay_url(std::move(url).value(), "--relay-url URL");
  }
  // A variable that is set but empty still counts and goes on to the query and fragment check.
  if (auto env = platform::get_env("ORVANE_WAKU_RELAY_URL")) {
    if (!base::utf8::is_valid(*env)) {
      return base::unexpected(
          std::string("invalid ORVANE_WAKU_RELAY_URL: the variable is not valid UTF-8"));
    }
    return usable_relay_url(std::move(*env), "ORVANE_WAKU_RELAY_URL");
  }
  hints::relay_url_missing();
  return base::unexpected(std::string("--relay-url or ORVANE_WAKU_RELAY_URL required"));
}

// With args {"--store-dir", "D", "FILE"} and kStoreOptions this returns "FILE"; with no valued
// options it would return "D". An empty argument counts as positional, and a lone "-" does not.
std::optional<std::string_view> first_positional(Args args, ValuedOptions valued) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
      ++i;  // the option's value, whatever it looks like
      continue;
    }
    if (a.empty() || a.front() != '-') {
      return a;
    }
  }
  return std::nullopt;
}

base::Result<std::string, std::string> read_input(Args args, std::string_view what,
                                                  ValuedOptions valued) {
  // Once a positional argument is found, standard input is never read, even when the file fails to
  // open.
  if (const auto path = first_positional(args, valued)) {
    auto text = platform::read_text_file(std::string(*path));
    if (!text) {
      return base::unexpected("failed to read '" + std::string(*path) + "': " + text.error());
    }
    return std::move(text).value();
  }
  // A person who forgot the file name would otherwise face a silent wait.
  if (platform::is_terminal(platform::StdStream::In)) {
    print_err("orvane-elite: reading " + std::string(what) + " from standard input (end it with " +
              platform::kEndOfInputKeys + ")\n");
  }
  auto text = platform::read_stdin_text();
  if (!text) {
    return base::unexpected("failed to read stdin: " + text.error());
  }
  return std::move(text).value();
}

Outcome print_out(std::string_view text) {
  auto r = platform::write_stdout(text);
  if (!r) {
    return base::unexpected("failed to write output: " + r.error());
  }
  return {};
}

void print_err(std::string_view text) {
  (void)platform::write_stderr(text);
}

// Returns at once for pipes, terminals and private files; an empty path gets a generic name
// instead of a file name.
void warn_if_output_readable(std::string_view holds) {
  const auto path = platform::stdout_file_readable_by_others();
  if (!path) {
    return;
  }
  // The path is the user's own file name, shown as outside text on a terminal.
  const std::string file = path->empty()
                               ? std::string("the output file")
                               : shown_on_stderr(*path, base::terminal::TextShape::SingleLine);
  print_err("warning: " + file + " is readable by other users and holds " + std::string(holds) +
            "; chmod 600 it, or run with umask 077\n");
}

namespace {

// The function-local static is set once, on first call, and safely across threads; later calls
// reuse that answer.
bool stdout_is_terminal() {
  static const bool terminal = platform::is_terminal(platform::StdStream::Out);
  return terminal;
}

bool stderr_is_terminal() {
  static const bool terminal = platform::is_terminal(platform::StdStream::Err);
  return terminal;
}

// `render` applied to the line without its final line feed, which stays.
template <class Render>
std::string shown(std::string_view line, bool terminal, Render render) {
  if (!terminal) {
    return std::string(line);
  }
  // For example "abc\n" renders "abc" and gets its line feed back; "" and "abc" are rendered
  // whole.
  const bool ends_line = !line.empty() && line.back() == '\n';
  std::string out = render(ends_line ? line.substr(0, line.size() - 1) : line);
  if (ends_line) {
    out.push_back('\n');
  }
  return out;
}

}  // namespace

// Only a terminal gets the escaped form; a pipe or file gets the JSON byte for byte.
Outcome print_json(std::string_view text) {
  if (!stdout_is_terminal()) {
    return print_out(text);
  }
  return print_out(base::terminal::json_for_terminal(text));
}

std::string shown_on_stdout(std::string_view line, base::terminal::TextShape shape) {
  return shown(line, stdout_is_terminal(),
               [shape](std::string_view text) { return base::terminal::visible(text, shape); });
}

std::string shown_on_stderr(std::string_view line, base::terminal::TextShape shape) {
  return shown(line, stderr_is_terminal(),
               [shape](std::string_view text) { return base::terminal::visible(text, shape); });
}

// Same shape as shown_on_stdout, but the renderer also indents each further line by `indent`.
std::string message_shown_on_stdout(std::string_view line, std::size_t indent) {
  return shown(line, stdout_is_terminal(), [indent](std::string_view text) {
    return base::terminal::visible_indented(text, indent);
  });
}

}  // namespace cli
