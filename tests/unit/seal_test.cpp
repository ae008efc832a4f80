#include "seal/seal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "fakes.hpp"
#include "platform/crypto.hpp"
#include "platform/xchacha.hpp"

namespace {

using base::Bytes;
namespace b64 = base::b64;

Bytes from_hex(std::string_view text) {
  return *base::hex::decode(text);
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 8));
  }
  return out;
}

using fakes::FakeHttp;
using fakes::FakeRandom;

platform::HttpResponse reply(int status, std::string body) {
  return platform::HttpResponse{status, std::move(body)};
}

// draft-irtf-cfrg-xchacha-03, appendix A.3.1 (the only published vector, with associated data).
TEST(XChaCha20Poly1305, DraftVector) {
  const Bytes key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  const platform::XChaChaKey k(key.data(), 32);
  const platform::XChaChaNonce n(nonce.data(), 24);
  for (const auto engine : {platform::XChaChaEngine::Sodium, platform::XChaChaEngine::OpenSsl}) {
    SCOPED_TRACE(engine == platform::XChaChaEngine::Sodium ? "libsodium" : "OpenSSL");
    const auto sealed =
        platform::xchacha20poly1305_seal(k, n, aad, base::as_bytes(plaintext), engine);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(base::hex::encode(*sealed), expected);

    Bytes data(sealed->begin(), sealed->end() - 16);
    const Bytes tag(sealed->end() - 16, sealed->end());
    const std::span<const std::uint8_t, 16> t(tag.data(), 16);
    ASSERT_TRUE(platform::xchacha20poly1305_open_in_place(k, n, aad, data, t, engine));
    EXPECT_EQ(base::as_text(data), plaintext);

    // Without the associated data the tag no longer verifies, and nothing decrypted is left.
    Bytes again(sealed->begin(), sealed->end() - 16);
    const auto refused = platform::xchacha20poly1305_open_in_place(k, n, {}, again, t, engine);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "authentication failed");
    EXPECT_EQ(again, Bytes(again.size(), 0));
  }
}

// The blob is libsodium's XChaCha20-Poly1305 under the drawn key and nonce, whichever side
// seals and whichever opens.
TEST(Seal, AgreesWithLibsodiumBothWays) {
  platform::crypto_init();
  for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 4096u, (1u << 20) + 3}) {
    SCOPED_TRACE(size);
    const Bytes content = pattern(size, static_cast<std::uint8_t>(size));
    const Bytes key = pattern(32, 0x11);
    const Bytes nonce = pattern(24, 0x22);
    Bytes draws = key;
    draws.insert(draws.end(), nonce.begin(), nonce.end());
    FakeRandom random(draws);
    const auto sealed = seal::seal(content, random);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(std::equal(key.begin(), key.end(), sealed->key.bytes().begin()));
    ASSERT_EQ(sealed->blob.size(), size + 40);
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed->blob.begin()));

    Bytes by_sodium(size + 16);
    unsigned long long sodium_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(by_sodium.data(), &sodium_size, content.data(),
                                               content.size(), nullptr, 0, nullptr, nonce.data(),
                                               key.data());
    ASSERT_EQ(sodium_size, size + 16);
    EXPECT_TRUE(std::equal(by_sodium.begin(), by_sodium.end(), sealed->blob.begin() + 24));

    Bytes opened_by_sodium(size);
    unsigned long long opened_size = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  opened_by_sodium.data(), &opened_size, nullptr, sealed->blob.data() + 24,
                  sealed->blob.size() - 24, nullptr, 0, nonce.data(), key.data()),
              0);
    EXPECT_EQ(opened_by_sodium, content);

    Bytes blob_by_sodium = nonce;
    blob_by_sodium.insert(blob_by_sodium.end(), by_sodium.begin(), by_sodium.end());
    const auto opened = seal::open(blob_by_sodium, key);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, content);
  }
}

TEST(Open, ReportsFirstFaultInOrder) {
  const Bytes key(32, 0x5a);
  FakeRandom random([&] {
    Bytes draws = key;
    draws.resize(56, 0x33);
    return draws;
  }());
  const auto sealed = seal::seal(base::as_bytes("hello"), random);
  ASSERT_TRUE(sealed);
  Bytes wrong_key = key;
  wrong_key[0] ^= 1;
  const std::string bad_tag =
      "decryption failed: wrong key, corrupted blob, or tampered ciphertext";
  const struct {
    const char* name;
    Bytes blob;
    Bytes key;
    std::string error;
  } cases[] = {
      {"short key wins over short blob", Bytes(20), Bytes(16),
       "invalid key length: expected 32 bytes, got 16"},
      {"long key", sealed->blob, Bytes(33), "invalid key length: expected 32 bytes, got 33"},
      {"empty key", sealed->blob, Bytes(), "invalid key length: expected 32 bytes, got 0"},
      {"empty blob", Bytes(), key, "blob too short: expected at least 24 bytes (nonce), got 0"},
      {"20-byte blob", Bytes(20), key,
       "blob too short: expected at least 24 bytes (nonce), got 20"},
      {"23-byte blob", Bytes(23), key,
       "blob too short: expected at least 24 bytes (nonce), got 23"},
      {"nonce only", Bytes(24), key, bad_tag},
      {"no room for a tag", Bytes(30), key, bad_tag},
      {"one byte short of a tag", Bytes(39), key, bad_tag},
      {"zero blob of minimum size", Bytes(40), key, bad_tag},
      {"wrong key", sealed->blob, wrong_key, bad_tag},
      {"truncated", Bytes(sealed->blob.begin(), sealed->blob.end() - 1), key, bad_tag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = seal::open(c.blob, c.key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  for (std::size_t i = 0; i < sealed->blob.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes tampered = sealed->blob;
    tampered[i] ^= 0x80;
    const auto opened = seal::open(tampered, key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), bad_tag);
  }
  const auto opened = seal::open(sealed->blob, key);
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::as_text(*opened), "hello");
}

// Hands out the content in reads of a few odd sizes, as pipes do.
class ChoppySource final : public seal::ContentSource {
 public:
  explicit ChoppySource(base::ByteView content) : m_rest(content) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    static constexpr std::size_t kSizes[] = {1, 7000, 2, 65537};
    const std::size_t n = std::min({out.size(), m_rest.size(), kSizes[m_reads++ % 4]});
    std::copy_n(m_rest.begin(), n, out.begin());
    m_rest = m_rest.subspan(n);
    return n;
  }

 private:
  base::ByteView m_rest;
  std::size_t m_reads = 0;
};

class WholeSource final : public seal::ContentSource {
 public:
  explicit WholeSource(base::ByteView content) : m_rest(content) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), m_rest.size());
    std::copy_n(m_rest.begin(), n, out.begin());
    m_rest = m_rest.subspan(n);
    return n;
  }

 private:
  base::ByteView m_rest;
};

class StringSink final : public seal::TextSink {
 public:
  base::Result<void, std::string> write(std::string_view text) override {
    if (m_fail_after && text_.size() + text.size() > *m_fail_after) {
      return base::unexpected(std::string("sink full"));
    }
    text_ += text;
    return {};
  }
  std::string text_;
  std::optional<std::size_t> m_fail_after;
};

// Sizes around the pieces the content is sealed in and around the largest content sealed in one
// call, and one that takes the pipeline's few pieces around several times.
TEST(SealToText, IsTheTextOfTheSameBlob) {
  const Bytes draws = pattern(56, 0x42);
  constexpr std::size_t kPiece = seal::kSealPiece;
  constexpr std::size_t kOneCall = seal::kOneCallContentBytes;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, kPiece - 1, kPiece,
        kPiece + 1, kOneCall, kOneCall + 1, kOneCall + kPiece, 3 * kPiece + 2, 11 * kPiece + 5}) {
    SCOPED_TRACE(size);
    const Bytes content = pattern(size, 9);
    FakeRandom for_blob(draws);
    const auto sealed = seal::seal(content, for_blob);
    ASSERT_TRUE(sealed);
    const std::string expected = b64::encode(sealed->blob, b64::Alphabet::UrlSafe);

    FakeRandom for_text(draws);
    WholeSource whole(content);
    StringSink sink;
    const auto key = seal::seal_to_text(whole, sink, for_text);
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(std::ranges::equal(key->bytes(), sealed->key.bytes()));
    EXPECT_EQ(sink.text_, expected);

    FakeRandom for_choppy(draws);
    ChoppySource choppy(content);
    StringSink choppy_sink;
    ASSERT_TRUE(seal::seal_to_text(choppy, choppy_sink, for_choppy));
    EXPECT_EQ(choppy_sink.text_, expected);
  }
}

// Gives `good` bytes of content, then fails.
class FailingAfter final : public seal::ContentSource {
 public:
  explicit FailingAfter(std::size_t good) : m_left(good) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (m_left == 0) {
      return base::unexpected(std::string("failed to read 'f': Input/output error (os error 5)"));
    }
    const std::size_t n = std::min(out.size(), m_left);
    std::fill_n(out.begin(), n, std::uint8_t{0x61});
    m_left -= n;
    return n;
  }

 private:
  std::size_t m_left;
};

// A failure on either side, early or many pieces in, ends sealing with its text (and does not
// leave the other side waiting: the test would hang).
TEST(SealToText, FailuresPartWayThroughEndIt) {
  const std::size_t kPiece = seal::kSealPiece;
  const std::string read_error = "failed to read 'f': Input/output error (os error 5)";
  for (const std::size_t good : {std::size_t{0}, kPiece, 9 * kPiece + 1}) {
    SCOPED_TRACE(good);
    FakeRandom random(pattern(56, 1));
    FailingAfter source(good);
    StringSink sink;
    const auto sealed = seal::seal_to_text(source, sink, random);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), read_error);
  }
  const Bytes content(12 * kPiece, 7);
  for (const std::size_t room : {std::size_t{10}, std::size_t{40}, 2 * kPiece, 7 * kPiece}) {
    SCOPED_TRACE(room);
    FakeRandom random(pattern(56, 1));
    WholeSource whole(content);
    StringSink full;
    full.m_fail_after = room;
    const auto sealed = seal::seal_to_text(whole, full, random);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "sink full");
  }
}

TEST(SealToText, PassesSourceAndSinkFailuresOn) {
  class FailingSource final : public seal::ContentSource {
   public:
    base::Result<std::size_t, std::string> read(std::span<std::uint8_t>) override {
      return base::unexpected(std::string("failed to read 'f': Input/output error (os error 5)"));
    }
  };
  FakeRandom random(pattern(56, 1));
  FailingSource failing;
  StringSink sink;
  const auto from_source = seal::seal_to_text(failing, sink, random);
  ASSERT_FALSE(from_source);
  EXPECT_EQ(from_source.error(), "failed to read 'f': Input/output error (os error 5)");

  FakeRandom random2(pattern(56, 1));
  const Bytes content(1000, 7);
  WholeSource whole(content);
  StringSink full;
  full.m_fail_after = 100;
  const auto from_sink = seal::seal_to_text(whole, full, random2);
  ASSERT_FALSE(from_sink);
  EXPECT_EQ(from_sink.error(), "sink full");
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
  EXPECT_EQ(r.timeout, std::chrono::seconds(30));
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
    EXPECT_EQ(r.timeout, std::chrono::seconds(30));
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
      {"h@x", "h@x/store/v2/burn_secret/id"},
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
  EXPECT_EQ(r.timeout, std::chrono::seconds(30));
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

}  // namespace
