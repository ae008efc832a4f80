// The JSON reader on arbitrary bytes; whatever it accepts, the writer writes and the reader
// reads back equal, in both layouts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "base/json_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::json::parse(text, base::json::Utf8::Check);
  if (!value) {
    return 0;
  }
  for (auto layout : {base::json::Layout::Compact, base::json::Layout::Indented}) {
    const std::string written = base::json::write(*value, layout);
    auto again = base::json::parse(written, base::json::Utf8::Check);
    if (!again || !(*again == *value)) {
      std::abort();
    }
  }
  (void)base::json::describe(*value);
  return 0;
}
