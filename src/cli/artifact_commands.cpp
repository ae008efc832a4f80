/*
 * Command handlers that generate, validate and export room artifacts. Each reads its input through
 * read_input (a file named by the first positional argument, else standard input), parses it with
 * a lifecycle function, lets hints::kind_checked and model::with_context shape any failure, and
 * then prints JSON. Handlers that print secrets warn about a readable output file only after the
 * print succeeded, and hints come last, so a failed write leaves neither.
 */
#include "cli/artifact_commands.hpp"

#include "base/json.hpp"
#include "base/try.hpp"
#include "cli/hints.hpp"
#include "lifecycle/export_invite.hpp"
#include "lifecycle/export_transport.hpp"
#include "lifecycle/generate.hpp"
#include "lifecycle/validate.hpp"

namespace cli {

namespace json = base::json;

namespace {

// What the outputs hold, for the warning about a file others may read. A transport handoff has
// no room key, but the room's secrets are enough to read and write its traffic.
constexpr std::string_view kRoomKey = "the room key";
// Used by the two transport exports, whose outputs hold no room key.
constexpr std::string_view kRoomSecrets = "the room's secrets";

// Ends the document with a line feed and sends it through print_json, so a terminal gets escaped
// control characters.
Outcome print_indented(const json::Value& value) {
  std::string text = json::write(value, json::Layout::Indented);
  text.push_back('\n');
  return print_json(text);
}

}  // namespace

// Without --created-at the hint is printed first and the flag error returned; generate_package
// itself returns a package and no failure.
Outcome cmd_generate(Args args) {
  auto given = flag_value(args, "--created-at");
  if (!given) {
    hints::created_at_missing();
    return base::unexpected(std::move(given).error());
  }
  const std::string created_at = std::move(given).value();
  const model::ZodirPackage package = lifecycle::generate_package(created_at);
  // TRY returns on a failed write, so neither the warning nor the hint follows it.
  TRY(print_indented(model::to_value(package)));
  warn_if_output_readable(kRoomKey);
  hints::created_at(package);
  return {};
}

Outcome cmd_validate_package(Args args) {
  TRY_ASSIGN(const std::string text, read_input(args, "a package"));
  TRY_ASSIGN(
      const auto package,
      model::with_context("validation failed: ",
                          hints::kind_checked(lifecycle::parse_package(text), "validate-package",
                                              hints::Artifact::Package, text)));
  // The fixed status is printed only after the package parsed; the fingerprint hint follows it.
  TRY(print_json("{\"status\":\"ok\"}\n"));
  hints::sas_fingerprint(package.sas_fingerprint);
  return {};
}

Outcome cmd_validate_invite(Args args) {
  TRY_ASSIGN(const std::string text, read_input(args, "an invite"));
  TRY_ASSIGN(
      const auto invite,
      model::with_context("validation failed: ",
                          hints::kind_checked(lifecycle::parse_invite(text), "validate-invite",
                                              hints::Artifact::Invite, text)));
  TRY(print_json("{\"status\":\"ok\"}\n"));
  hints::sas_fingerprint(invite.sas_fingerprint);
  return {};
}

Outcome cmd_export_invite(Args args) {
  TRY_ASSIGN(const std::string text, read_input(args, "a package"));
  TRY_ASSIGN(
      const auto state,
      model::with_context("package import failed: ",
                          hints::kind_checked(lifecycle::import_full_from_json(text),
                                              "export-invite", hints::Artifact::Package, text)));
  // The invite is built from the imported package state and holds the room key, hence the warning.
  TRY(print_indented(model::to_value(lifecycle::export_invite(state))));
  warn_if_output_readable(kRoomKey);
  hints::sas_fingerprint(state.sas_fingerprint);
  return {};
}

Outcome cmd_export_transport(Args args) {
  TRY_ASSIGN(const std::string text, read_input(args, "a package"));
  TRY_ASSIGN(
      const auto state,
      model::with_context("package import failed: ",
                          hints::kind_checked(lifecycle::import_full_from_json(text),
                                              "export-transport", hints::Artifact::Package, text)));
  // export_transport_to_json already yields text, so it is printed as is with a line feed rather
  // than re-indented.
  TRY(print_json(lifecycle::export_transport_to_json(lifecycle::export_transport(state)) + "\n"));
  warn_if_output_readable(kRoomSecrets);
  return {};
}

Outcome cmd_export_transport_joiner(Args args) {
  TRY_ASSIGN(const std::string text, read_input(args, "an invite"));
  TRY_ASSIGN(const auto state,
             model::with_context(
                 "invite import failed: ",
                 hints::kind_checked(lifecycle::import_invite_from_json(text),
                                     "export-transport-joiner", hints::Artifact::Invite, text)));
  // The joiner's handoff is built from an invite, not a package, but holds the same room secrets.
  TRY(print_json(lifecycle::export_transport_to_json(lifecycle::export_transport_joiner(state)) +
                 "\n"));
  warn_if_output_readable(kRoomSecrets);
  return {};
}

}  // namespace cli
