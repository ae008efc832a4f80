#pragma once

// libcrypto, opened with dlopen on first use. Linking it would cost every run of the program,
// offline commands included, more start-up time than the rest of the process; only the commands
// that encrypt pay for it here.

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace platform::openssl {

/// The few EVP entry points the program uses, resolved by name.
struct Evp {
  decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
  decltype(&::EVP_aes_256_gcm) aes_256_gcm;
  decltype(&::EVP_chacha20_poly1305) chacha20_poly1305;
  decltype(&::EVP_EncryptInit_ex) encrypt_init;
  decltype(&::EVP_EncryptUpdate) encrypt_update;
  decltype(&::EVP_EncryptFinal_ex) encrypt_final;
  decltype(&::EVP_DecryptInit_ex) decrypt_init;
  decltype(&::EVP_DecryptUpdate) decrypt_update;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final;
  decltype(&::ERR_get_error) err_get_error;
  decltype(&::ERR_error_string_n) err_error_string_n;
  decltype(&::ERR_clear_error) err_clear_error;
  decltype(&::EVP_MAC_fetch) mac_fetch;
  decltype(&::EVP_MAC_free) mac_free;
  decltype(&::EVP_MAC_CTX_new) mac_ctx_new;
  decltype(&::EVP_MAC_CTX_free) mac_ctx_free;
  decltype(&::EVP_MAC_init) mac_init;
  decltype(&::EVP_MAC_update) mac_update;
  decltype(&::EVP_MAC_final) mac_final;
};

/// The loaded library. The first call opens it; later calls give the same table, or the same
/// failure, "cannot load libcrypto: " + the loader's description.
base::Result<const Evp*, std::string> evp();

/// Frees a cipher context (which also cleanses the key schedule it holds).
struct CipherCtxFree {
  const Evp* evp;
  void operator()(EVP_CIPHER_CTX* ctx) const { evp->cipher_ctx_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

/// A fresh cipher context; fails only when OpenSSL cannot allocate one.
base::Result<CipherCtx, std::string> new_cipher_ctx(const Evp& evp);

enum class Direction { encrypt, decrypt };

/// Runs `size` bytes through an initialised context (EVP counts in ints, so large inputs go in
/// pieces). `out` may equal `in`. False when OpenSSL refuses or writes a different amount.
bool cipher_update(const Evp& evp, EVP_CIPHER_CTX* ctx, Direction direction, const std::uint8_t* in,
                   std::size_t size, std::uint8_t* out);

/// OpenSSL's description of the oldest queued error (and clears the queue), or `fallback` when
/// none is queued.
std::string last_error(const Evp& evp, const char* fallback);

}  // namespace platform::openssl
