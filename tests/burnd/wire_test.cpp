/*
 * Tests the HTTP-facing pieces. match_route maps a method and path to a route and an id, and
 * parse_upload checks a JSON upload body against a ceiling on ttl_seconds. preview_reason decides
 * from request headers whether a retrieval is a link preview or a prefetch, and the *_body
 * functions build the JSON replies. The routing and upload tests are tables run under
 * SCOPED_TRACE, and upload errors are checked by prefix.
 */
#include "burnd/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using burnd::Route;

// An id must be exactly 22 characters of letters, digits, '-' and '_'. A known path with the wrong
// method is not_allowed, while any other path, including one with a trailing slash or an id of
// another length or alphabet, is not_found.
TEST(BurndWire, RoutesAndIds) {
  const std::string id(22, 'A');
  const struct {
    std::string method;
    std::string path;
    Route route;
  } cases[] = {
      {"POST", "/store/v2/burn_secret", Route::upload},
      {"GET", "/store/v2/burn_secret/" + id, Route::retrieve},
      {"HEAD", "/store/v2/burn_secret/abcdefghijklmnopqrs-_9", Route::retrieve},
      {"GET", "/store/v2/burn_secret", Route::not_allowed},
      {"PUT", "/store/v2/burn_secret", Route::not_allowed},
      {"POST", "/store/v2/burn_secret/" + id, Route::not_allowed},
      {"DELETE", "/store/v2/burn_secret/" + id, Route::not_allowed},
      // An id that this server could never have given is not looked up at all.
      {"GET", "/store/v2/burn_secret/" + std::string(21, 'A'), Route::not_found},
      {"GET", "/store/v2/burn_secret/" + std::string(23, 'A'), Route::not_found},
      {"GET", "/store/v2/burn_secret/" + std::string(21, 'A') + "=", Route::not_found},
      {"GET", "/store/v2/burn_secret/" + std::string(21, 'A') + "+", Route::not_found},
      {"GET", "/store/v2/burn_secret/" + id + "/x", Route::not_found},
      {"GET", "/store/v2/burn_secret/", Route::not_found},
      {"GET", "/store/v2/burn_secretX", Route::not_found},
      {"GET", "/", Route::not_found},
      {"POST", "/store/v2/burn_secret/", Route::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto match = burnd::match_route(c.method, c.path);
    EXPECT_EQ(match.route, c.route);
    // "/store/v2/burn_secret/" is 22 characters long, so the id is everything after it; other
    // routes give an empty id.
    EXPECT_EQ(match.id, c.route == Route::retrieve ? c.path.substr(22) : "");
  }
}

// The body must be an object with exactly the two members, in any order and each only once.
// ciphertext must be canonical padded standard base64: no missing padding, no alternative form of
// the last character, no URL alphabet and no spaces. ttl_seconds must be a JSON integer from 1 to
// the ceiling, so 0, 3601, -1, 1.5, "60" and even 1e2 are refused.
TEST(BurndWire, UploadBodies) {
  const std::string range = "an integer from 1 to 3600";
  const struct {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"ciphertext":"aGVsbG8=","ttl_seconds":60})", ""},
      {R"({"ttl_seconds":3600,"ciphertext":"AAAA"})", ""},
      {"not json", "the body is not JSON: "},
      {"[]", "the body must be a JSON object"},
      {R"({"ciphertext":"aGVsbG8=","ttl_seconds":60,"x":1})",
       R"(the body may hold only "ciphertext" and "ttl_seconds")"},
      {R"({"ttl_seconds":60})", R"("ciphertext" is missing)"},
      {R"({"ciphertext":"aGVsbG8=","ciphertext":"aGVsbG8=","ttl_seconds":60})",
       "the body holds a member more than once"},
      {R"({"ttl_seconds":60,"ttl_seconds":60})", "the body holds a member more than once"},
      {R"({"ciphertext":"","ttl_seconds":60})", R"("ciphertext" must be a non-empty text)"},
      {R"({"ciphertext":5,"ttl_seconds":60})", R"("ciphertext" must be a non-empty text)"},
      {R"({"ciphertext":"aGVsbG8","ttl_seconds":60})",
       R"("ciphertext" is not canonical standard base64 with padding: )"},
      {R"({"ciphertext":"aGVsbG9=","ttl_seconds":60})",
       R"("ciphertext" is not canonical standard base64 with padding: )"},
      {R"({"ciphertext":"a-_sbG8=","ttl_seconds":60})",
       R"("ciphertext" is not canonical standard base64 with padding: )"},
      {R"({"ciphertext":"aGVs bG8=","ttl_seconds":60})",
       R"("ciphertext" is not canonical standard base64 with padding: )"},
      {R"({"ciphertext":"aGVsbG8="})", R"("ttl_seconds" is missing: give )" + range},
      {R"({"ciphertext":"aGVsbG8=","ttl_seconds":0})", R"("ttl_seconds" must be )" + range},
      {R"({"ciphertext":"aGVsbG8=","ttl_seconds":3601})", R"("ttl_seconds" must be )" + range},
      {R"({"ciphertext":"aGVsbG8=","ttl_seconds":-1})", R"("ttl_seconds" must be )" + range},
      {R"({"ciphertext":"aGVsbG8=","ttl_seconds":1.5})", R"("ttl_seconds" must be )" + range},
      {R"({"ciphertext":"aGVsbG8=","ttl_seconds":"60"})", R"("ttl_seconds" must be )" + range},
      {R"({"ciphertext":"aGVsbG8=","ttl_seconds":1e2})", R"("ttl_seconds" must be )" + range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // 3600 is the ceiling on ttl_seconds, and the range text in the messages follows it.
    const auto parsed = burnd::parse_upload(c.body, 3600);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed);
    // Some messages end in detail from the decoder or parser, so only the fixed prefix is
    // compared.
    EXPECT_EQ(parsed.error().substr(0, c.error.size()), c.error);
  }
  // The ceiling itself is accepted, and blob holds the decoded bytes rather than the base64 text.
  const auto good = burnd::parse_upload(R"({"ciphertext":"aGVsbG8=","ttl_seconds":3600})", 3600);
  ASSERT_TRUE(good);
  EXPECT_EQ(std::string(good->blob.begin(), good->blob.end()), "hello");
  EXPECT_EQ(good->ttl_seconds, 3600u);
}

// The headers are given by position: user agent, Accept, Range, fetch mode, fetch destination,
// Sec-Purpose, Purpose and X-Moz. The cases fix the rules. Known link-expander agents count as
// previews in any letter case, as do an HTML Accept, a Range, either fetch header, a prefetch
// purpose and X-Moz: prefetch. A Purpose other than prefetch, a JSON Accept, an empty request and
// the command-line client's own agent do not.
TEST(BurndWire, PreviewsAreToldFromTheClient) {
  using H = burnd::RetrievalHeaders;
  const struct {
    const char* name;
    H headers;
    bool preview;
  } cases[] = {
      {"our client", H{"orvane-elite/0.1.0", "*/*", {}, {}, {}, {}, {}, {}}, false},
      {"a bare HTTP client", H{}, false},
      {"a JSON accept", H{{}, "application/json", {}, {}, {}, {}, {}, {}}, false},
      {"Slack",
       H{"Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)", {}, {}, {}, {}, {}, {}, {}},
       true},
      {"Facebook", H{"facebookexternalhit/1.1", {}, {}, {}, {}, {}, {}, {}}, true},
      {"WhatsApp", H{"WhatsApp/2.23.20.0", {}, {}, {}, {}, {}, {}, {}}, true},
      {"Telegram", H{"TelegramBot (like TwitterBot)", {}, {}, {}, {}, {}, {}, {}}, true},
      {"Discord, other case",
       H{"Mozilla/5.0 (compatible; DISCORDBOT/2.0)", {}, {}, {}, {}, {}, {}, {}}, true},
      {"Teams", H{"Mozilla/5.0 SkypeUriPreview Preview/0.5", {}, {}, {}, {}, {}, {}, {}}, true},
      {"a browser page load", H{{}, "text/html,application/xhtml+xml", {}, {}, {}, {}, {}, {}},
       true},
      {"a range", H{{}, {}, "bytes=0-524287", {}, {}, {}, {}, {}}, true},
      {"fetch metadata", H{{}, {}, {}, "navigate", {}, {}, {}, {}}, true},
      {"fetch destination", H{{}, {}, {}, {}, "document", {}, {}, {}}, true},
      {"Sec-Purpose", H{{}, {}, {}, {}, {}, "prefetch;prerender", {}, {}}, true},
      {"Purpose: prefetch", H{{}, {}, {}, {}, {}, {}, "prefetch", {}}, true},
      {"another Purpose", H{{}, {}, {}, {}, {}, {}, "audit", {}}, false},
      {"X-Moz: prefetch", H{{}, {}, {}, {}, {}, {}, {}, "prefetch"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the presence of a reason is checked, not its text.
    EXPECT_EQ(burnd::preview_reason(c.headers).has_value(), c.preview);
  }
}

TEST(BurndWire, Replies) {
  // The quote and the newline come back as JSON escapes.
  EXPECT_EQ(burnd::error_body("say \"no\"\n"), R"({"error":"say \"no\"\n"})");
  EXPECT_EQ(burnd::created_body("abc", 1797292800),
            R"({"id":"abc","expires_at":"2026-12-15T00:00:00Z"})");
  const std::uint8_t blob[] = {0xfb, 0xff, 0x00};
  // Three bytes make four base64 characters with no padding, and the standard alphabet gives '+'
  // and '/'.
  EXPECT_EQ(burnd::retrieved_body(blob), R"({"ciphertext":"+/8A"})");
}

}  // namespace
