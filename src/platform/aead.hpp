#pragma once

// The two AEADs of the program, from OpenSSL's EVP (loaded on first use, so offline commands
// never pay for it): AES-256-GCM for room traffic, and ChaCha20-Poly1305 as the bulk cipher of
// sealing, keyed with libsodium's HChaCha20 subkey so that the result is exactly
// XChaCha20-Poly1305.

#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace platform {

/// AES-256-GCM, no associated data, 16-byte tag appended: out = ciphertext || tag.
base::Result<base::Bytes, std::string> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                                      std::span<const std::uint8_t, 12> nonce,
                                                      base::ByteView plaintext);
/// Opens ciphertext || tag; fails (with OpenSSL's or a fixed description) when the tag does not
/// verify. No plaintext is released on failure.
base::Result<base::Bytes, std::string> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                                      std::span<const std::uint8_t, 12> nonce,
                                                      base::ByteView sealed);

}  // namespace platform
