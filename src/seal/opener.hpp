#pragma once

// Opening: one pass in memory for content up to kOnePassContentBytes, two passes over a source
// that can be read again for the rest (the tag first, then the content), and the first pass run
// while a blob arrives once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/xchacha.hpp"
#include "seal/sources.hpp"

namespace seal {

/// Fails with "invalid key length: expected 32 bytes, got N" unless `key` is kKeyBytes long: the
/// first of the checks of every opening, which a caller about to fetch a blob makes first.
base::Result<void, std::string> check_key(base::ByteView key);

/// The content of `blob` under `key`. Checks, in order: the key length ("invalid key length:
/// ..."), the blob length ("blob too short: ..."), then the tag ("decryption failed: ...").
base::Result<base::Bytes, std::string> open(base::ByteView blob, base::ByteView key);
/// Like `open`, decrypting in place: on success, the content is the part of `blob` between the
/// nonce and the tag; on failure nothing decrypted is left in `blob`.
base::Result<std::span<std::uint8_t>, std::string> open_in_place(std::span<std::uint8_t> blob,
                                                                 base::ByteView key);

/// What the first pass over a large blob finds out: its nonce and tag, the length of its
/// ciphertext, and whether the tag verified.
struct FirstPassResult {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::array<std::uint8_t, kTagBytes> tag{};
  std::uint64_t ciphertext_bytes = 0;
  bool authentic = false;
};

/// Runs the first pass of an opening over a blob as it is written to `out`, so that a blob that
/// arrives once (from a pipe or a download) need not be read back for it. A blob that stays in
/// `out`'s memory is opened in one pass, which needs none: the check starts only once the blob
/// outgrows the memory, with what the memory holds.
class FirstPass final : public BlobSink {
 public:
  /// `key` must be kKeyBytes long.
  FirstPass(SpooledBlob& out, base::ByteView key);
  /// Writes to `out`, then takes the bytes into the tag check.
  base::Result<void, std::string> write(base::ByteView bytes) override;
  /// The outcome, once the whole blob was written; nothing when the blob stayed in memory, is
  /// too short to hold a tag or the check could not be set up (an opening then makes its own
  /// first pass if it needs one).
  std::optional<FirstPassResult> finish();

 private:
  void absorb(base::ByteView bytes);
  SpooledBlob& m_out;
  bool m_started = false;
  base::Secret32 m_key;
  FirstPassResult m_result;
  std::size_t m_nonce_bytes = 0;
  std::array<std::uint8_t, kTagBytes> m_held{};  // the last bytes so far: the tag at the end
  std::size_t m_held_bytes = 0;
  std::optional<platform::XChaChaTagCheck> m_check;
  bool m_broken = false;
};

/// Opens the blob that `blob` gives under `key` and writes the content to `out`, with `open`'s
/// checks and failure texts, and nothing written unless the tag verified. A blob of at most
/// `one_pass_limit` bytes of content (by blob.size_at_most()) is read whole and opened in memory
/// in one pass. A larger one is read twice: the first pass checks the tag alone, the second
/// decrypts and writes piece by piece, checking the tag again so that a blob that changed in
/// between still fails (after part of its content went out). Fails also with `blob`'s or
/// `out`'s text.
/// `first_pass`, when given, is FirstPass's outcome for this blob and replaces the first of
/// the two passes.
base::Result<void, std::string> open_blob(RereadableSource& blob, base::ByteView key,
                                          ContentSink& out,
                                          std::size_t one_pass_limit = kOnePassContentBytes,
                                          const FirstPassResult* first_pass = nullptr);

}  // namespace seal
