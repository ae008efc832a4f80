/*
 * Seals content under a freshly drawn key and nonce; the blob is the nonce followed by the
 * cipher's output. `seal` encrypts everything in one call. `seal_to_text` first writes the nonce's
 * text, then reads the head of the content. A short head is sealed in one call. Otherwise the head
 * and the rest of the source go through a SealPipeline, whose text pieces go to the sink until it
 * yields an empty one. Each function returns the key only after the whole blob is out, so any
 * failure drops it.
 */
#include "seal/sealer.hpp"

#include "base/base64.hpp"
#include "base/try.hpp"
#include "platform/xchacha.hpp"
#include "seal/pipeline.hpp"

namespace seal {

namespace b64 = base::b64;

base::Result<SealResult, std::string> seal(base::ByteView content, platform::RandomSource& random) {
  Start drawn(random);
  auto sealed = platform::xchacha20poly1305_seal(drawn.key.bytes(), drawn.nonce, {}, content);
  if (!sealed) {
    return base::unexpected("encryption failed: " + sealed.error());
  }
  SealResult result;
  result.blob.reserve(kNonceBytes + sealed->size());
  result.blob.assign(drawn.nonce.begin(), drawn.nonce.end());
  result.blob.insert(result.blob.end(), sealed->begin(), sealed->end());
  result.key = std::move(drawn.key);
  return result;
}

base::Result<base::Secret32, std::string> seal_to_text(ContentSource& source, TextSink& sink,
                                                       platform::RandomSource& random) {
  Start drawn(random);
  // The nonce goes out before any content is read: a sink that cannot be written fails at once,
  // even while the source would keep a person typing.
  TRY(sink.write(nonce_text(drawn, b64::Alphabet::UrlSafe)));
  base::SecretBytes head;
  // Asking for one byte more than the one-call limit lets the size alone decide. read_head gives
  // fewer than it was asked for only when the source ended, so a head of at most
  // kOneCallContentBytes is the whole content. Content of exactly the limit gives limit bytes and
  // takes the one-call path.
  TRY_ASSIGN(const std::size_t head_bytes, read_head(source, head, kOneCallContentBytes + 1));
  const base::ByteView held(head.bytes().data(), head_bytes);
  if (head_bytes <= kOneCallContentBytes) {
    auto sealed = platform::xchacha20poly1305_seal(drawn.key.bytes(), drawn.nonce, {}, held);
    if (!sealed) {
      return base::unexpected("encryption failed: " + sealed.error());
    }
    TRY(sink.write(b64::encode(*sealed, b64::Alphabet::UrlSafe)));
    return std::move(drawn.key);
  }
  TRY_ASSIGN(auto sealer, start_sealer(drawn));
  // The bytes already read must come out first, or the pipeline would seal the content without its
  // start.
  HeldThenRest content(held, source);
  SealPipeline pipeline(content, std::move(sealer), b64::Alphabet::UrlSafe);
  for (;;) {
    TRY_ASSIGN(const std::string_view text, pipeline.next());
    if (text.empty()) {
      break;
    }
    TRY(sink.write(text));
  }
  return std::move(drawn.key);
}

}  // namespace seal
