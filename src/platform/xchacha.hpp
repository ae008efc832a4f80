#pragma once

// XChaCha20-Poly1305: libsodium's HChaCha20 turns the key and the first 16 nonce bytes into a
// subkey, and OpenSSL's ChaCha20-Poly1305 (RFC 8439) runs under it with the nonce
// 00000000 || last 8 nonce bytes. The bytes are exactly libsodium's
// crypto_aead_xchacha20poly1305_ietf, at OpenSSL's speed, and the encryption can be fed in pieces
// so that large inputs need no buffer of their size. Small texts in one call go to libsodium
// itself: loading libcrypto costs a few milliseconds, more than libsodium takes for a megabyte.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/openssl.hpp"

namespace platform {

inline constexpr std::size_t kXChaChaKeyBytes = 32;
inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kXChaChaTagBytes = 16;

using XChaChaKey = std::span<const std::uint8_t, kXChaChaKeyBytes>;
using XChaChaNonce = std::span<const std::uint8_t, kXChaChaNonceBytes>;
using XChaChaTag = std::array<std::uint8_t, kXChaChaTagBytes>;

/// The failure text of an opening whose tag does not verify.
inline constexpr std::string_view kAuthenticationFailed = "authentication failed";

/// Encryption fed in pieces: start, update any number of times, finish once.
class XChaChaSealer {
 public:
  /// Fails when libcrypto cannot be loaded or refuses the key.
  static base::Result<XChaChaSealer, std::string> start(XChaChaKey key, XChaChaNonce nonce,
                                                        base::ByteView associated_data = {});
  /// Encrypts `in` into `out`, which has room for in.size() bytes and may be `in` itself.
  base::Result<void, std::string> update(base::ByteView in, std::uint8_t* out);
  /// The tag over everything encrypted; the sealer is spent afterwards.
  base::Result<XChaChaTag, std::string> finish();

 private:
  XChaChaSealer(const openssl::Evp* evp, openssl::CipherCtx ctx)
      : m_evp(evp), m_ctx(std::move(ctx)) {}
  const openssl::Evp* m_evp;
  openssl::CipherCtx m_ctx;
};

/// The tag check of an opening on its own, fed the ciphertext in pieces: the first pass over a
/// ciphertext too large to hold, which must be known authentic before any of it is decrypted
/// for output. Poly1305 (OpenSSL's, the fastest here) keyed from ChaCha20 block 0 under the
/// HChaCha20 subkey, over the associated data and the ciphertext, each padded to 16 bytes, then
/// both lengths.
class XChaChaTagCheck {
 public:
  /// Fails when libcrypto cannot be loaded or refuses the key.
  static base::Result<XChaChaTagCheck, std::string> start(XChaChaKey key, XChaChaNonce nonce,
                                                          base::ByteView associated_data = {});
  XChaChaTagCheck(XChaChaTagCheck&&) noexcept;
  XChaChaTagCheck& operator=(XChaChaTagCheck&&) = delete;
  XChaChaTagCheck(const XChaChaTagCheck&) = delete;
  XChaChaTagCheck& operator=(const XChaChaTagCheck&) = delete;
  ~XChaChaTagCheck();

  /// Fails when libcrypto does.
  base::Result<void, std::string> update(base::ByteView ciphertext);
  /// Whether `tag` is the tag over everything given, compared in constant time; false too for a
  /// ciphertext longer than the cipher's 2^32 - 1 blocks. The check is spent afterwards.
  bool matches(std::span<const std::uint8_t, kXChaChaTagBytes> tag);

 private:
  struct State;
  explicit XChaChaTagCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

/// Decryption fed in pieces, for the pass that follows an accepted XChaChaTagCheck. It
/// authenticates again as it goes, so that a ciphertext that changed between the passes is
/// still refused at the end.
class XChaChaOpener {
 public:
  /// Fails when libcrypto cannot be loaded or refuses the key.
  static base::Result<XChaChaOpener, std::string> start(XChaChaKey key, XChaChaNonce nonce,
                                                        base::ByteView associated_data = {});
  /// Decrypts `in` into `out`, which has room for in.size() bytes and may be `in` itself.
  base::Result<void, std::string> update(base::ByteView in, std::uint8_t* out);
  /// Succeeds when `tag` is the tag over everything decrypted; otherwise fails with
  /// kAuthenticationFailed. The opener is spent afterwards.
  base::Result<void, std::string> finish(std::span<const std::uint8_t, kXChaChaTagBytes> tag);

 private:
  XChaChaOpener(const openssl::Evp* evp, openssl::CipherCtx ctx)
      : m_evp(evp), m_ctx(std::move(ctx)) {}
  const openssl::Evp* m_evp;
  openssl::CipherCtx m_ctx;
};

/// Which library does the work of a one-call sealing or opening; both give the same bytes.
enum class XChaChaEngine { Sodium, OpenSsl };

/// The most bytes of text a one-call sealing or opening leaves to libsodium. Past this OpenSSL's
/// speed pays for loading it.
inline constexpr std::size_t kXChaChaSodiumMostBytes = std::size_t{1} << 20;

/// The engine for `text_bytes` of plaintext or ciphertext.
inline XChaChaEngine xchacha_engine_for(std::size_t text_bytes) {
  return text_bytes <= kXChaChaSodiumMostBytes ? XChaChaEngine::Sodium : XChaChaEngine::OpenSsl;
}

/// ciphertext || tag of `plaintext` in one call.
base::Result<base::Bytes, std::string> xchacha20poly1305_seal(XChaChaKey key, XChaChaNonce nonce,
                                                              base::ByteView associated_data,
                                                              base::ByteView plaintext,
                                                              XChaChaEngine engine);
inline base::Result<base::Bytes, std::string> xchacha20poly1305_seal(XChaChaKey key,
                                                                     XChaChaNonce nonce,
                                                                     base::ByteView associated_data,
                                                                     base::ByteView plaintext) {
  return xchacha20poly1305_seal(key, nonce, associated_data, plaintext,
                                xchacha_engine_for(plaintext.size()));
}

/// Decrypts `data` in place and verifies `tag`. On failure ("authentication failed", or the
/// loader's text) `data` has been overwritten with zeros: no unverified plaintext survives.
base::Result<void, std::string> xchacha20poly1305_open_in_place(
    XChaChaKey key, XChaChaNonce nonce, base::ByteView associated_data,
    std::span<std::uint8_t> data, std::span<const std::uint8_t, kXChaChaTagBytes> tag,
    XChaChaEngine engine);
inline base::Result<void, std::string> xchacha20poly1305_open_in_place(
    XChaChaKey key, XChaChaNonce nonce, base::ByteView associated_data,
    std::span<std::uint8_t> data, std::span<const std::uint8_t, kXChaChaTagBytes> tag) {
  return xchacha20poly1305_open_in_place(key, nonce, associated_data, data, tag,
                                         xchacha_engine_for(data.size()));
}

}  // namespace platform
