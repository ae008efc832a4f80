/*
 * Turns a room file's text into the 32-byte room key, derives the message key and topic from that
 * key, seals and opens envelopes laid out as a 12-byte nonce followed by the AES-256-GCM output,
 * and renders the printed lines. extract_k_room tries a direct k_room_b64 field first and falls
 * back to the full-package and invite importers. Each intermediate copy of key bytes or parsed
 * strings is wiped before it returns. The line helpers build a stamp from utc_time_of_day, plus
 * utc_date for archived messages sent on an earlier UTC day, and hand it to stamped_line.
 */
#include "relay/envelope.hpp"

#include <array>
#include <cstring>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "derive/derive.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "platform/aead.hpp"
#include "platform/crypto.hpp"

namespace relay {

namespace json = base::json;
namespace b64 = base::b64;

namespace {

// Decodes base64url and insists on exactly 32 bytes. The decoded buffer is wiped both on the size
// failure and on success, so only the returned Secret32 holds the key.
base::Result<Secret32, std::string> decode_k_room_b64(const std::string& text) {
  auto decoded = b64::decode(text, b64::Alphabet::UrlSafe);
  if (!decoded) {
    return base::unexpected("invalid k_room_b64: " + decoded.error());
  }
  base::Bytes bytes = std::move(decoded).value();
  if (bytes.size() != 32) {
    // The length is read before wiping so the message reports what was decoded.
    const std::size_t n = bytes.size();
    platform::wipe(bytes);
    return base::unexpected("k_room must be 32 bytes, got " + std::to_string(n));
  }
  base::Bytes32 k_room;
  std::memcpy(k_room.data(), bytes.data(), 32);
  platform::wipe(bytes);
  return Secret32(k_room);
}

}  // namespace

base::Result<Secret32, std::string> extract_k_room(std::string_view text) {
  auto parsed = json::parse(text, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("invalid JSON: " + parsed.error());
  }
  json::Value& document = *parsed;
  const json::Value* k_room_b64 = document.find("k_room_b64");
  // Once a string k_room_b64 is present, its decoding decides the result, even a failing one, and
  // the importers are not tried. A field of another kind falls through to them.
  if (k_room_b64 != nullptr && k_room_b64->is_string()) {
    auto k_room = decode_k_room_b64(k_room_b64->as_string());
    base::wipe_strings(document);
    return k_room;
  }
  // The parsed document's strings are wiped before the importers run; they parse the original text
  // afresh, full package first, then invite.
  base::wipe_strings(document);
  if (auto state = lifecycle::import_full_from_json(text)) {
    Secret32 k_room = Secret32::copy_of(state->k_room);
    state->wipe();
    return k_room;
  }
  if (auto state = lifecycle::import_invite_from_json(text)) {
    Secret32 k_room = Secret32::copy_of(state->k_room);
    state->wipe();
    return k_room;
  }
  return base::unexpected(std::string(
      "could not extract k_room from file (not a valid package, invite, or materialized state)"));
}

Secret32 derive_message_key(const base::Bytes32& k_room) {
  // Only the message seed is kept; the other derived secrets are wiped here.
  derive::RoomSecrets secrets = derive::derive_room_secrets(k_room);
  Secret32 key(secrets.message_encryption_seed);
  platform::wipe(secrets.topic_material);
  platform::wipe(secrets.membership_state_signing_seed);
  return key;
}

std::string derive_topic_msg_hex(const base::Bytes32& k_room) {
  return base::hex::encode(derive::derive_topics(k_room).topic_msg);
}

base::Result<base::Bytes, std::string> encrypt(std::span<const std::uint8_t, 32> key,
                                               base::ByteView plaintext,
                                               platform::RandomSource& random) {
  // A fresh nonce for each envelope comes from the caller's random source. It is prepended so
  // decrypt can split it off again.
  std::array<std::uint8_t, kNonceSize> nonce;
  random.fill(nonce);
  auto sealed = platform::aes256gcm_seal(key, nonce, plaintext);
  if (!sealed) {
    return base::unexpected("AES-256-GCM encryption failed: " + sealed.error());
  }
  base::Bytes envelope;
  envelope.reserve(kNonceSize + sealed->size());
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  envelope.insert(envelope.end(), sealed->begin(), sealed->end());
  return envelope;
}

base::Result<base::Bytes, std::string> decrypt(std::span<const std::uint8_t, 32> key,
                                               base::ByteView envelope) {
  // Anything shorter than 28 bytes cannot hold both nonce and tag, so the cipher is never called
  // for it.
  if (envelope.size() < kMinEnvelopeSize) {
    return base::unexpected("envelope too short: expected at least " +
                            std::to_string(kMinEnvelopeSize) + " bytes, got " +
                            std::to_string(envelope.size()));
  }
  auto opened =
      platform::aes256gcm_open(key, envelope.first<kNonceSize>(), envelope.subspan(kNonceSize));
  if (!opened) {
    // The cipher's own error is dropped, so a wrong key and a tampered envelope give the same
    // message.
    return base::unexpected(
        std::string("AES-256-GCM decryption failed: wrong key or tampered envelope"));
  }
  return std::move(opened).value();
}

std::string utc_time_of_day(std::uint64_t unix_seconds) {
  // Hours, minutes and seconds within the UTC day, each printed as two digits. For 3725 these are
  // 1, 2 and 5, giving 01:02:05 UTC.
  const std::uint64_t parts[] = {unix_seconds % 86400 / 3600, unix_seconds % 3600 / 60,
                                 unix_seconds % 60};
  std::string out;
  for (const std::uint64_t part : parts) {
    if (!out.empty()) {
      out.push_back(':');
    }
    out.push_back(static_cast<char>('0' + part / 10));
    out.push_back(static_cast<char>('0' + part % 10));
  }
  return out + " UTC";
}

std::string utc_date(std::uint64_t unix_seconds) {
  // Howard Hinnant's civil_from_days.
  const std::int64_t z = static_cast<std::int64_t>(unix_seconds / 86400) + 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  std::string out = std::to_string(y);
  while (out.size() < 4) {
    out.insert(out.begin(), '0');
  }
  const auto two = [](unsigned v) {
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  };
  return out + "-" + two(m) + "-" + two(d);
}

namespace {

std::string stamped_line(std::string_view stamp, base::ByteView plaintext) {
  // Built by appending: g++ 12 at -O3 reports a false overlap in "[" + text + "] ".
  std::string line = "[";
  line.append(stamp).append("] ");
  const std::string_view text = base::as_text(plaintext);
  // Plaintext that is not valid UTF-8 is never printed; only its length is, as in <binary: 5
  // bytes>.
  if (base::utf8::is_valid(text)) {
    line.append(text);
  } else {
    line.append("<binary: ").append(std::to_string(plaintext.size())).append(" bytes>");
  }
  line.push_back('\n');
  return line;
}

}  // namespace

std::string message_line(std::uint64_t unix_seconds, base::ByteView plaintext) {
  return stamped_line(utc_time_of_day(unix_seconds), plaintext);
}

std::string archived_message_line(std::uint64_t sent, std::uint64_t now, base::ByteView plaintext) {
  // Compares whole UTC day numbers. Sent 86399 and now 86400 fall on different days, so the date
  // is prefixed.
  if (sent / 86400 == now / 86400) {
    return message_line(sent, plaintext);
  }
  return stamped_line(utc_date(sent) + " " + utc_time_of_day(sent), plaintext);
}

}  // namespace relay
