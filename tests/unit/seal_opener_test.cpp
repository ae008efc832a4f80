// Opening large blobs: the two-pass opening against the one-pass one (Wycheproof's vectors and
// every fault of a blob), the streaming text decoder against the whole-text one, the spool, and
// retrieval replies too large to hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "fakes.hpp"
#include "platform/fs.hpp"
#include "platform/xchacha.hpp"
#include "seal/blob_text.hpp"
#include "seal/burn_client.hpp"
#include "seal/burn_download.hpp"
#include "seal/opener.hpp"

namespace {

using base::Bytes;
namespace b64 = base::b64;
namespace json = base::json;

constexpr std::string_view kBadTag =
    "decryption failed: wrong key, corrupted blob, or tampered ciphertext";
constexpr std::size_t kPiece = std::size_t{256} << 10;  // the passes' piece size
constexpr std::size_t kSlot = std::size_t{1} << 20;     // what the reading thread reads at once

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 8));
  }
  return out;
}

class Collected final : public seal::ContentSink {
 public:
  base::Result<void, std::string> write(base::ByteView content) override {
    if (m_fail_after && bytes.size() + content.size() > *m_fail_after) {
      return base::unexpected(std::string("failed to write output: No space left on device"));
    }
    bytes.insert(bytes.end(), content.begin(), content.end());
    return {};
  }
  Bytes bytes;
  std::optional<std::size_t> m_fail_after;
};

// A blob in memory given out in reads of odd sizes, which can be changed between passes.
class ChoppyBlob final : public seal::RereadableSource {
 public:
  explicit ChoppyBlob(Bytes bytes) : blob(std::move(bytes)) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    static constexpr std::size_t kSizes[] = {1, 7000, 2, 65537, 300000};
    const std::size_t n = std::min({out.size(), blob.size() - m_at, kSizes[m_reads++ % 5]});
    std::copy_n(blob.begin() + static_cast<std::ptrdiff_t>(m_at), n, out.begin());
    m_at += n;
    return n;
  }
  base::Result<void, std::string> rewind() override {
    ++rewinds;
    if (on_rewind) {
      on_rewind(*this);
    }
    m_at = 0;
    return {};
  }
  std::uint64_t size_at_most() const override { return blob.size(); }

  Bytes blob;
  int rewinds = 0;
  std::function<void(ChoppyBlob&)> on_rewind;

 private:
  std::size_t m_at = 0;
  std::size_t m_reads = 0;
};

Bytes sealed_blob(base::ByteView content, const Bytes& key, const Bytes& nonce) {
  const auto sealed = platform::xchacha20poly1305_seal(
      platform::XChaChaKey(key.data(), 32), platform::XChaChaNonce(nonce.data(), 24), {}, content);
  Bytes blob = nonce;
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

// What the one-pass and the two-pass opening give for one blob: each must give the same.
struct Opened {
  bool ok;
  std::string error;
  Bytes content;
};

Opened open_with_limit(const Bytes& blob, const Bytes& key, std::size_t one_pass_limit) {
  ChoppyBlob source(blob);
  Collected out;
  const auto r = seal::open_blob(source, key, out, one_pass_limit);
  if (!r) {
    EXPECT_TRUE(out.bytes.empty()) << "content written before the tag was checked";
    return {false, r.error(), {}};
  }
  return {true, "", out.bytes};
}

// Wycheproof's XChaCha20-Poly1305 vectors (tests/data/wycheproof, Apache-2.0), each through the
// one-call sealing and opening in memory with either library and through the tag check
// followed by the piecewise opener; those without associated data also as blobs, through
// open_blob on both sides of its threshold.
TEST(Wycheproof, EveryXChaChaVectorThroughBothPaths) {
  const auto text =
      platform::read_file(std::string(TEST_DATA_DIR) + "/wycheproof/xchacha20_poly1305_test.json");
  ASSERT_TRUE(text) << text.error();
  const auto doc = json::parse(*text);
  ASSERT_TRUE(doc) << doc.error();
  const auto hex = [](const json::Value& test, const char* name) {
    return *base::hex::decode(test.find(name)->as_string());
  };
  std::size_t run = 0;
  std::size_t as_blobs = 0;
  std::size_t other_nonce_sizes = 0;
  for (const auto& group : doc->find("testGroups")->as_array()) {
    for (const auto& test : group.find("tests")->as_array()) {
      const auto id = test.find("tcId")->as_uint();
      SCOPED_TRACE("tcId " + std::to_string(id));
      const Bytes key = hex(test, "key");
      const Bytes iv = hex(test, "iv");
      const Bytes aad = hex(test, "aad");
      const Bytes msg = hex(test, "msg");
      const Bytes ct = hex(test, "ct");
      const Bytes tag = hex(test, "tag");
      const bool valid = test.find("result")->as_string() == "valid";
      if (iv.size() != 24) {
        // A blob's nonce is 24 bytes by its layout, and the cipher's interface by its type:
        // other sizes cannot be expressed, and Wycheproof holds them all invalid.
        EXPECT_FALSE(valid);
        ++other_nonce_sizes;
        continue;
      }
      ASSERT_EQ(key.size(), 32u);
      ASSERT_EQ(tag.size(), 16u);
      const platform::XChaChaKey k(key.data(), 32);
      const platform::XChaChaNonce n(iv.data(), 24);
      const std::span<const std::uint8_t, 16> t(tag.data(), 16);

      for (const auto engine :
           {platform::XChaChaEngine::Sodium, platform::XChaChaEngine::OpenSsl}) {
        Bytes in_place = ct;
        const bool one_pass =
            bool(platform::xchacha20poly1305_open_in_place(k, n, aad, in_place, t, engine));
        EXPECT_EQ(one_pass, valid);
        EXPECT_EQ(in_place, one_pass ? msg : Bytes(ct.size(), 0));
        if (valid) {
          const auto sealed = platform::xchacha20poly1305_seal(k, n, aad, msg, engine);
          ASSERT_TRUE(sealed) << sealed.error();
          Bytes expected = ct;
          expected.insert(expected.end(), tag.begin(), tag.end());
          EXPECT_EQ(*sealed, expected);
        }
      }

      auto check = platform::XChaChaTagCheck::start(k, n, aad);
      ASSERT_TRUE(check) << check.error();
      for (std::size_t at = 0; at < ct.size(); at += 7) {
        ASSERT_TRUE(check->update(
            base::ByteView(ct).subspan(at, std::min<std::size_t>(7, ct.size() - at))));
      }
      const bool two_pass = check->matches(t);
      EXPECT_EQ(two_pass, valid);
      if (two_pass) {
        auto opener = platform::XChaChaOpener::start(k, n, aad);
        ASSERT_TRUE(opener) << opener.error();
        Bytes out(ct.size());
        for (std::size_t at = 0; at < ct.size(); at += 5) {
          const std::size_t len = std::min<std::size_t>(5, ct.size() - at);
          ASSERT_TRUE(opener->update(base::ByteView(ct).subspan(at, len), out.data() + at));
        }
        EXPECT_TRUE(opener->finish(t));
        EXPECT_EQ(out, msg);
      }

      if (aad.empty()) {
        Bytes blob = iv;
        blob.insert(blob.end(), ct.begin(), ct.end());
        blob.insert(blob.end(), tag.begin(), tag.end());
        for (const std::size_t limit : {std::size_t{0}, seal::kOnePassContentBytes}) {
          SCOPED_TRACE(limit);
          const Opened opened = open_with_limit(blob, key, limit);
          EXPECT_EQ(opened.ok, valid) << opened.error;
          if (valid) {
            EXPECT_EQ(opened.content, msg);
          } else {
            EXPECT_EQ(opened.error, kBadTag);
          }
        }
        ++as_blobs;
      }
      ++run;
    }
  }
  EXPECT_EQ(run + other_nonce_sizes, doc->find("numberOfTests")->as_uint());
  EXPECT_GE(run, 300u);
  EXPECT_GE(as_blobs, 40u);
}

// Both sides of the threshold give the same content or the same first fault, in the same order
// of checks, for blobs around the sizes where a pass's pieces and its held-back tag meet.
TEST(OpenBlob, TwoPassesAgreeWithOnePass) {
  const Bytes key = pattern(32, 0x11);
  const Bytes nonce = pattern(24, 0x22);
  std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> cases;  // name, blob, key
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
        kPiece - 17, kPiece - 16, kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 5,
        // The ciphertext, or the tag after it, ending across the reading thread's slots.
        kSlot - 24 - 8, kSlot - 24, kSlot - 23, 2 * kSlot + 7}) {
    const Bytes blob = sealed_blob(pattern(size, 3), key, nonce);
    cases.push_back({"content of " + std::to_string(size), {blob, key}});
    for (const std::size_t at : {std::size_t{0}, std::size_t{23}, std::size_t{24}, blob.size() / 2,
                                 blob.size() - 17, blob.size() - 16, blob.size() - 1}) {
      Bytes tampered = blob;
      tampered[at] ^= 0x01;
      cases.push_back(
          {"content of " + std::to_string(size) + ", byte " + std::to_string(at) + " flipped",
           {tampered, key}});
    }
    cases.push_back({"content of " + std::to_string(size) + ", cut by one",
                     {Bytes(blob.begin(), blob.end() - 1), key}});
    Bytes longer = blob;
    longer.push_back(0);
    cases.push_back({"content of " + std::to_string(size) + ", one byte more", {longer, key}});
  }
  for (const std::size_t size : {0, 20, 23, 24, 30, 39, 40}) {
    cases.push_back({"blob of " + std::to_string(size), {Bytes(size, 0), key}});
  }
  const Bytes good = sealed_blob(base::as_bytes("hello"), key, nonce);
  cases.push_back({"short key", {good, Bytes(16)}});
  cases.push_back({"short key and short blob", {Bytes(20), Bytes(33)}});
  Bytes wrong_key = key;
  wrong_key[31] ^= 0x40;
  cases.push_back({"wrong key", {good, wrong_key}});

  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    const Opened one = open_with_limit(c.first, c.second, seal::kOnePassContentBytes);
    const Opened two = open_with_limit(c.first, c.second, 0);
    EXPECT_EQ(one.ok, two.ok);
    EXPECT_EQ(one.error, two.error);
    EXPECT_EQ(one.content, two.content);
  }
  const Opened opened = open_with_limit(good, key, 0);
  EXPECT_EQ(base::as_text(opened.content), "hello");
  EXPECT_EQ(open_with_limit(Bytes(20), key, 0).error,
            "blob too short: expected at least 24 bytes (nonce), got 20");
}

// A blob that changes between the passes was checked as it was, not as it is read the second
// time: the change still fails the opening, whatever part of the blob it touches.
TEST(OpenBlob, ABlobChangedBetweenThePassesFails) {
  const Bytes key = pattern(32, 0x31);
  const Bytes nonce = pattern(24, 0x32);
  const Bytes content = pattern(3 * kPiece, 5);
  const Bytes blob = sealed_blob(content, key, nonce);
  const Bytes other = sealed_blob(pattern(3 * kPiece, 6), key, nonce);
  const struct {
    const char* name;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"nonce", [](Bytes& b) { b[3] ^= 1; }},
      {"last piece", [](Bytes& b) { b[b.size() - 20] ^= 1; }},
      {"tag", [](Bytes& b) { b.back() ^= 1; }},
      {"cut short", [](Bytes& b) { b.resize(b.size() - 100); }},
      {"grown", [](Bytes& b) { b.push_back(1); }},
      {"another blob under the same key and nonce", [&other](Bytes& b) { b = other; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChoppyBlob source(blob);
    source.on_rewind = [&c](ChoppyBlob& self) {
      if (self.rewinds == 2) {
        c.change(self.blob);
      }
    };
    Collected out;
    const auto r = seal::open_blob(source, key, out, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kBadTag);
    EXPECT_EQ(source.rewinds, 2);
  }

  // Unchanged, the same source opens, and the sink's failure ends the opening with its text.
  ChoppyBlob source(blob);
  Collected out;
  ASSERT_TRUE(seal::open_blob(source, key, out, 0));
  EXPECT_EQ(out.bytes, content);
  ChoppyBlob again(blob);
  Collected full;
  full.m_fail_after = kPiece + 3;
  const auto failed = seal::open_blob(again, key, full, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to write output: No space left on device");
}

// The tag check, and libcrypto with it, waits until the blob outgrows the memory: a blob that
// stays there is opened in one pass, which needs no first pass. One sent to the spool before it
// arrives (a large download) is checked from its first byte.
TEST(OpenBlob, AFirstPassStartsOnlyForABlobBeyondMemory) {
  const Bytes key = pattern(32, 0x41);
  const Bytes blob = sealed_blob(pattern(5000, 3), key, pattern(24, 0x42));
  seal::SpooledBlob roomy(blob.size());
  seal::FirstPass unchecked(roomy, key);
  ASSERT_TRUE(unchecked.write(base::ByteView(blob).first(100)));
  ASSERT_TRUE(unchecked.write(base::ByteView(blob).subspan(100)));
  EXPECT_FALSE(unchecked.finish());
  EXPECT_FALSE(roomy.spooled());

  seal::SpooledBlob spooled;
  ASSERT_TRUE(spooled.spool_now());
  seal::FirstPass checked(spooled, key);
  ASSERT_TRUE(checked.write(base::ByteView(blob).first(10)));
  ASSERT_TRUE(checked.write(base::ByteView(blob).subspan(10)));
  const auto result = checked.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->authentic);
  EXPECT_EQ(result->ciphertext_bytes, 5000u);
}

// The first pass taken while a blob is written (to its spool) replaces the first read of it:
// the blob is read once, and the second pass still refuses a blob other than the one checked.
TEST(OpenBlob, AFirstPassTakenAsTheBlobArrivesReplacesTheFirstRead) {
  const Bytes key = pattern(32, 0x41);
  const Bytes content = pattern(3 * kPiece + 5, 9);
  const Bytes blob = sealed_blob(content, key, pattern(24, 0x42));
  Bytes tampered = blob;
  tampered[blob.size() / 2] ^= 0x04;
  const auto first_pass_over = [&key](const Bytes& bytes) {
    seal::SpooledBlob spool(1000);
    seal::FirstPass first(spool, key);
    static constexpr std::size_t kSizes[] = {1, 7, 23, 4096, 70001};
    for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
      const std::size_t n = std::min(kSizes[i % 5], bytes.size() - at);
      EXPECT_TRUE(first.write(base::ByteView(bytes).subspan(at, n)));
      at += n;
    }
    EXPECT_EQ(spool.size_at_most(), bytes.size());
    return first.finish();
  };

  const auto good = first_pass_over(blob);
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->authentic);
  EXPECT_EQ(good->ciphertext_bytes, content.size());
  ChoppyBlob source(blob);
  Collected out;
  ASSERT_TRUE(seal::open_blob(source, key, out, 0, &*good));
  EXPECT_EQ(out.bytes, content);
  EXPECT_EQ(source.rewinds, 1);

  const auto bad = first_pass_over(tampered);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->authentic);
  ChoppyBlob bad_source(tampered);
  Collected nothing;
  const auto refused = seal::open_blob(bad_source, key, nothing, 0, &*bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kBadTag);
  EXPECT_TRUE(nothing.bytes.empty());
  EXPECT_EQ(bad_source.rewinds, 0);

  ChoppyBlob swapped(tampered);
  Collected part;
  const auto caught = seal::open_blob(swapped, key, part, 0, &*good);
  ASSERT_FALSE(caught);
  EXPECT_EQ(caught.error(), kBadTag);

  EXPECT_FALSE(first_pass_over(Bytes(39, 1)));
}

TEST(SpooledBlob, MovesToTheSpoolPastItsLimitAndReadsBackAgain) {
  // Spooled from the first write, from the third (the first two stay in memory), or never.
  for (const std::size_t limit : {std::size_t{100}, std::size_t{2500}, std::size_t{1} << 20}) {
    SCOPED_TRACE(limit);
    const Bytes content = pattern(5000, 4);
    seal::SpooledBlob blob(limit);
    for (std::size_t at = 0; at < content.size(); at += 999) {
      ASSERT_TRUE(blob.write(
          base::ByteView(content).subspan(at, std::min<std::size_t>(999, content.size() - at))));
    }
    EXPECT_EQ(blob.spooled(), limit < content.size());
    EXPECT_EQ(blob.size_at_most(), content.size());
    EXPECT_EQ(blob.in_memory().has_value(), !blob.spooled());
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_TRUE(blob.rewind());
      Bytes back(content.size() + 10);
      std::size_t used = 0;
      for (;;) {
        const auto n = blob.read(
            std::span(back).subspan(used, std::min<std::size_t>(777, back.size() - used)));
        ASSERT_TRUE(n);
        if (*n == 0) {
          break;
        }
        used += *n;
      }
      back.resize(used);
      EXPECT_EQ(back, content);
    }
  }
}

// A retrieval reply past the size read whole is decoded as it streams in; the JSON around the
// blob text is still checked (its positions are those of the reply with the text left out), and
// the text's faults are worded with offsets into the text.
}  // namespace
