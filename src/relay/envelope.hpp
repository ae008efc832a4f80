#pragma once

// The envelope of room traffic: the room key taken from a room file's text, the message key and
// topic derived from it, the AES-256-GCM envelope both ways, and the lines a message is printed
// as, live or from the node's archive.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/random.hpp"

namespace relay {

using base::Outcome;
using base::Secret32;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
/// nonce || ciphertext || tag of an empty plaintext.
inline constexpr std::size_t kMinEnvelopeSize = kNonceSize + kTagSize;

/// The room key of a room file: a JSON object with a string `k_room_b64` (base64url, 32 bytes),
/// else a package, else an invite (both fully validated). Fails with "invalid JSON: ",
/// "invalid k_room_b64: ", "k_room must be 32 bytes, got N" or, when neither import succeeds,
/// "could not extract k_room from file (not a valid package, invite, or materialized state)".
base::Result<Secret32, std::string> extract_k_room(std::string_view text);

/// The room secret `message_encryption_seed`: the key of messages and files.
Secret32 derive_message_key(const base::Bytes32& k_room);
/// Lowercase hex of the room's `topic_msg`.
std::string derive_topic_msg_hex(const base::Bytes32& k_room);

/// nonce || AES-256-GCM(plaintext) || tag with a fresh nonce from `random`. Fails with
/// "AES-256-GCM encryption failed: " + the cipher's description.
base::Result<base::Bytes, std::string> encrypt(std::span<const std::uint8_t, 32> key,
                                               base::ByteView plaintext,
                                               platform::RandomSource& random);

/// The plaintext of an envelope. Fails with "envelope too short: expected at least 28 bytes,
/// got N" or "AES-256-GCM decryption failed: wrong key or tampered envelope".
base::Result<base::Bytes, std::string> decrypt(std::span<const std::uint8_t, 32> key,
                                               base::ByteView envelope);

/// "HH:MM:SS UTC" of a time in seconds since 1970.
std::string utc_time_of_day(std::uint64_t unix_seconds);

/// "[HH:MM:SS UTC] " + the text and a line feed, or "<binary: N bytes>" in place of a
/// plaintext that is not UTF-8.
std::string message_line(std::uint64_t unix_seconds, base::ByteView plaintext);

/// The line of a message from the node's archive, sent at `sent` (seconds since 1970): as
/// message_line with the sending time when that was on the UTC day of `now`, else with the date
/// before it: "[2026-12-13 17:02:11 UTC] " + the text.
std::string archived_message_line(std::uint64_t sent, std::uint64_t now, base::ByteView plaintext);

/// "YYYY-MM-DD" of a time in seconds since 1970 (UTC).
std::string utc_date(std::uint64_t unix_seconds);

}  // namespace relay
