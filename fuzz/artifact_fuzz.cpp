// Package and invite parsing on arbitrary text: any input gives a record or one error, never a
// crash; a package that parses also imports or fails with one error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "lifecycle/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::utf8::is_valid(text)) {
    return 0;  // inputs are read as UTF-8 text; anything else never reaches the parser
  }
  if (auto p = lifecycle::parse_package(text)) {
    (void)lifecycle::import_full(*p);
  } else {
    (void)model::to_string(p.error());
  }
  if (auto i = lifecycle::parse_invite(text)) {
    (void)lifecycle::import_invite(*i);
  } else {
    (void)model::to_string(i.error());
  }
  return 0;
}
