/*
 * Seals and opens AES-256-GCM messages through OpenSSL's EVP interface, with a fresh cipher
 * context for each call. A sealed message is the ciphertext followed by a 16-byte tag, with no
 * associated data. On any failure the output buffer is wiped before an error is returned.
 */
#include "platform/aead.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "platform/openssl.hpp"

namespace platform {
namespace {

using openssl::Direction;
using openssl::Evp;

constexpr std::size_t kTagBytes = 16;

}  // namespace

base::Result<base::Bytes, std::string> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                                      std::span<const std::uint8_t, 12> nonce,
                                                      base::ByteView plaintext) {
  TRY_ASSIGN(const Evp* evp, openssl::evp());
  TRY_ASSIGN(const openssl::CipherCtx ctx, openssl::new_cipher_ctx(*evp));
  // Room for ciphertext and tag: a 5-byte plaintext gives 21 bytes, with the ciphertext at 0..4
  // and the tag at 5..20. GCM's final step emits no bytes, so the tag goes to the same offset the
  // final step was given.
  base::Bytes out(plaintext.size() + kTagBytes);
  int final_bytes = 0;
  if (evp->encrypt_init(ctx.get(), evp->aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      !openssl::cipher_update(*evp, ctx.get(), Direction::encrypt, plaintext.data(),
                              plaintext.size(), out.data()) ||
      evp->encrypt_final(ctx.get(), out.data() + plaintext.size(), &final_bytes) != 1 ||
      evp->cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                           out.data() + plaintext.size()) != 1) {
    wipe(out);
    return base::unexpected(openssl::last_error(*evp, "AES-256-GCM encryption failed"));
  }
  return out;
}

base::Result<base::Bytes, std::string> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                                      std::span<const std::uint8_t, 12> nonce,
                                                      base::ByteView sealed) {
  static constexpr const char* kAuthFailed = "authentication failed";
  // Input this short cannot hold a tag, so it cannot be genuine. It is reported as the same
  // authentication failure, before OpenSSL is even loaded.
  if (sealed.size() < kTagBytes) {
    return base::unexpected(std::string(kAuthFailed));
  }
  TRY_ASSIGN(const Evp* evp, openssl::evp());
  TRY_ASSIGN(const openssl::CipherCtx ctx, openssl::new_cipher_ctx(*evp));
  const std::size_t size = sealed.size() - kTagBytes;
  std::uint8_t tag[kTagBytes];
  std::copy_n(sealed.data() + size, kTagBytes, tag);
  base::Bytes out(size);
  int final_bytes = 0;
  // The tag is set before the final step, because that is where GCM checks it. By then the update
  // step has already written unverified plaintext into out.
  const bool ok =
      evp->decrypt_init(ctx.get(), evp->aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      openssl::cipher_update(*evp, ctx.get(), Direction::decrypt, sealed.data(), size,
                             out.data()) &&
      evp->cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) ==
          1 &&
      evp->decrypt_final(ctx.get(), out.data() + size, &final_bytes) == 1;
  if (!ok) {
    // The tag did not verify: what was decrypted must not outlive this call.
    wipe(out);
    // Empties OpenSSL's error queue, since the fixed message stands in for its description.
    evp->err_clear_error();
    return base::unexpected(std::string(kAuthFailed));
  }
  return out;
}

}  // namespace platform
