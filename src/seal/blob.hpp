#pragma once

// A sealed blob: one content encrypted under a fresh random key into nonce || ciphertext || tag
// (XChaCha20-Poly1305, no associated data). The sizes every room of sealing and opening shares.

#include <cstddef>
#include <cstdint>

namespace seal {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

/// Content is sealed in pieces of this many bytes. A multiple of 3, so that the text of each
/// piece but the last ends on a whole base64 group and the pieces' texts join without carry.
inline constexpr std::size_t kSealPiece = std::size_t{3} << 18;

/// Content of at most this many bytes is sealed by seal_to_text in one call, on the caller's
/// thread and by libsodium; larger content goes through the pipeline of pieces.
inline constexpr std::size_t kOneCallContentBytes = std::size_t{1} << 20;

/// Content up to this size is opened in memory in one pass. Larger content is opened in two
/// passes over a blob that can be read again, so that memory does not grow with it.
inline constexpr std::size_t kOnePassContentBytes = std::size_t{64} << 20;

/// Pieces of the passes over a large blob: small enough to stay in the processor's caches
/// between reading, deciphering and writing.
inline constexpr std::size_t kPassPiece = std::size_t{256} << 10;

}  // namespace seal
