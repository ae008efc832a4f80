// The burn server's client: upload bodies, the id and the retrieval URL, retrieval replies whole
// and streamed into the spool.

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "fakes.hpp"
#include "platform/fs.hpp"
#include "seal/burn_client.hpp"
#include "seal/burn_download.hpp"
#include "seal/opener.hpp"
#include "seal/sealer.hpp"
#include "seal_fakes.hpp"

namespace {

// Connected within 30 s, then given up only when less than 1 KiB moved in any 30 s, or less than
// 300 KiB in any 5 minutes: no cap on the whole.
const platform::HttpLimits kStallRule =
    platform::HttpLimits::while_moving(std::chrono::seconds(30), 1024, std::chrono::seconds(30),
                                       300 * 1024, std::chrono::seconds(300));

using base::Bytes;
namespace b64 = base::b64;
namespace json = base::json;
using fakes::FakeHttp;
using fakes::FakeRandom;
using seal_fakes::ChoppySource;
using seal_fakes::FailingAfter;
using seal_fakes::pattern;
using seal_fakes::WholeSource;

platform::HttpResponse reply(int status, std::string body) {
  return platform::HttpResponse{status, std::move(body)};
}

TEST(ParseTtl, DigitsWithOptionalPlusElseDefault) {
  const struct {
    std::string text;
    std::uint64_t ttl;
  } cases[] = {
      {"60", 60},
      {"+60", 60},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 86400},
      {"99999999999999999999", 86400},
      {"", 86400},
      {"+", 86400},
      {"++1", 86400},
      {"-5", 86400},
      {"abc", 86400},
      {" 60", 86400},
      {"60 ", 86400},
      {"6e1", 86400},
      {"1.5", 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(seal::parse_ttl(c.text), c.ttl);
  }
}

TEST(UploadBody, StandardBase64AndDecimalTtl) {
  const Bytes blob = {0xfb, 0xff, 0xfe, 0x00};
  EXPECT_EQ(seal::upload_body(blob, 0), R"({"ciphertext":"+//+AA==","ttl_seconds":0})");
  EXPECT_EQ(seal::upload_body({}, 18446744073709551615u),
            R"({"ciphertext":"","ttl_seconds":18446744073709551615})");
}

TEST(UploadBlob, PostsToTheStoreAndReadsTheId) {
  FakeHttp http;
  http.queue(reply(201, R"({"id":"abc-123","expires":5,"note":{"x":[1]}})"));
  const Bytes blob = {1, 2, 3};
  const auto id = seal::upload_blob(http, "http://h:1/base///", blob, 60);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "abc-123");
  ASSERT_EQ(http.requests().size(), 1u);
  const auto& r = http.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://h:1/base/store/v2/burn_secret");
  EXPECT_EQ(r.body, R"({"ciphertext":"AQID","ttl_seconds":60})");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.timeout, kStallRule);
}

TEST(UploadBlob, Failures) {
  const std::string kBadId =
      "invalid server response: `id` must be 1 to 256 characters of A-Z a-z 0-9 - . _ ~";
  const struct {
    const char* name;
    FakeHttp::Reply reply;
    std::string error;
  } cases[] = {
      {"no reply", base::unexpected(std::string("Couldn't connect to server")),
       "upload failed: Couldn't connect to server"},
      {"refused", reply(500, "disk full\n"),
       "server returned 500 Internal Server Error: disk full\n"},
      {"refused, not UTF-8",
       reply(503,
             "a\xff"
             "b"),
       "server returned 503 Service Unavailable: a\xEF\xBF\xBD"
       "b"},
      {"unregistered status", reply(599, ""), "server returned 599 <unknown status code>: "},
      {"id is a number", reply(200, R"({"id":5})"),
       "invalid server response: invalid type: integer `5`, expected a string at line 1 column 7"},
      {"no id", reply(200, R"({"ID":"x"})"),
       "invalid server response: missing field `id` at line 1 column 10"},
      {"not JSON", reply(200, "ok"), "invalid server response: expected value at line 1 column 1"},
      {"empty id", reply(200, R"({"id":""})"), kBadId},
      {"id with a line feed", reply(200, R"({"id":"a\nkey"})"), kBadId},
      {"id with a slash", reply(200, R"({"id":"../x"})"), kBadId},
      {"id with a percent sign", reply(200, R"({"id":"a%2F"})"), kBadId},
      // The ends of the allowed set: DEL follows "~", and a letter outside ASCII is no letter.
      {"id with DEL", reply(200, "{\"id\":\"a\x7f\"}"), kBadId},
      {"id with a letter outside ASCII", reply(200, "{\"id\":\"caf\xc3\xa9\"}"), kBadId},
      {"id of 257 characters", reply(200, R"({"id":")" + std::string(257, 'a') + R"("})"), kBadId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    http.queue(c.reply);
    const auto id = seal::upload_blob(http, "http://h", Bytes{1}, 1);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error);
  }
}

TEST(UploadBlob, AcceptsTheIdInAOneElementArray) {
  FakeHttp http;
  http.queue(reply(200, R"(["xyz"])"));
  const auto id = seal::upload_blob(http, "http://h", Bytes{1}, 1);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "xyz");
}

TEST(UploadBlob, AcceptsEveryUnreservedCharacterUpTo256) {
  const std::string longest = "AZaz09-._~" + std::string(246, 'q');
  FakeHttp http;
  http.queue(reply(201, R"({"id":")" + longest + R"("})"));
  const auto id = seal::upload_blob(http, "http://h", Bytes{1}, 1);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, longest);
}

// The streamed body is byte for byte the one upload_body gives for the blob that seal gives with
// the same random bytes, and it goes where upload_blob posts.
TEST(SealAndUpload, SendsTheBodyOfTheSameBlob) {
  const Bytes draws = pattern(56, 0x42);
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{2}, seal::kSealPiece, 5 * seal::kSealPiece + 1}) {
    SCOPED_TRACE(size);
    const Bytes content = pattern(size, 3);
    FakeRandom for_blob(draws);
    const auto sealed = seal::seal(content, for_blob);
    ASSERT_TRUE(sealed);

    FakeHttp http;
    http.queue(reply(201, R"({"id":"i-1"})"));
    FakeRandom random(draws);
    ChoppySource source(content);
    const auto uploaded =
        seal::seal_and_upload(http, "https://u:p@h:1/base//", source, size, 600, random);
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(uploaded->id, "i-1");
    EXPECT_TRUE(std::ranges::equal(uploaded->key.bytes(), sealed->key.bytes()));
    ASSERT_EQ(http.requests().size(), 1u);
    const auto& r = http.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://u:p@h:1/base/store/v2/burn_secret");
    EXPECT_TRUE(r.body == seal::upload_body(sealed->blob, 600)) << "bodies differ";
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.timeout, kStallRule);
  }
}

// A blob sealed before (content of unknown size goes through a temporary file first) is sent
// from its base64url text: the body is byte for byte the one upload_body gives for that blob.
// A text that open --url could not fetch back is refused before any request.
TEST(UploadBlobText, SendsTheBodyOfTheBlobItsTextHolds) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{2}, std::size_t{3000}}) {
    SCOPED_TRACE(size);
    FakeRandom random(pattern(56, 0x42));
    const auto sealed = seal::seal(pattern(size, 3), random);
    ASSERT_TRUE(sealed);
    const std::string text = b64::encode(sealed->blob, b64::Alphabet::UrlSafe);
    if (size == 3000) {
      // The two alphabets differ in these characters only; the case must hold them.
      ASSERT_NE(text.find_first_of("-_"), std::string::npos);
    }
    FakeHttp http;
    http.queue(reply(200, R"({"id":"t"})"));
    ChoppySource source(base::as_bytes(text));
    const auto id = seal::upload_blob_text(http, "http://h/", source, text.size(), 600);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, "t");
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests()[0].url, "http://h/store/v2/burn_secret");
    EXPECT_TRUE(http.requests()[0].body == seal::upload_body(sealed->blob, 600)) << "bodies differ";
  }
  FakeHttp http;
  ChoppySource nothing({});
  const auto too_large =
      seal::upload_blob_text(http, "http://h", nothing, seal::kMaxDownloadBlobText + 4, 1);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(),
            "content too large to upload: more than 3221225432 bytes, but open --url can fetch "
            "back at most 3221225432 bytes of content");
  EXPECT_TRUE(http.requests().empty());
}

// A blob that the server would store but open --url could not fetch, and a URL the store's path
// cannot be added to, are refused before any request (FakeHttp fails the test on one).
TEST(SealAndUpload, RefusesBeforeAnyRequest) {
  const std::uint64_t most = seal::max_upload_content();
  // The text of the largest blob fits the download limit exactly as far as base64 allows.
  const auto text_size = [](std::uint64_t content) { return b64::encoded_size(content + 40); };
  EXPECT_LE(text_size(most), seal::kMaxDownloadBlobText);
  EXPECT_GT(text_size(most + 1), seal::kMaxDownloadBlobText);
  EXPECT_EQ(most, 3221225432u);  // 4 GiB of text: 3 GiB of blob, less the nonce and the tag

  const std::string kQuery =
      "invalid --upload URL: a server URL takes no query ('?') or fragment ('#')";
  const struct {
    const char* name;
    std::string url;
    std::uint64_t size;
    std::string error;
  } cases[] = {
      {"query", "http://h/?token=abc", 1, kQuery},
      {"fragment", "http://h/#x", 1, kQuery},
      {"query wins over size", "http://h?a", most + 1, kQuery},
      {"one byte too many", "http://h", most + 1,
       "content too large to upload: 3221225433 bytes, but open --url can fetch back at most "
       "3221225432 bytes of content"},
      {"4 GiB", "http://h", std::uint64_t{4} << 30,
       "content too large to upload: 4294967296 bytes, but open --url can fetch back at most "
       "3221225432 bytes of content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    FakeRandom random(pattern(56, 1));
    WholeSource nothing({});
    const auto uploaded = seal::seal_and_upload(http, c.url, nothing, c.size, 1, random);
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error(), c.error);
    EXPECT_TRUE(http.requests().empty());
  }
  EXPECT_EQ(seal::check_uploadable(most, seal::SizeKnown::AtLeast).error(),
            "content too large to upload: more than 3221225432 bytes, but open --url can fetch "
            "back at most 3221225432 bytes of content");
  EXPECT_TRUE(seal::check_uploadable(most));
}

// The announced length is the length sent: content that turns out shorter or longer than said
// fails the upload with the reason, and a source's own failure keeps its text.
TEST(SealAndUpload, ContentOfAnotherSizeThanAnnouncedFails) {
  const Bytes content = pattern(2 * seal::kSealPiece, 5);
  const struct {
    const char* name;
    std::size_t given;
    std::uint64_t announced;
    std::string error;
  } cases[] = {
      {"shorter", 1000, 1001, "content changed while it was read: it shrank"},
      {"longer", 1001, 1000, "content changed while it was read: it grew"},
      {"longer by pieces", content.size(), seal::kSealPiece,
       "content changed while it was read: it grew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    FakeRandom random(pattern(56, 1));
    WholeSource source(base::ByteView(content).first(c.given));
    const auto uploaded = seal::seal_and_upload(http, "http://h", source, c.announced, 1, random);
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error(), c.error);
  }
  FakeHttp http;
  FakeRandom random(pattern(56, 1));
  FailingAfter failing(3 * seal::kSealPiece);
  const auto uploaded =
      seal::seal_and_upload(http, "http://h", failing, 4 * seal::kSealPiece, 1, random);
  ASSERT_FALSE(uploaded);
  EXPECT_EQ(uploaded.error(), "failed to read 'f': Input/output error (os error 5)");
}

TEST(RetrievalUrl, LeavesOutUserInfo) {
  const struct {
    std::string server;
    std::string url;
  } cases[] = {
      {"http://h:1/base//", "http://h:1/base/store/v2/burn_secret/id"},
      {"http://uploader:S3cretPW@host", "http://host/store/v2/burn_secret/id"},
      {"https://user@h:8443/p/", "https://h:8443/p/store/v2/burn_secret/id"},
      {"http://a@b:c@h/", "http://h/store/v2/burn_secret/id"},
      {"http://h/path@x", "http://h/path@x/store/v2/burn_secret/id"},
      {"http://@h", "http://h/store/v2/burn_secret/id"},
      {"h@x", "x/store/v2/burn_secret/id"},
      {"uploader:S3cretPW@127.0.0.1:9/", "127.0.0.1:9/store/v2/burn_secret/id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(seal::retrieval_url(c.server, "id"), c.url);
  }
}

TEST(DownloadBlob, GetsAndDecodesTheCiphertext) {
  FakeHttp http;
  http.queue(reply(200, R"({"other":1,"ciphertext":"+/8A"})"));
  const auto blob = seal::download_blob(http, "http://h/store/v2/burn_secret/x/");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(*blob, (Bytes{0xfb, 0xff, 0x00}));
  ASSERT_EQ(http.requests().size(), 1u);
  const auto& r = http.requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "http://h/store/v2/burn_secret/x/");  // used as given
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.content_type, "");
  EXPECT_EQ(r.timeout, kStallRule);
}

TEST(DownloadBlob, Failures) {
  const std::string burned =
      "blob not found or already retrieved (burn-after-read: destroyed after first retrieval)";
  const struct {
    const char* name;
    FakeHttp::Reply reply;
    std::string error;
  } cases[] = {
      {"no reply", base::unexpected(std::string("Timeout was reached")),
       "download failed: Timeout was reached"},
      {"not found", reply(404, "whatever"), burned},
      {"gone", reply(410, ""), burned},
      {"refused", reply(500, "oops"), "server returned 500 Internal Server Error: oops"},
      {"redirect", reply(302, ""), "server returned 302 Found: "},
      {"base64url", reply(200, R"({"ciphertext":"-_8A"})"),
       "invalid ciphertext encoding: Invalid symbol 45, offset 0."},
      {"no ciphertext", reply(200, "{}"),
       "invalid server response: missing field `ciphertext` at line 1 column 2"},
      {"ciphertext is null", reply(200, R"({"ciphertext":null})"),
       "invalid server response: invalid type: null, expected a string at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    http.queue(c.reply);
    const auto blob = seal::download_blob(http, "http://h/x");
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error(), c.error);
  }
}

TEST(DownloadBlobTo, LargeRepliesStreamIntoTheSpool) {
  const Bytes blob = pattern(seal::kWholeReplyBytes / 4 * 3 + 5, 7);
  const std::string text = b64::encode(blob, b64::Alphabet::Standard);
  std::string with_bad = text;
  with_bad[text.size() - 100] = '-';
  const struct {
    const char* name;
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {"alone", R"({"ciphertext":")" + text + R"("})", ""},
      {"between members",
       R"( {"a":[1,{"b":"}\""}],"n":-1.5e3, "ciphertext" : ")" + text + R"(" ,"z":null} )", ""},
      {"array form", R"([ ")" + text + R"(" ])", ""},
      {"repeated", R"({"ciphertext":")" + text + R"(","ciphertext":"AAAA"})",
       "invalid server response: duplicate field `ciphertext` at line 1 column 29"},
      {"not a string", R"({"ciphertext":1, "pad":")" + text + R"("})",
       "invalid server response: no `ciphertext` string within the first 16777216 bytes of a "
       "larger reply"},
      {"base64url", R"({"ciphertext":")" + with_bad + R"("})",
       "invalid ciphertext encoding: Invalid symbol 45, offset " +
           std::to_string(text.size() - 100) + "."},
      {"unterminated", R"({"ciphertext":")" + text,
       "invalid server response: the reply ends inside `ciphertext`"},
      {"broken after", R"({"ciphertext":")" + text + R"(",})",
       "invalid server response: trailing comma at line 1 column 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeHttp http;
    http.queue_ok(c.body);
    seal::SpooledBlob out;
    const auto r = seal::download_blob_to(http, "http://h/x", out);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(out.spooled());
      ASSERT_TRUE(out.rewind());
      Bytes back(blob.size() + 1);
      std::size_t used = 0;
      while (const auto n = *out.read(std::span(back).subspan(used))) {
        used += n;
      }
      back.resize(used);
      EXPECT_EQ(back, blob);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Small replies keep download_blob's checks and texts, in its order.
TEST(DownloadBlobTo, SmallRepliesAsBefore) {
  const std::string bodies[] = {R"({"other":1,"ciphertext":"+/8A"})",
                                R"([{"ciphertext":"+/8A"}])",
                                R"({"ciphertext":"-_8A"})",
                                "{}",
                                R"({"ciphertext":null})",
                                "",
                                R"({"ciphertext":"AAAA","ciphertext":"AAAA"})",
                                "\xff"};
  const int statuses[] = {200, 404, 410, 500, 302};
  for (const int status : statuses) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(std::to_string(status) + " " + body);
      fakes::FakeHttp whole;
      whole.queue(platform::HttpResponse{status, body});
      const auto expected = seal::download_blob(whole, "http://h/x");
      fakes::FakeHttp streamed;
      streamed.queue(platform::HttpResponse{status, body});
      seal::SpooledBlob out;
      const auto got = seal::download_blob_to(streamed, "http://h/x", out);
      ASSERT_EQ(bool(got), bool(expected));
      if (expected) {
        const auto held = out.in_memory();
        ASSERT_TRUE(held);
        EXPECT_EQ(Bytes(held->begin(), held->end()), *expected);
      } else {
        EXPECT_EQ(got.error(), expected.error());
      }
    }
  }
  fakes::FakeHttp failing;
  failing.queue(base::unexpected(std::string("Timeout was reached")));
  seal::SpooledBlob out;
  const auto r = seal::download_blob_to(failing, "http://h/x", out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download failed: Timeout was reached");
}

}  // namespace

namespace {

// Content of a given size, all zeros, counted as it is read.
class Zeros final : public seal::ContentSource {
 public:
  explicit Zeros(std::uint64_t size) : m_left(size) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), m_left));
    std::fill_n(out.begin(), n, std::uint8_t{0});
    m_left -= n;
    read_bytes += n;
    return n;
  }
  std::uint64_t read_bytes = 0;

 private:
  std::uint64_t m_left;
};

}  // namespace

// Content of unknown size past what is held in memory is counted as it is sealed into the spool,
// and refused once more has come than can be fetched back (here a lowered limit): reading stops
// there, and no request is made.
TEST(SealAndUploadUnsized, RefusesContentPastTheLimitBeforeAnyRequest) {
  constexpr std::uint64_t kMost = seal::kHeldForUpload + (std::uint64_t{3} << 20);
  for (const std::uint64_t size : {kMost + 1, kMost + (std::uint64_t{40} << 20)}) {
    SCOPED_TRACE(size);
    FakeHttp http;
    FakeRandom random(Bytes(56, 7));
    Zeros content(size);
    auto sent = seal::seal_and_upload_unsized(http, "http://h", content, 60, random, kMost);
    ASSERT_FALSE(sent);
    EXPECT_EQ(
        sent.error().rfind(
            "content too large to upload: more than " + std::to_string(kMost) + " bytes, ", 0),
        0u)
        << sent.error();
    EXPECT_TRUE(http.requests().empty());
    // Sealing stops at the first read past the limit, not at the end of the content.
    EXPECT_LT(content.read_bytes, kMost + (std::uint64_t{2} << 20));
  }
  // At the limit it goes through.
  FakeHttp http;
  FakeRandom random(Bytes(56, 7));
  http.queue_ok(R"({"id":"ok"})");
  Zeros content(kMost);
  auto sent = seal::seal_and_upload_unsized(http, "http://h", content, 60, random, kMost);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->content_size, kMost);
  EXPECT_EQ(http.requests().size(), 1u);
}

TEST(UploadBlob, DotIdsAreRefused) {
  for (const char* id : {".", ".."}) {
    SCOPED_TRACE(id);
    FakeHttp http;
    http.queue_ok(std::string(R"({"id":")") + id + R"("})");
    auto sent = seal::upload_blob(http, "http://h", Bytes(40, 1), 60);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), std::string("invalid server response: `id` is '") + id +
                                "', which a retrieval URL cannot carry");
  }
}
