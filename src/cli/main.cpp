#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/artifact_commands.hpp"
#include "cli/help.hpp"
#include "cli/relay_commands.hpp"
#include "cli/seal_commands.hpp"
#include "cli/state_output.hpp"
#include "cli/store_commands.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  platform::prepare_process();
  const std::vector<std::string> arguments = platform::utf8_arguments(argc, argv);

  if (arguments.size() < 2) {
    cli::print_err(cli::kHelpText);
    return 1;
  }
  const std::string_view name = arguments[1];
  if (name == "--help" || name == "-h" || name == "help") {
    cli::print_err(cli::kHelpText);
    return 0;
  }
  if (name == "--version" || name == "-V" || name == "version") {
    return cli::print_out(cli::kVersionLine) ? 0 : 1;
  }
  std::vector<std::string_view> args(arguments.begin() + 2, arguments.end());
  for (const auto& command : kCommands) {
    if (command.name == name) {
      const Outcome outcome = command.run(Args(args));
      if (!outcome) {
        cli::print_err("error: " + outcome.error() + "\n");
        return 1;
      }
      return 0;
    }
  }
  cli::print_err("orvane-elite: unknown subcommand '" + std::string(name) +
                 "'\nRun 'orvane-elite --help' for usage.\n");
  return 1;
}
