/*
 * Turns request parts into meanings and builds reply bodies as text. match_route checks a path
 * against kStorePath and the shape of an id; parse_upload checks a JSON upload body member by
 * member and decodes its base64 last; preview_reason tests retrieval headers in a fixed order
 * against browser, prefetch, range, web page and user-agent signs. The reply builders write JSON
 * by hand around json::write_string and base64 encoding. No function keeps state; the only shared
 * data is the constant table of user-agent parts that preview_reason scans.
 */
#include "burnd/wire.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace burnd {

namespace {

namespace json = base::json;

// Link expanders and preview fetchers, by a part of their User-Agent, with the tools each one
// fetches for. Our client sends "orvane-elite/VERSION" and none of these.
struct Expander {
  // Matched as a substring anywhere in the User-Agent, so a part also hits any longer agent that
  // contains it.
  std::string_view agent_part;  // compared without regard to case
  std::string_view covers;
};
// Order does not matter here: preview_reason gives the same sentence for any hit and stops at the
// first one.
constexpr Expander kExpanders[] = {
    {"Slackbot", "Slack (link expanding and unfurling)"},
    {"facebookexternalhit", "Facebook, Messenger, Instagram, WhatsApp on the web"},
    {"Facebot", "Facebook"},
    {"Twitterbot", "X (Twitter), direct messages"},
    {"WhatsApp", "WhatsApp"},
    {"TelegramBot", "Telegram"},
    {"Discordbot", "Discord"},
    {"LinkedInBot", "LinkedIn messages"},
    {"SkypeUriPreview", "Skype, Microsoft Teams"},
    {"BingPreview", "Bing, Outlook, Microsoft Teams"},
    {"MicrosoftPreview", "Outlook, Microsoft Teams"},
    {"Google-PageRenderer", "Google Chat, Gmail"},
    {"Googlebot", "Google Chat, Gmail"},
    {"Applebot", "iMessage (Messages)"},
    {"redditbot", "Reddit chat"},
    {"Mattermost-Bot", "Mattermost"},
    {"Rocket.Chat", "Rocket.Chat"},
    {"Iframely", "Zulip, Mastodon clients"},
    {"Zulip", "Zulip"},
    {"Mastodon", "Mastodon"},
    {"Synapse", "Matrix (Element) URL previews"},
    {"Viber", "Viber"},
    {"Signal", "Signal (link previews)"},
    {"vkShare", "VK"},
    {"Embedly", "Embedly cards in many tools"},
    {"Pinterestbot", "Pinterest"},
    {"Slack-ImgProxy", "Slack"},
    {"YandexBot", "Yandex mail"},
    {"Mimecast", "Mimecast mail scanning"},
    {"Proofpoint", "Proofpoint URL Defense"},
    {"Barracuda", "Barracuda mail scanning"},
};

// The cast to unsigned char keeps std::tolower away from negative char values, which it does not
// accept. An empty `part` matches any non-empty text, since std::search then returns text.begin().
bool contains_nocase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// The base64url alphabet with no '=' padding, so a padded id fails is_id.
bool is_base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

// The length is checked before any character is scanned: a 21 or 23 character text fails at once,
// and 22 characters holding a '+' fail in the scan.
bool is_id(std::string_view text) {
  return text.size() == kIdChars && std::all_of(text.begin(), text.end(), is_base64url_char);
}

// The id is checked before the method, so DELETE on a path with a malformed id is not_found, while
// DELETE on a well-formed id is not_allowed. For example "/store/v2/burn_secret/" is exactly one
// character longer than kStorePath and is not_found.
RouteMatch match_route(std::string_view method, std::string_view path) {
  if (path == kStorePath) {
    // The bare path takes only POST; GET or any other method on it is not_allowed.
    return {method == "POST" ? Route::upload : Route::not_allowed, {}};
  }
  if (path.size() <= kStorePath.size() + 1 || path.substr(0, kStorePath.size()) != kStorePath ||
      path[kStorePath.size()] != '/') {
    return {Route::not_found, {}};
  }
  // The id is a view into `path`, so it is valid only while the caller's path text lives.
  const std::string_view id = path.substr(kStorePath.size() + 1);
  if (!is_id(id)) {
    return {Route::not_found, {}};
  }
  if (method != "GET" && method != "HEAD") {
    return {Route::not_allowed, {}};
  }
  return {Route::retrieve, id};
}

// Every label is a fixed string, never built from the path, so no id reaches a log or metric.
std::string_view route_label(Route route) {
  switch (route) {
    case Route::upload:
      return "/store/v2/burn_secret";
    case Route::retrieve:
      return "/store/v2/burn_secret/:id";
    case Route::not_found:
      return "other";
    case Route::not_allowed:
      return "not_allowed";
  }
  // Reached only when `route` holds a value outside the enum.
  return "other";
}

// The range sentence is built once because two failure messages share it. Checks run from shape to
// content, and the base64 decode comes last, after every cheaper check has passed.
base::Result<Upload, std::string> parse_upload(std::string_view body, std::uint64_t max_ttl) {
  const std::string range = "an integer from 1 to " + std::to_string(max_ttl);
  auto parsed = json::parse(body, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("the body is not JSON: " + parsed.error());
  }
  if (!parsed->is_object()) {
    return base::unexpected(
        std::string(R"(the body must be a JSON object {"ciphertext": ..., "ttl_seconds": ...})"));
  }
  // Any key other than the two allowed ones fails here, so the count check below only ever sees
  // repeats of "ciphertext" or "ttl_seconds".
  for (const auto& member : parsed->members()) {
    if (member.key != "ciphertext" && member.key != "ttl_seconds") {
      return base::unexpected(std::string(
          R"(the body may hold only "ciphertext" and "ttl_seconds", and it holds another member)"));
    }
  }
  // A member given twice could be read one way here and another way by a proxy or a log.
  if (parsed->members().size() > 2 ||
      (parsed->members().size() == 2 && parsed->members()[0].key == parsed->members()[1].key)) {
    // With only allowed keys, three or more members must repeat one, e.g. ciphertext, ttl_seconds,
    // ciphertext; two members with equal keys cover the remaining case.
    return base::unexpected(std::string("the body holds a member more than once"));
  }
  const json::Value* ciphertext = parsed->find("ciphertext");
  const json::Value* ttl = parsed->find("ttl_seconds");
  // An explicit null is reported the same way as an absent member.
  if (ciphertext == nullptr || ciphertext->is_null()) {
    return base::unexpected(std::string(R"("ciphertext" is missing)"));
  }
  if (!ciphertext->is_string() || ciphertext->as_string().empty()) {
    return base::unexpected(
        std::string(R"("ciphertext" must be a non-empty text of standard base64 with padding)"));
  }
  if (ttl == nullptr || ttl->is_null()) {
    return base::unexpected(R"("ttl_seconds" is missing: give )" + range);
  }
  // Only an unsigned JSON integer passes, so a string such as "60" fails; with max_ttl 86400, both
  // 0 and 86401 fail and 86400 passes.
  if (ttl->type() != json::Type::UInt || ttl->as_uint() == 0 || ttl->as_uint() > max_ttl) {
    return base::unexpected(R"("ttl_seconds" must be )" + range);
  }
  auto blob = base::b64::decode(ciphertext->as_string(), base::b64::Alphabet::Standard);
  if (!blob) {
    return base::unexpected(R"("ciphertext" is not canonical standard base64 with padding: )" +
                            blob.error());
  }
  return Upload{std::move(blob).value(), ttl->as_uint()};
}

// The first test that matches wins, so a browser sending both Sec-Fetch and Accept: text/html is
// reported with the Sec-Fetch reason. The mere presence of a Sec-Fetch, Sec-Purpose or Range
// header counts, whatever its value; Purpose and X-Moz count only when they contain "prefetch".
std::optional<std::string_view> preview_reason(const RetrievalHeaders& headers) {
  if (headers.sec_fetch_mode || headers.sec_fetch_dest) {
    return "the request came from a web browser (Sec-Fetch headers)";
  }
  if (headers.sec_purpose || (headers.purpose && contains_nocase(*headers.purpose, "prefetch")) ||
      (headers.x_moz && contains_nocase(*headers.x_moz, "prefetch"))) {
    return "the request is a prefetch";
  }
  if (headers.range) {
    return "the request asks for a range of the reply, as link previews do";
  }
  // "text/html" anywhere in Accept counts, in any case, so "application/json, text/html;q=0.1" is
  // treated as a page request.
  if (headers.accept && contains_nocase(*headers.accept, "text/html")) {
    return "the request asks for a web page (Accept: text/html)";
  }
  if (headers.user_agent) {
    for (const Expander& e : kExpanders) {
      if (contains_nocase(*headers.user_agent, e.agent_part)) {
        return "the request came from a link preview";
      }
    }
  }
  return std::nullopt;
}

// json::write_string escapes the sentence, so quotes or control characters in it cannot break the
// body.
std::string error_body(std::string_view sentence) {
  std::string out = R"({"error":)";
  json::write_string(out, sentence);
  out += '}';
  return out;
}

// Nothing inside `text` is escaped; a single quote in it appears as it is.
std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out.append(text);
  out += '\'';
  return out;
}

// Seconds are read as UTC; for example 0 gives 1970-01-01T00:00:00Z, 20 characters, well inside
// the 32-byte buffer.
std::string rfc3339(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(text, n);
}

// The id is inserted without JSON escaping, so it must already hold only characters that are safe
// in a JSON string, as ids that pass is_id do.
std::string created_body(std::string_view id, std::int64_t expires_at) {
  return R"({"id":")" + std::string(id) + R"(","expires_at":")" + rfc3339(expires_at) + R"("})";
}

// The reserve covers the head, the base64 text and the two closing characters, so no append
// reallocates; resize makes room for encode_into to write in place. For a 3-byte blob: 15 head
// characters + 4 base64 + 2 closing = 21.
std::string retrieved_body(base::ByteView blob) {
  constexpr std::string_view kHead = R"({"ciphertext":")";
  std::string out;
  out.reserve(kHead.size() + base::b64::encoded_size(blob.size()) + 2);
  out += kHead;
  out.resize(kHead.size() + base::b64::encoded_size(blob.size()));
  base::b64::encode_into(blob, out.data() + kHead.size(), base::b64::Alphabet::Standard);
  out += R"("})";
  return out;
}

}  // namespace burnd
