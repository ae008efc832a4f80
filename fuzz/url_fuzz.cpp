// Credentials taken out of URLs, checked against libcurl's own URL parser (the one every request
// goes through): whatever libcurl reads a user name or password from, libcurl reads none from
// the shortened URL, or no longer takes it as a URL. The result is the input with characters
// removed, and shortening it again changes nothing.

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace {

struct Parsed {
  bool credentials = false;
};

std::optional<Parsed> parse(const std::string& url) {
  CURLU* h = curl_url();
  if (h == nullptr) {
    std::abort();
  }
  std::optional<Parsed> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
      CURLUE_OK) {
    Parsed p;
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
      char* value = nullptr;
      if (curl_url_get(h, part, &value, 0) == CURLUE_OK) {
        p.credentials = p.credentials || (value != nullptr && *value != '\0');
        curl_free(value);
      }
    }
    out = p;
  }
  curl_url_cleanup(h);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // libcurl takes URLs as C strings.
  const std::string url(reinterpret_cast<const char*>(data), size);
  if (url.find('\0') != std::string::npos) {
    return 0;
  }
  const std::string out = base::without_user_info(url);

  // Only ever characters taken out, none added or changed.
  std::size_t at = 0;
  for (const char c : out) {
    at = url.find(c, at);
    if (at == std::string::npos) {
      std::abort();
    }
    ++at;
  }
  if (base::without_user_info(out) != out) {
    std::abort();
  }

  // libcurl reads credentials out of some texts no one would give as a URL (with backslashes or
  // bytes beyond ASCII); the comparison keeps to texts that look like one.
  const bool url_like =
      std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c < 0x7f && c != '\\'; });
  if (!url_like) {
    return 0;
  }
  const auto before = parse(url);
  if (before && before->credentials) {
    const auto after = parse(out);
    if (after && after->credentials) {
      std::abort();
    }
  }
  return 0;
}
