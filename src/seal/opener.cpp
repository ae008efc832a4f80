/*
 * Opens sealed blobs, laid out as a nonce of kNonceBytes, then ciphertext, then a tag of
 * kTagBytes, with XChaCha20-Poly1305. A blob whose size bound fits the one-pass limit is read into
 * one buffer and opened in place. A larger one is read twice through a ReadAhead: the first pass
 * only checks the tag, and the second rereads the same bytes, deciphers them on the reading thread
 * and writes content out only after the tag proved authentic. FirstPass can stand in for that
 * first pass: it watches the bytes written into a SpooledBlob once they leave memory and leaves a
 * FirstPassResult for open_blob.
 */
#include "seal/opener.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "platform/xchacha.hpp"
#include "seal/read_ahead.hpp"

namespace seal {

namespace {

// The one message for a tag that does not match, a blob with a nonce but no room for a tag, a
// source that grew, and bytes that differ between the two passes.
constexpr std::string_view kDecryptionFailed =
    "decryption failed: wrong key, corrupted blob, or tampered ciphertext";

base::Result<void, std::string> open_in_two_passes(ReadAhead& blob, base::ByteView key,
                                                   ContentSink& out,
                                                   const FirstPassResult* first_pass);

}  // namespace

base::Result<void, std::string> check_key(base::ByteView key) {
  if (key.size() != kKeyBytes) {
    return base::unexpected("invalid key length: expected " + std::to_string(kKeyBytes) +
                            " bytes, got " + std::to_string(key.size()));
  }
  return {};
}

base::Result<std::span<std::uint8_t>, std::string> open_in_place(std::span<std::uint8_t> blob,
                                                                 base::ByteView key) {
  TRY(check_key(key));
  // A blob shorter than the nonce gets a message naming both sizes; one that has the nonce but not
  // a whole tag is reported like a failed authentication.
  if (blob.size() < kNonceBytes) {
    return base::unexpected("blob too short: expected at least " + std::to_string(kNonceBytes) +
                            " bytes (nonce), got " + std::to_string(blob.size()));
  }
  if (blob.size() < kNonceBytes + kTagBytes) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  // The bytes between nonce and tag, deciphered in place: on success the returned span points into
  // `blob` and holds the content.
  const std::span<std::uint8_t> content =
      blob.subspan(kNonceBytes, blob.size() - kNonceBytes - kTagBytes);
  const auto opened = platform::xchacha20poly1305_open_in_place(
      std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes),
      std::span<const std::uint8_t, kNonceBytes>(blob.data(), kNonceBytes), {}, content,
      std::span<const std::uint8_t, kTagBytes>(blob.data() + blob.size() - kTagBytes, kTagBytes));
  if (!opened) {
    // Only the library's authentication failure becomes the common message; any other error keeps
    // the library's text.
    if (opened.error() == platform::kAuthenticationFailed) {
      return base::unexpected(std::string(kDecryptionFailed));
    }
    return base::unexpected("decryption failed: " + opened.error());
  }
  return content;
}

base::Result<base::Bytes, std::string> open(base::ByteView blob, base::ByteView key) {
  // A copy, so the caller's blob is untouched. After the nonce is erased the content comes first,
  // and the resize drops the tag.
  base::Bytes work(blob.begin(), blob.end());
  auto content = open_in_place(work, key);
  if (!content) {
    return base::unexpected(std::move(content).error());
  }
  work.erase(work.begin(), work.begin() + kNonceBytes);
  work.resize(content->size());
  return work;
}

base::Result<void, std::string> open_blob(RereadableSource& blob, base::ByteView key,
                                          ContentSink& out, std::size_t one_pass_limit,
                                          const FirstPassResult* first_pass) {
  TRY(check_key(key));
  const std::uint64_t most = blob.size_at_most();
  // The bound counts the nonce and tag as well, so a limit of L bytes of content admits a blob of
  // at most L + kNonceBytes + kTagBytes bytes.
  if (most <= std::uint64_t{one_pass_limit} + kNonceBytes + kTagBytes) {
    std::optional<platform::LargeBuffer> buffer;
    std::span<std::uint8_t> whole;
    // A source held in memory is opened in its own bytes, which then hold the content.
    if (auto held = blob.in_memory()) {
      whole = *held;
    } else {
      // One byte more than the bound shows a source that grew since it was measured.
      auto allocated = platform::LargeBuffer::allocate(static_cast<std::size_t>(most) + 1);
      if (!allocated) {
        return base::unexpected("out of memory: " + allocated.error());
      }
      buffer.emplace(std::move(allocated).value());
      TRY(blob.rewind());
      TRY_ASSIGN(const std::size_t n, read_fully(blob, buffer->bytes()));
      buffer->set_used(n);
      // n can reach most + 1 only when the source holds more than it said; that blob is refused.
      if (n > most) {
        return base::unexpected(std::string(kDecryptionFailed));
      }
      whole = buffer->bytes().first(n);
    }
    TRY_ASSIGN(const std::span<std::uint8_t> content, open_in_place(whole, key));
    auto written = out.write(content);
    // The content is wiped whatever `out` made of it.
    platform::wipe(content);
    return written;
  }

  ReadAhead ahead(blob);
  return open_in_two_passes(ahead, key, out, first_pass);
}

// A key of the wrong length is copied as far as it fits and marks the pass broken, so finish gives
// nothing.
FirstPass::FirstPass(SpooledBlob& out, base::ByteView key) : m_out(out) {
  std::copy_n(key.begin(), std::min(key.size(), kKeyBytes), m_key.mutable_bytes().begin());
  m_broken = key.size() != kKeyBytes;
}

base::Result<void, std::string> FirstPass::write(base::ByteView bytes) {
  if (!m_started) {
    // While the spool still keeps everything in memory, the blob will be small enough for one pass
    // and nothing is checked. At the first write that spills, all that was held so far is
    // absorbed, then each later write.
    if (m_out.stays_in_memory(bytes.size())) {
      return m_out.write(bytes);
    }
    m_started = true;
    absorb(m_out.memory_part());
  }
  TRY(m_out.write(bytes));
  absorb(bytes);
  return {};
}

void FirstPass::absorb(base::ByteView bytes) {
  if (m_broken) {
    return;
  }
  // The nonce can arrive split over several writes; the tag check starts once it is whole.
  if (m_nonce_bytes < kNonceBytes) {
    const std::size_t n = std::min(kNonceBytes - m_nonce_bytes, bytes.size());
    std::copy_n(bytes.begin(), n,
                m_result.nonce.begin() + static_cast<std::ptrdiff_t>(m_nonce_bytes));
    m_nonce_bytes += n;
    bytes = bytes.subspan(n);
    if (m_nonce_bytes < kNonceBytes) {
      return;
    }
    auto check = platform::XChaChaTagCheck::start(m_key.bytes(), m_result.nonce);
    if (!check) {
      m_broken = true;
      return;
    }
    m_check.emplace(std::move(check).value());
  }
  // Everything but the last kTagBytes so far is ciphertext: first from what was held, then
  // from the new bytes.
  const std::size_t total = m_held_bytes + bytes.size();
  if (total <= kTagBytes) {
    std::copy(bytes.begin(), bytes.end(),
              m_held.begin() + static_cast<std::ptrdiff_t>(m_held_bytes));
    m_held_bytes = total;
    return;
  }
  // With h bytes held and b new ones, the first h + b - kTagBytes go to the check, oldest first.
  // For example, h = kTagBytes and b = 5 feed the 5 oldest held bytes, then keep the other
  // kTagBytes - 5 held bytes followed by the 5 new ones.
  const std::size_t feed = total - kTagBytes;
  const std::size_t from_held = std::min(feed, m_held_bytes);
  const std::size_t from_bytes = feed - from_held;
  if (!m_check->update(base::ByteView(m_held.data(), from_held)) ||
      !m_check->update(bytes.first(from_bytes))) {
    m_broken = true;
    return;
  }
  m_result.ciphertext_bytes += feed;
  std::array<std::uint8_t, kTagBytes> next{};
  const std::size_t kept = m_held_bytes - from_held;  // held bytes still among the last ones
  std::copy_n(m_held.begin() + static_cast<std::ptrdiff_t>(from_held), kept, next.begin());
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from_bytes), bytes.end(),
            next.begin() + static_cast<std::ptrdiff_t>(kept));
  m_held = next;
  m_held_bytes = kTagBytes;
}

std::optional<FirstPassResult> FirstPass::finish() {
  // Nothing when the key was wrong, the nonce never completed, or fewer than kTagBytes came after
  // it. Resetting the check makes a second call give nothing.
  if (m_broken || !m_check || m_held_bytes < kTagBytes) {
    return std::nullopt;
  }
  m_result.tag = m_held;
  m_result.authentic = m_check->matches(m_held);
  m_check.reset();
  return m_result;
}

namespace {

// The first pass: the tag alone. The last kTagBytes read so far are held back, since only the
// end of the blob tells which bytes are the tag.
base::Result<FirstPassResult, std::string> check_tag(RereadableSource& blob,
                                                     std::span<const std::uint8_t, kKeyBytes> key32,
                                                     std::vector<std::uint8_t>& piece) {
  // `piece` holds kTagBytes + kPassPiece bytes: each read lands after the bytes held back from the
  // one before.
  TRY(blob.rewind());
  FirstPassResult first;
  const auto& nonce = first.nonce;
  TRY_ASSIGN(const std::size_t nonce_bytes, read_fully(blob, first.nonce));
  if (nonce_bytes < kNonceBytes) {
    return base::unexpected("blob too short: expected at least " + std::to_string(kNonceBytes) +
                            " bytes (nonce), got " + std::to_string(nonce_bytes));
  }
  {
    auto check = platform::XChaChaTagCheck::start(key32, nonce);
    if (!check) {
      return base::unexpected("decryption failed: " + check.error());
    }
    std::size_t held = 0;
    for (;;) {
      TRY_ASSIGN(const std::size_t n, read_fully(blob, std::span(piece).subspan(held, kPassPiece)));
      if (n == 0) {
        break;
      }
      const std::size_t total = held + n;
      // For example, with held = kTagBytes and n read, the first n bytes go to the check and the
      // last kTagBytes move to the front of `piece` for the next round.
      if (total > kTagBytes) {
        const std::size_t body = total - kTagBytes;
        if (auto r = check->update(base::ByteView(piece.data(), body)); !r) {
          return base::unexpected("decryption failed: " + r.error());
        }
        first.ciphertext_bytes += body;
        std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(body), kTagBytes, piece.begin());
        held = kTagBytes;
      } else {
        held = total;
      }
    }
    if (held < kTagBytes) {
      return first;  // not authentic
    }
    std::copy_n(piece.begin(), kTagBytes, first.tag.begin());
    first.authentic = check->matches(first.tag);
  }
  return first;
}

base::Result<void, std::string> open_in_two_passes(ReadAhead& blob, base::ByteView key,
                                                   ContentSink& out,
                                                   const FirstPassResult* first_pass) {
  const std::span<const std::uint8_t, kKeyBytes> key32(key.data(), kKeyBytes);
  std::vector<std::uint8_t> piece(kTagBytes + kPassPiece);
  FirstPassResult first;
  // A result gathered while the blob was downloaded spares the first read of it.
  if (first_pass != nullptr) {
    first = *first_pass;
  } else {
    TRY_ASSIGN(first, check_tag(blob, key32, piece));
  }
  // No content is written unless the first pass found the tag authentic.
  if (!first.authentic) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  const auto& nonce = first.nonce;
  const auto& tag = first.tag;
  const std::uint64_t ciphertext_bytes = first.ciphertext_bytes;

  // Second pass: the same bytes again, deciphered by the reading thread (only the ciphertext,
  // between the nonce and the tag, in order) and written here piece by piece.
  auto opener = platform::XChaChaOpener::start(key32, nonce);
  if (!opener) {
    return base::unexpected("decryption failed: " + opener.error());
  }
  // Each piece the thread reads is clipped to [kNonceBytes, text_end) before deciphering, so the
  // nonce and the tag pass through unchanged. A read at 0 of a kNonceBytes + 10 byte piece
  // deciphers only its last 10 bytes.
  const std::uint64_t text_end = kNonceBytes + ciphertext_bytes;
  blob.set_transform(
      [&opener, text_end](std::uint64_t at,
                          std::span<std::uint8_t> bytes) -> base::Result<void, std::string> {
        const std::uint64_t from = std::max<std::uint64_t>(at, kNonceBytes);
        const std::uint64_t to = std::min<std::uint64_t>(at + bytes.size(), text_end);
        if (from >= to) {
          return {};
        }
        const auto part =
            bytes.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from));
        if (auto r = opener->update(part, part.data()); !r) {
          return base::unexpected("decryption failed: " + r.error());
        }
        return {};
      });
  // The thread must be gone before the opener it uses, whichever way this returns.
  struct Halt {
    ReadAhead& blob;
    ~Halt() {
      blob.halt();
      blob.set_transform(nullptr);
    }
  } halt{blob};
  // The nonce is read again and must match the first pass, so a source whose start changed between
  // passes is refused.
  TRY(blob.rewind());
  std::array<std::uint8_t, kNonceBytes> nonce_again{};
  TRY_ASSIGN(const std::size_t again_bytes, read_fully(blob, nonce_again));
  if (again_bytes != kNonceBytes || nonce_again != nonce) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  // Exactly the ciphertext the first pass counted is read. A shorter read fails, and content
  // written before a later failure stays written in `out`.
  for (std::uint64_t left = ciphertext_bytes; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPassPiece));
    const std::span<std::uint8_t> part = std::span(piece).first(want);
    auto n = read_fully(blob, part);
    if (!n || *n != want) {
      platform::wipe(part);
      return base::unexpected(n ? std::string(kDecryptionFailed) : std::move(n).error());
    }
    auto written = out.write(part);
    platform::wipe(part);
    TRY(written);
    left -= *n;
  }
  // One byte more than the tag shows bytes added after the first pass.
  std::array<std::uint8_t, kTagBytes + 1> tag_again{};
  TRY_ASSIGN(const std::size_t tag_bytes, read_fully(blob, tag_again));
  // The tag must be the one that matched in the first pass, and the opener must also confirm it
  // over the bytes deciphered in this pass.
  if (tag_bytes != kTagBytes || !std::equal(tag.begin(), tag.end(), tag_again.begin()) ||
      !opener->finish(tag)) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  return {};
}

}  // namespace

}  // namespace seal
