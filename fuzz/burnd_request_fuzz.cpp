// The server's reader of requests: the upload body, the path and the headers that decide a
// preview and the client's address. Whatever comes, nothing crashes, an accepted upload is one
// the client could have sent (its blob re-encodes to the text it came as, its TTL is in range),
// and a retrieval's id is an id.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "burnd/limits.hpp"
#include "burnd/wire.hpp"

namespace {

// Splits the input at NUL bytes into its fields.
std::string_view next_field(std::string_view& rest) {
  const std::size_t end = rest.find('\0');
  const std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view method = next_field(rest);
  const std::string_view path = next_field(rest);
  const std::string_view agent = next_field(rest);
  const std::string_view forwarded = next_field(rest);
  const std::string_view body = rest;

  const auto match = burnd::match_route(method, path);
  if (match.route == burnd::Route::retrieve && !burnd::is_id(match.id)) {
    std::abort();
  }
  (void)burnd::route_label(match.route);

  constexpr std::uint64_t kMaxTtl = 604800;
  if (const auto upload = burnd::parse_upload(body, kMaxTtl)) {
    if (upload->ttl_seconds == 0 || upload->ttl_seconds > kMaxTtl || upload->blob.empty()) {
      std::abort();
    }
    const auto parsed = base::json::parse(body, base::json::Utf8::Check);
    const auto* text = parsed->find("ciphertext");
    if (base::b64::encode(upload->blob, base::b64::Alphabet::Standard) != text->as_string()) {
      std::abort();
    }
  }

  const burnd::RetrievalHeaders headers{agent, agent, {}, {}, {}, {}, forwarded, {}};
  (void)burnd::preview_reason(headers);

  static const std::vector<burnd::Cidr> trusted = {*burnd::parse_cidr("10.0.0.0/8"),
                                                   *burnd::parse_cidr("::1")};
  const std::string client = burnd::client_address("10.0.0.1", forwarded, trusted);
  if (client != "10.0.0.1" && !burnd::parse_address(client)) {
    std::abort();
  }
  (void)burnd::parse_cidr(agent);
  return 0;
}
