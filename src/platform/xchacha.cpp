/*
 * Implements XChaCha20-Poly1305 by deriving an inner ChaCha20-Poly1305 key and 12-byte IV with
 * HChaCha20, then running either OpenSSL's AEAD or, in the one-call paths, libsodium's own
 * XChaCha20-Poly1305. XChaChaSealer and XChaChaOpener each own an OpenSSL cipher context that
 * `init` prepares. They then take any number of `update` calls and one `finish`, which resets the
 * context. XChaChaTagCheck computes the Poly1305 tag by hand with an OpenSSL MAC context:
 * associated data and padding in `start`, ciphertext in `update`, then padding and lengths in
 * `matches`. The one-call seal and open pick an engine and wipe the output on any failed opening.
 */
#include "platform/xchacha.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/try.hpp"
#include "platform/crypto.hpp"

namespace platform {
namespace {

using openssl::Direction;
using openssl::Evp;

// The RFC 8439 key and nonce for an XChaCha20 key and 24-byte nonce; wiped by the destructor.
struct InnerKey {
  InnerKey(XChaChaKey key, XChaChaNonce nonce) {
    // HChaCha20 reads only the first 16 nonce bytes; the null constant argument selects the
    // standard ChaCha constants.
    crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
    // The first four IV bytes stay zero from the member initialiser, so the inner
    // counter-and-nonce layout is zero, zero, zero, zero followed by nonce bytes 16 to 23.
    std::copy_n(nonce.data() + 16, 8, iv.data() + 4);
  }
  ~InnerKey() {
    wipe(subkey);
    wipe(iv);
  }
  InnerKey(const InnerKey&) = delete;
  InnerKey& operator=(const InnerKey&) = delete;
  std::array<std::uint8_t, 32> subkey{};
  std::array<std::uint8_t, 12> iv{};  // four zero bytes, then the nonce's last eight
};

// Initialises `ctx` for ChaCha20-Poly1305 under the inner key and feeds the associated data.
bool init(const Evp& evp, EVP_CIPHER_CTX* ctx, Direction direction, XChaChaKey key,
          XChaChaNonce nonce, base::ByteView associated_data) {
  // The inner key is wiped when this function returns, so the context must have taken everything
  // it needs from it by then.
  const InnerKey inner(key, nonce);
  const auto init_fn = direction == Direction::encrypt ? evp.encrypt_init : evp.decrypt_init;
  const auto update_fn = direction == Direction::encrypt ? evp.encrypt_update : evp.decrypt_update;
  if (init_fn(ctx, evp.chacha20_poly1305(), nullptr, inner.subkey.data(), inner.iv.data()) != 1) {
    return false;
  }
  // Associated data goes through update with a null output; an empty view adds nothing to the tag,
  // so the call is skipped.
  if (!associated_data.empty()) {
    int ignored = 0;
    if (update_fn(ctx, nullptr, &ignored, associated_data.data(),
                  static_cast<int>(associated_data.size())) != 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

// On any failure the partly set up context is released by its owner and only the error text comes
// back.
base::Result<XChaChaSealer, std::string> XChaChaSealer::start(XChaChaKey key, XChaChaNonce nonce,
                                                              base::ByteView associated_data) {
  TRY_ASSIGN(const Evp* evp, openssl::evp());
  TRY_ASSIGN(openssl::CipherCtx ctx, openssl::new_cipher_ctx(*evp));
  if (!init(*evp, ctx.get(), Direction::encrypt, key, nonce, associated_data)) {
    return base::unexpected(openssl::last_error(*evp, "cannot set up ChaCha20-Poly1305"));
  }
  return XChaChaSealer(evp, std::move(ctx));
}

base::Result<void, std::string> XChaChaSealer::update(base::ByteView in, std::uint8_t* out) {
  if (!openssl::cipher_update(*m_evp, m_ctx.get(), Direction::encrypt, in.data(), in.size(), out)) {
    return base::unexpected(openssl::last_error(*m_evp, "ChaCha20-Poly1305 encryption failed"));
  }
  return {};
}

// For a stream cipher the final call writes no bytes into `tag`. The tag can be fetched only after
// it, and the control call then overwrites `tag` with the real value.
base::Result<XChaChaTag, std::string> XChaChaSealer::finish() {
  XChaChaTag tag{};
  int final_bytes = 0;
  if (m_evp->encrypt_final(m_ctx.get(), tag.data(), &final_bytes) != 1 ||
      m_evp->cipher_ctx_ctrl(m_ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()),
                             tag.data()) != 1) {
    return base::unexpected(openssl::last_error(*m_evp, "ChaCha20-Poly1305 encryption failed"));
  }
  // Dropping the context marks the sealer as spent.
  m_ctx.reset();
  return tag;
}

// Kept behind a pointer so that the header names no OpenSSL MAC types. Both byte counts feed the
// closing length block, and the ciphertext count also feeds the length limit in `matches`.
struct XChaChaTagCheck::State {
  const Evp* evp = nullptr;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  std::uint64_t ciphertext_bytes = 0;
  std::uint64_t associated_bytes = 0;
  ~State() {
    if (ctx != nullptr) {
      // The context is freed before the MAC it was made from.
      evp->mac_ctx_free(ctx);  // cleanses the key it holds
    }
    if (mac != nullptr) {
      evp->mac_free(mac);
    }
  }
};

namespace {

constexpr std::uint8_t kZeros[16] = {};

// RFC 8439 pads each part of the authenticated text with zeros to a multiple of 16 bytes.
bool pad16(const Evp& evp, EVP_MAC_CTX* ctx, std::uint64_t length) {
  // For a part of 20 bytes, rest is 4 and 12 zero bytes follow, which brings the part to 32. A
  // part that is already a multiple of 16 gets no padding.
  const auto rest = static_cast<std::size_t>(length % 16);
  return rest == 0 || evp.mac_update(ctx, kZeros, 16 - rest) == 1;
}

// ChaCha20's 32-bit block counter starts at 1 for the text (block 0 keys Poly1305).
constexpr std::uint64_t kMaxCiphertextBytes = (std::uint64_t{1} << 32) * 64 - 64;

}  // namespace

XChaChaTagCheck::XChaChaTagCheck(std::unique_ptr<State> state) : m_state(std::move(state)) {}
XChaChaTagCheck::XChaChaTagCheck(XChaChaTagCheck&&) noexcept = default;
// Defaulted here, where State is complete, because the unique_ptr's deleter needs the full type.
XChaChaTagCheck::~XChaChaTagCheck() = default;

base::Result<XChaChaTagCheck, std::string> XChaChaTagCheck::start(XChaChaKey key,
                                                                  XChaChaNonce nonce,
                                                                  base::ByteView associated_data) {
  TRY_ASSIGN(const Evp* evp, openssl::evp());
  auto state = std::make_unique<State>();
  state->evp = evp;
  state->mac = evp->mac_fetch(nullptr, "POLY1305", nullptr);
  // A context is made only from a fetched MAC, so the single null check below covers both
  // failures. Whatever was allocated is freed by State's destructor when `state` goes out of
  // scope.
  state->ctx = state->mac != nullptr ? evp->mac_ctx_new(state->mac) : nullptr;
  if (state->ctx == nullptr) {
    return base::unexpected(openssl::last_error(*evp, "cannot set up Poly1305"));
  }
  const InnerKey inner(key, nonce);
  std::array<std::uint8_t, 64> block0{};
  // The keystream starts at counter 0, and the first 32 bytes of that block are the one-time
  // Poly1305 key. The rest of the block is generated only to be wiped.
  crypto_stream_chacha20_ietf(block0.data(), block0.size(), inner.iv.data(), inner.subkey.data());
  const bool keyed = evp->mac_init(state->ctx, block0.data(), 32, nullptr) == 1;
  wipe(block0);
  // Unlike `init`, empty associated data is passed on here; it adds nothing, and pad16 of 0 adds
  // no zeros.
  if (!keyed || evp->mac_update(state->ctx, associated_data.data(), associated_data.size()) != 1 ||
      !pad16(*evp, state->ctx, associated_data.size())) {
    return base::unexpected(openssl::last_error(*evp, "cannot set up Poly1305"));
  }
  state->associated_bytes = associated_data.size();
  return XChaChaTagCheck(std::move(state));
}

base::Result<void, std::string> XChaChaTagCheck::update(base::ByteView ciphertext) {
  State& s = *m_state;
  if (s.evp->mac_update(s.ctx, ciphertext.data(), ciphertext.size()) != 1) {
    return base::unexpected(openssl::last_error(*s.evp, "Poly1305 failed"));
  }
  // Counted only after a successful update, so the length block matches the bytes actually
  // authenticated.
  s.ciphertext_bytes += ciphertext.size();
  return {};
}

bool XChaChaTagCheck::matches(std::span<const std::uint8_t, kXChaChaTagBytes> tag) {
  State& s = *m_state;
  std::array<std::uint8_t, 16> lengths{};
  for (std::size_t i = 0; i < 8; ++i) {
    // Both lengths are 64-bit little-endian. For 5 bytes of associated data and 300 of ciphertext:
    // lengths[0] = 5, lengths[8] = 44, lengths[9] = 1, and every other byte is 0.
    lengths[i] = static_cast<std::uint8_t>(s.associated_bytes >> (8 * i));
    lengths[8 + i] = static_cast<std::uint8_t>(s.ciphertext_bytes >> (8 * i));
  }
  XChaChaTag computed{};
  std::size_t computed_bytes = 0;
  // Short-circuits at the first failing step. A MAC that reports any length other than 16 also
  // counts as not done.
  const bool done =
      pad16(*s.evp, s.ctx, s.ciphertext_bytes) &&
      s.evp->mac_update(s.ctx, lengths.data(), lengths.size()) == 1 &&
      s.evp->mac_final(s.ctx, computed.data(), &computed_bytes, computed.size()) == 1 &&
      computed_bytes == computed.size();
  if (!done) {
    // Failure is reported only as a mismatch, so the error queue is emptied rather than left
    // behind for an unrelated later caller.
    s.evp->err_clear_error();
  }
  const bool same = done && crypto_verify_16(computed.data(), tag.data()) == 0;
  wipe(computed);
  // An overlong ciphertext is refused even when its tag agrees, because the cipher could not have
  // produced it.
  return same && s.ciphertext_bytes <= kMaxCiphertextBytes;
}

base::Result<XChaChaOpener, std::string> XChaChaOpener::start(XChaChaKey key, XChaChaNonce nonce,
                                                              base::ByteView associated_data) {
  TRY_ASSIGN(const Evp* evp, openssl::evp());
  TRY_ASSIGN(openssl::CipherCtx ctx, openssl::new_cipher_ctx(*evp));
  if (!init(*evp, ctx.get(), Direction::decrypt, key, nonce, associated_data)) {
    return base::unexpected(openssl::last_error(*evp, "cannot set up ChaCha20-Poly1305"));
  }
  return XChaChaOpener(evp, std::move(ctx));
}

base::Result<void, std::string> XChaChaOpener::update(base::ByteView in, std::uint8_t* out) {
  if (!openssl::cipher_update(*m_evp, m_ctx.get(), Direction::decrypt, in.data(), in.size(), out)) {
    return base::unexpected(openssl::last_error(*m_evp, "ChaCha20-Poly1305 decryption failed"));
  }
  return {};
}

base::Result<void, std::string> XChaChaOpener::finish(
    std::span<const std::uint8_t, kXChaChaTagBytes> tag) {
  // The tag is copied into a local array because the control call takes a writable pointer.
  XChaChaTag expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::uint8_t final_out[kXChaChaTagBytes];  // a stream cipher writes nothing here
  int final_bytes = 0;
  const bool ok = m_evp->cipher_ctx_ctrl(m_ctx.get(), EVP_CTRL_AEAD_SET_TAG,
                                         static_cast<int>(expected.size()), expected.data()) == 1 &&
                  m_evp->decrypt_final(m_ctx.get(), final_out, &final_bytes) == 1;
  // The context is released whatever the outcome, so the opener is spent after one `finish`.
  m_ctx.reset();
  if (!ok) {
    // Every failure, whether a wrong tag or an OpenSSL error, comes back as the same
    // kAuthenticationFailed text.
    m_evp->err_clear_error();
    return base::unexpected(std::string(kAuthenticationFailed));
  }
  return {};
}

base::Result<base::Bytes, std::string> xchacha20poly1305_seal(XChaChaKey key, XChaChaNonce nonce,
                                                              base::ByteView associated_data,
                                                              base::ByteView plaintext,
                                                              XChaChaEngine engine) {
  if (engine == XChaChaEngine::Sodium) {
    crypto_init();
    base::Bytes out(plaintext.size() + kXChaChaTagBytes);
    unsigned long long tag_bytes = 0;
    // Ciphertext goes to the first plaintext.size() bytes and the 16-byte tag directly after it.
    // The reported tag length is not used.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out.data(), out.data() + plaintext.size(), &tag_bytes, plaintext.data(), plaintext.size(),
        associated_data.data(), associated_data.size(), nullptr, nonce.data(), key.data());
    return out;
  }
  TRY_ASSIGN(XChaChaSealer sealer, XChaChaSealer::start(key, nonce, associated_data));
  base::Bytes out(plaintext.size() + kXChaChaTagBytes);
  TRY(sealer.update(plaintext, out.data()));
  TRY_ASSIGN(const XChaChaTag tag, sealer.finish());
  // With a 10-byte plaintext, `out` holds 26 bytes: ciphertext in 0–9 and the tag in 10–25.
  std::copy(tag.begin(), tag.end(), out.end() - kXChaChaTagBytes);
  return out;
}

base::Result<void, std::string> xchacha20poly1305_open_in_place(
    XChaChaKey key, XChaChaNonce nonce, base::ByteView associated_data,
    std::span<std::uint8_t> data, std::span<const std::uint8_t, kXChaChaTagBytes> tag,
    XChaChaEngine engine) {
  // Every failing path, including the loader failures below, goes through a wipe of `data`, as the
  // header promises.
  const auto refuse = [&data] {
    wipe(data);
    return base::unexpected(std::string(kAuthenticationFailed));
  };
  if (engine == XChaChaEngine::Sodium) {
    crypto_init();
    // libsodium wants a pointer even to no text at all.
    std::uint8_t nothing = 0;
    std::uint8_t* text = data.empty() ? &nothing : data.data();
    // The tag is checked before anything is deciphered, so a refused text is left as it came.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            text, nullptr, text, data.size(), tag.data(), associated_data.data(),
            associated_data.size(), nonce.data(), key.data()) != 0) {
      return refuse();
    }
    return {};
  }
  auto loaded = openssl::evp();
  if (!loaded) {
    // Zeroed even though nothing was deciphered yet, so the caller sees the same contract on every
    // failure.
    wipe(data);
    return base::unexpected(std::move(loaded).error());
  }
  const Evp& evp = **loaded;
  auto ctx = openssl::new_cipher_ctx(evp);
  if (!ctx) {
    wipe(data);
    return base::unexpected(std::move(ctx).error());
  }
  XChaChaTag expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::uint8_t final_out[kXChaChaTagBytes];  // a stream cipher writes nothing here
  int final_bytes = 0;
  // This path deciphers `data` in place before the tag is known. On a mismatch the plaintext stays
  // in `data` only until `refuse` zeroes it.
  const bool ok = init(evp, ctx->get(), Direction::decrypt, key, nonce, associated_data) &&
                  openssl::cipher_update(evp, ctx->get(), Direction::decrypt, data.data(),
                                         data.size(), data.data()) &&
                  evp.cipher_ctx_ctrl(ctx->get(), EVP_CTRL_AEAD_SET_TAG,
                                      static_cast<int>(expected.size()), expected.data()) == 1 &&
                  evp.decrypt_final(ctx->get(), final_out, &final_bytes) == 1;
  if (!ok) {
    evp.err_clear_error();
    return refuse();
  }
  return {};
}

}  // namespace platform
