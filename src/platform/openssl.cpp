/*
 * Opens libcrypto once per process, or on Windows takes the statically linked entry points, and
 * fills an Evp table of function pointers by symbol name. evp() keeps that table, or the load
 * failure, in a function-local static, so every caller shares one result. The other functions work
 * through a table that evp() returned: new_cipher_ctx wraps a fresh context in a unique_ptr whose
 * deleter frees it through the same table, cipher_update feeds EVP in pieces that fit its int
 * lengths, and last_error turns OpenSSL's error queue into text.
 */
#include "platform/openssl.hpp"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <algorithm>

namespace platform::openssl {
namespace {

#ifndef _WIN32
// Records only the first missing name, so the error names one symbol. Later lookups still run and
// leave their pointers null.
template <class F>
bool resolve(void* library, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (out == nullptr && missing.empty()) {
    missing = name;
  }
  return out != nullptr;
}

#endif

base::Result<Evp, std::string> load() {
#ifdef _WIN32
  // The Windows build links libcrypto statically: one .exe, no DLL to look for.
  return Evp{
      &::EVP_CIPHER_CTX_new, &::EVP_CIPHER_CTX_free,   &::EVP_CIPHER_CTX_ctrl,
      &::EVP_aes_256_gcm,    &::EVP_chacha20_poly1305, &::EVP_EncryptInit_ex,
      &::EVP_EncryptUpdate,  &::EVP_EncryptFinal_ex,   &::EVP_DecryptInit_ex,
      &::EVP_DecryptUpdate,  &::EVP_DecryptFinal_ex,   &::ERR_get_error,
      &::ERR_error_string_n, &::ERR_clear_error,       &::EVP_MAC_fetch,
      &::EVP_MAC_free,       &::EVP_MAC_CTX_new,       &::EVP_MAC_CTX_free,
      &::EVP_MAC_init,       &::EVP_MAC_update,        &::EVP_MAC_final,
  };
#else
  // The library stays loaded for the life of the process: its cipher tables are used until exit.
  void* library = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return base::unexpected("cannot load libcrypto: " +
                            std::string(why != nullptr ? why : "unknown error"));
  }
  // Zero-initialised, so any symbol that is not found stays null. The table is returned only when
  // no name was recorded as missing.
  Evp e{};
  std::string missing;
  resolve(library, "EVP_CIPHER_CTX_new", e.cipher_ctx_new, missing);
  resolve(library, "EVP_CIPHER_CTX_free", e.cipher_ctx_free, missing);
  resolve(library, "EVP_CIPHER_CTX_ctrl", e.cipher_ctx_ctrl, missing);
  resolve(library, "EVP_aes_256_gcm", e.aes_256_gcm, missing);
  resolve(library, "EVP_chacha20_poly1305", e.chacha20_poly1305, missing);
  resolve(library, "EVP_EncryptInit_ex", e.encrypt_init, missing);
  resolve(library, "EVP_EncryptUpdate", e.encrypt_update, missing);
  resolve(library, "EVP_EncryptFinal_ex", e.encrypt_final, missing);
  resolve(library, "EVP_DecryptInit_ex", e.decrypt_init, missing);
  resolve(library, "EVP_DecryptUpdate", e.decrypt_update, missing);
  resolve(library, "EVP_DecryptFinal_ex", e.decrypt_final, missing);
  resolve(library, "ERR_get_error", e.err_get_error, missing);
  resolve(library, "ERR_error_string_n", e.err_error_string_n, missing);
  resolve(library, "ERR_clear_error", e.err_clear_error, missing);
  resolve(library, "EVP_MAC_fetch", e.mac_fetch, missing);
  resolve(library, "EVP_MAC_free", e.mac_free, missing);
  resolve(library, "EVP_MAC_CTX_new", e.mac_ctx_new, missing);
  resolve(library, "EVP_MAC_CTX_free", e.mac_ctx_free, missing);
  resolve(library, "EVP_MAC_init", e.mac_init, missing);
  resolve(library, "EVP_MAC_update", e.mac_update, missing);
  resolve(library, "EVP_MAC_final", e.mac_final, missing);
  if (!missing.empty()) {
    return base::unexpected("cannot load libcrypto: undefined symbol " + missing);
  }
  return e;
#endif
}

}  // namespace

base::Result<const Evp*, std::string> evp() {
  // A static is initialised once, even when the first calls are concurrent, so the library is
  // opened one time and a failed load is never retried.
  static const base::Result<Evp, std::string> loaded = load();
  if (!loaded) {
    return base::unexpected(loaded.error());
  }
  return &loaded.value();
}

base::Result<CipherCtx, std::string> new_cipher_ctx(const Evp& evp) {
  CipherCtx ctx(evp.cipher_ctx_new(), CipherCtxFree{&evp});
  if (!ctx) {
    return base::unexpected(last_error(evp, "cannot allocate a cipher context"));
  }
  return ctx;
}

bool cipher_update(const Evp& evp, EVP_CIPHER_CTX* ctx, Direction direction, const std::uint8_t* in,
                   std::size_t size, std::uint8_t* out) {
  // Pieces of at most 2^30 bytes stay below INT_MAX, so the int cast cannot overflow. For example,
  // 3 GiB runs as three updates of 1 GiB each.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  const auto step = direction == Direction::encrypt ? evp.encrypt_update : evp.decrypt_update;
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(kMaxPiece, size - done);
    int written = 0;
    // Each piece must come out whole, because the next piece is written at out + done. Any other
    // count is reported as a failure.
    if (step(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1 ||
        written != static_cast<int>(piece)) {
      return false;
    }
    done += piece;
  }
  return true;
}

std::string last_error(const Evp& evp, const char* fallback) {
  const unsigned long code = evp.err_get_error();
  // Clearing also drops any later queued errors, so the next call sees only errors raised after
  // this one.
  evp.err_clear_error();
  if (code == 0) {
    return fallback;
  }
  char text[256];
  // The text is truncated to the buffer and terminated, so the array always holds a C string.
  evp.err_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace platform::openssl
