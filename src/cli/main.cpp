#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/artifact_commands.hpp"
#include "cli/help.hpp"
#include "cli/hints.hpp"
#include "cli/relay_commands.hpp"
#include "cli/seal_commands.hpp"
#include "cli/state_output.hpp"
#include "cli/store_commands.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace {

using cli::Args;
using cli::Outcome;

struct Command {
  std::string_view name;
  Outcome (*run)(Args);
};

// One line per subcommand, in the order of the help text.
constexpr Command kCommands[] = {
    {"generate", cli::cmd_generate},
    {"validate-package", cli::cmd_validate_package},
    {"import-full", cli::cmd_import_full},
    {"export-invite", cli::cmd_export_invite},
    {"validate-invite", cli::cmd_validate_invite},
    {"import-invite", cli::cmd_import_invite},
    {"export-transport", cli::cmd_export_transport},
    {"export-transport-joiner", cli::cmd_export_transport_joiner},
    {"persist-creator", cli::cmd_persist_creator},
    {"persist-joiner", cli::cmd_persist_joiner},
    {"load-creator", cli::cmd_load_creator},
    {"load-joiner", cli::cmd_load_joiner},
    {"send", cli::cmd_send},
    {"receive", cli::cmd_receive},
    {"send-file", cli::cmd_send_file},
    {"receive-files", cli::cmd_receive_files},
    {"seal", cli::cmd_seal},
    {"open", cli::cmd_open},
};

// Ends a run whose help or version text could not be written, as a failed command ends.
int output_failed(const std::string& description) {
  cli::print_err("error: failed to write output: " + description + "\n");
  return 1;
}

// The values of these options are secrets: they are wiped from the process's own copy of its
// arguments as soon as they have been copied, as flag_value would find them (the argument after
// the first occurrence among the command's arguments).
constexpr std::string_view kSecretOptions[] = {"--key", "--message"};

void hide_secret_arguments(int argc, char** argv, const std::vector<std::string>& arguments) {
  for (const std::string_view option : kSecretOptions) {
    for (std::size_t i = 2; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == option) {
        platform::hide_argument(argc, argv, static_cast<int>(i + 1));
        break;
      }
    }
  }
}

int run(int argc, char** argv, std::string_view& operation) {
  const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);
  hide_secret_arguments(argc, argv, arguments);

  if (arguments.size() < 2) {
    if (auto written = platform::write_stderr(cli::kHelpText); !written) {
      return output_failed(written.error());
    }
    return 1;
  }
  const std::string_view name = arguments[1];
  if (name == "--help" || name == "-h" || name == "help") {
    // The text goes to standard error, where the failure to write it is reported too, if it can
    // be.
    if (auto written = platform::write_stderr(cli::kHelpText); !written) {
      return output_failed(written.error());
    }
    return 0;
  }
  if (name == "--version" || name == "-V" || name == "version") {
    if (auto written = cli::print_out(cli::kVersionLine); !written) {
      cli::print_err("error: " + written.error() + "\n");
      return 1;
    }
    return 0;
  }
  std::vector<std::string_view> args(arguments.begin() + 2, arguments.end());
  for (const auto& command : kCommands) {
    if (command.name == name) {
      operation = command.name;
      if (cli::hints::arguments(command.name, Args(args))) {
        // Asking how a command is used never runs it: nothing is sent, fetched or written.
        cli::hints::flush();
        const auto section = cli::hints::usage_section(command.name);
        if (auto written = platform::write_stderr(section.value_or("")); !written) {
          return output_failed(written.error());
        }
        return 0;
      }
      const Outcome outcome = command.run(Args(args));
      if (!outcome && outcome.error() == cli::kStoppedByUser) {
        cli::print_err("\nStopped.\n");
      } else if (!outcome) {
        // Failures quote what servers and files said; on a terminal that is shown, not obeyed.
        cli::print_err(
            "error: " +
            cli::shown_on_stderr(outcome.error(), base::terminal::TextShape::SingleLine) + "\n");
      }
      cli::hints::finish();
      return outcome ? 0 : 1;
    }
  }
  cli::print_err("orvane-elite: unknown subcommand '" + std::string(name) +
                 "'\nRun 'orvane-elite --help' for usage.\n");
  cli::hints::unknown_subcommand(name);
  cli::hints::finish();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  std::string_view operation = "reading arguments";
  // A failed allocation anywhere below ends the run here, as a failure like any other: the
  // stack has unwound on the way, so every holder of a key has wiped it. The line is written in
  // pieces, without allocating.
  try {
    return run(argc, argv, operation);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  (void)platform::write_stderr("error: ");
  (void)platform::write_stderr(operation);
  (void)platform::write_stderr(": out of memory\n");
  return 1;
}
