// The readers of the burn-after-read server's replies, through the client's own HTTP seam: the
// first byte picks the status, the rest is the body. Any reply gives an identifier, a blob or one
// failure text. What reads well, written again in the server's shape, reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fuzz_support.hpp"
#include "seal/burn_client.hpp"
#include "seal/burn_download.hpp"

namespace {

constexpr int kStatuses[] = {200, 201, 204, 299, 404, 410, 500, 302, 100, 999};

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  const int status = kStatuses[input.byte() % std::size(kStatuses)];
  const std::string body(base::as_text(input.rest()));
  const bool success = status >= 200 && status <= 299;

  fuzz::ReplyHttp http(status, body);
  const base::Bytes blob(40, 0x5a);
  if (const auto id = seal::upload_blob(http, "http://server//", blob, 60)) {
    if (!success) {
      fuzz::fail();
    }
    std::string reply = R"({"id":)";
    base::json::write_string(reply, *id);
    reply += '}';
    fuzz::ReplyHttp again(200, reply);
    const auto back = seal::upload_blob(again, "http://server", blob, 60);
    if (!back || *back != *id) {
      fuzz::fail();
    }
  } else if (!starts_with(id.error(), "server returned ") &&
             !starts_with(id.error(), "invalid server response: ")) {
    fuzz::fail();
  }

  if (const auto downloaded = seal::download_blob(http, "http://server/store/v2/burn_secret/x")) {
    if (!success) {
      fuzz::fail();
    }
    fuzz::ReplyHttp again(200, R"({"ciphertext":")" +
                                   base::b64::encode(*downloaded, base::b64::Alphabet::Standard) +
                                   "\"}");
    const auto back = seal::download_blob(again, "http://server/x");
    if (!back || *back != *downloaded) {
      fuzz::fail();
    }
  } else if (success && !starts_with(downloaded.error(), "invalid server response: ") &&
             !starts_with(downloaded.error(), "invalid ciphertext encoding: ")) {
    fuzz::fail();
  }
  return 0;
}
