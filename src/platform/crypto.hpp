#pragma once

// Hashing, keyed hashing and key derivation over libsodium, plus the two helpers every holder of
// a secret needs: wiping and constant-time comparison. Nothing here can fail for valid inputs;
// an impossible failure aborts the process with an "internal error" line.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/wipe.hpp"

namespace platform {

/// Initialises libsodium once per process (later calls do nothing): on top of random_init, it
/// probes the processor so that libsodium's ciphers and one-time authenticators run their fastest
/// code. Hashing, HChaCha20 and randomness do not need it. Aborts with "internal error: ..." if
/// libsodium cannot start.
void crypto_init();

/// Prepares libsodium's random source once per process (later calls do nothing), before any
/// random byte is drawn, without crypto_init's processor probe: under a hypervisor each probe
/// instruction traps, and that cost `generate` about a twentieth of its start-up. Aborts with
/// "internal error: ..." if the system offers no random source.
void random_init();

/// SHA-256 of `data`.
base::Bytes32 sha256(base::ByteView data);

/// HMAC-SHA-256 of `message` under `key` (any key length).
base::Bytes32 hmac_sha256(base::ByteView key, base::ByteView message);

/// HKDF-Extract of RFC 5869 with SHA-256: the pseudorandom key. An empty salt stands for 32 zero
/// bytes, as the RFC defines for a missing salt.
base::Bytes32 hkdf_sha256_extract(base::ByteView salt, base::ByteView ikm);

/// HKDF-Expand of RFC 5869 with SHA-256: fills `okm` (at most 255 * 32 bytes; a longer request is
/// a programming error and aborts).
void hkdf_sha256_expand(base::ByteView prk, base::ByteView info, std::span<std::uint8_t> okm);

/// HKDF-SHA-256 with a 32-byte output: extract, then the first expand block.
base::Bytes32 hkdf_sha256(base::ByteView salt, base::ByteView ikm, base::ByteView info);

/// HKDF-SHA-256 whose extract step runs once for any number of expansions: it keeps the
/// pseudorandom key's HMAC key schedule, so that each 32-byte expansion costs two or three
/// SHA-256 blocks instead of eight or nine. The schedule is as secret as the key: it is wiped
/// when the object goes out of scope, and never copied.
class Hkdf {
 public:
  /// Extracts from `ikm` under `salt` (an empty salt stands for 32 zero bytes).
  Hkdf(base::ByteView salt, base::ByteView ikm);
  ~Hkdf();
  Hkdf(const Hkdf&) = delete;
  Hkdf& operator=(const Hkdf&) = delete;

  /// HKDF-Expand: fills `okm` (at most 255 * 32 bytes; a longer request aborts).
  void expand(base::ByteView info, std::span<std::uint8_t> okm) const;
  /// The first 32 bytes that expand would give.
  base::Bytes32 expand32(base::ByteView info) const;

  /// Size of libsodium's HMAC-SHA-256 state, which the schedule is a copy of.
  static constexpr std::size_t kStateBytes = 208;

 private:
  alignas(8) std::uint8_t m_keyed[kStateBytes];
};

/// The wipe lives on the ground floor (base/wipe.hpp); named here too for the callers above it.
using base::wipe;

/// Whether `a` and `b` have the same size and bytes; the time taken depends only on the sizes.
bool ct_equal(base::ByteView a, base::ByteView b);

}  // namespace platform
