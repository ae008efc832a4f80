#include "platform/crypto.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

[[noreturn]] void internal_error(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// libsodium calls this instead of plain abort() when it cannot go on, most notably when the
// operating system's random source fails inside randombytes_buf: the run must not continue with
// a key it could not draw, and the user gets a line saying why.
void on_sodium_misuse() {
  internal_error("libsodium failure (random source unavailable?)");
}

// One HMAC-SHA-256 over the concatenation of `parts`, starting from a keyed state (a copy: the
// key schedule stays reusable), with the working state wiped afterwards: it holds the key's
// inner and outer pads.
template <std::size_t N>
base::Bytes32 hmac_parts(const crypto_auth_hmacsha256_state& keyed,
                         const base::ByteView (&parts)[N]) {
  crypto_auth_hmacsha256_state state = keyed;
  base::Bytes32 mac;
  for (const base::ByteView part : parts) {
    crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  }
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

crypto_auth_hmacsha256_state keyed_state(base::ByteView key) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  return state;
}

void expand_from(const crypto_auth_hmacsha256_state& keyed, base::ByteView info,
                 std::span<std::uint8_t> okm) {
  constexpr std::size_t kHashBytes = crypto_auth_hmacsha256_BYTES;
  if (okm.size() > 255 * kHashBytes) {
    internal_error("HKDF output length out of range");
  }
  base::Bytes32 block{};
  std::size_t block_size = 0;  // T(0) is empty
  std::uint8_t counter = 0;
  for (std::size_t done = 0; done < okm.size(); done += kHashBytes) {
    ++counter;
    const base::ByteView parts[] = {base::ByteView(block.data(), block_size), info,
                                    base::ByteView(&counter, 1)};
    block = hmac_parts(keyed, parts);
    block_size = kHashBytes;
    const std::size_t take = std::min(kHashBytes, okm.size() - done);
    std::copy_n(block.begin(), take, okm.begin() + static_cast<std::ptrdiff_t>(done));
  }
  wipe(block);
}

static_assert(sizeof(crypto_auth_hmacsha256_state) == Hkdf::kStateBytes);

}  // namespace

void crypto_init() {
  static const bool initialised = [] {
    random_init();
    if (sodium_init() < 0) {
      internal_error("libsodium initialisation failed");
    }
    return true;
  }();
  (void)initialised;
}

void random_init() {
  static const bool initialised = [] {
    // The handler first: opening the random source is where libsodium can fail.
    sodium_set_misuse_handler(on_sodium_misuse);
    // What sodium_init does for randomness: choose the system's source and open it, once and
    // before any thread could race to do it.
    randombytes_stir();
    return true;
  }();
  (void)initialised;
}

base::Bytes32 sha256(base::ByteView data) {
  base::Bytes32 digest;
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

base::Bytes32 hmac_sha256(base::ByteView key, base::ByteView message) {
  crypto_auth_hmacsha256_state keyed = keyed_state(key);
  const base::ByteView parts[] = {message};
  const base::Bytes32 mac = hmac_parts(keyed, parts);
  sodium_memzero(&keyed, sizeof keyed);
  return mac;
}

base::Bytes32 hkdf_sha256_extract(base::ByteView salt, base::ByteView ikm) {
  // HMAC pads a short key with zeros, so an empty key already equals the RFC's 32 zero bytes; the
  // explicit zeros only make that visible.
  static constexpr base::Bytes32 kZeroSalt{};
  return hmac_sha256(salt.empty() ? base::ByteView(kZeroSalt) : salt, ikm);
}

void hkdf_sha256_expand(base::ByteView prk, base::ByteView info, std::span<std::uint8_t> okm) {
  crypto_auth_hmacsha256_state keyed = keyed_state(prk);
  expand_from(keyed, info, okm);
  sodium_memzero(&keyed, sizeof keyed);
}

base::Bytes32 hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info) {
  return Hkdf(salt, ikm).expand32(info);
}

Hkdf::Hkdf(base::ByteView salt, base::ByteView ikm) {
  base::Bytes32 prk = hkdf_sha256_extract(salt, ikm);
  crypto_auth_hmacsha256_state keyed = keyed_state(prk);
  wipe(prk);
  // Kept as bytes so that the header needs no libsodium type; copied in and out whole.
  std::memcpy(m_keyed, &keyed, sizeof keyed);
  sodium_memzero(&keyed, sizeof keyed);
}

Hkdf::~Hkdf() {
  sodium_memzero(m_keyed, sizeof m_keyed);
}

void Hkdf::expand(base::ByteView info, std::span<std::uint8_t> okm) const {
  crypto_auth_hmacsha256_state keyed;
  std::memcpy(&keyed, m_keyed, sizeof keyed);
  expand_from(keyed, info, okm);
  sodium_memzero(&keyed, sizeof keyed);
}

base::Bytes32 Hkdf::expand32(base::ByteView info) const {
  base::Bytes32 okm;
  expand(info, okm);
  return okm;
}

bool ct_equal(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
