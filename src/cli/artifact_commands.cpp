#include "cli/artifact_commands.hpp"

#include "base/json.hpp"
#include "base/try.hpp"
#include "lifecycle/generate.hpp"

namespace cli {

namespace json = base::json;

Outcome cmd_generate(Args args) {
  TRY_ASSIGN(const std::string created_at, flag_value(args, "--created-at"));
  const model::ZodirPackage package = lifecycle::generate_package(created_at);
  std::string text = json::write(model::to_value(package), json::Layout::Indented);
  text.push_back('\n');
  return print_out(text);
}

}  // namespace cli
