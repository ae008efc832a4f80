/*
 * Moves a transport handoff between devices offline in two forms. The first is QR text: a fixed
 * prefix followed by base64url of the compact handoff JSON. The second is an indented JSON file
 * envelope holding format, version, encoding, and the handoff as its payload. Both decoders report
 * parse and envelope failures as HandoffDecodeError, and an unknown envelope version as
 * UnknownVersion. Both then run validate_decoded_handoff, so every handoff they return meets the
 * same content rules. Buffers that held the handoff JSON in the clear are wiped after use.
 */
#include "lifecycle/offline_transport.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "model/contract.hpp"
#include "platform/crypto.hpp"

namespace lifecycle {

namespace json = base::json;
using model::HandoffDecodeError;
using model::InvalidFormat;

namespace {

// The most bytes of a text without the prefix that an error message quotes. The cut is moved back
// to a UTF-8 character boundary.
constexpr std::size_t kQrQuoteBytes = 48;
// The most bytes of a malformed hex field that an error message quotes.
constexpr std::size_t kHexQuoteBytes = 16;

// The envelope keys. payload has kind Any, so the envelope check leaves it alone, and the full
// handoff shape is applied later by handoff_from_value.
constexpr std::array kEnvelopeFields = {
    json::FieldShape{"format", json::Kind::String},
    json::FieldShape{"version", json::Kind::U32},
    json::FieldShape{"encoding", json::Kind::String},
    json::FieldShape{"payload", json::Kind::Any},
};
constexpr json::RecordShape kEnvelopeShape{"HandoffFileEnvelopeRaw", kEnvelopeFields,
                                           json::UnknownKeys::Reject, json::ArrayForm::Reject};

// Wraps a message as HandoffDecodeError, the error variant this file uses for every decode and
// envelope failure.
model::ZodirError decode_error(std::string message) {
  return HandoffDecodeError{std::move(message)};
}

}  // namespace

// The size limit applies to the whole text, prefix included, and is checked only after the compact
// JSON has been wiped. An oversized handoff therefore also leaves no cleartext copy behind.
// Base64url turns every 3 bytes into 4 characters, so a 1500-byte compact JSON becomes 2000
// characters plus the prefix.
model::Result<std::string> encode_handoff_qr(const TransportHandoff& handoff) {
  std::string compact = json::write(handoff_to_value(handoff), json::Layout::Compact);
  std::string text(kHandoffQrPrefix);
  text += base::b64::encode(base::as_bytes(compact), base::b64::Alphabet::UrlSafe);
  // The compact text holds the room secrets in the clear.
  platform::wipe(std::span<char>(compact));
  if (text.size() > kHandoffQrMaxBytes) {
    return base::unexpected(decode_error(
        "QR payload is " + std::to_string(text.size()) + " bytes, which exceeds the maximum of " +
        std::to_string(kHandoffQrMaxBytes) +
        " bytes (QR version 40 byte-mode capacity); cannot encode as a single QR code"));
  }
  return text;
}

// Checks run in a fixed order: the prefix, then base64url, then the JSON shape, then the content
// rules. A 60-byte text without the prefix is quoted in the error as its first 48 bytes followed
// by "...". A 20-byte text is quoted whole, with no "...".
model::Result<TransportHandoff> decode_handoff_qr(std::string_view text) {
  if (!text.starts_with(kHandoffQrPrefix)) {
    const std::string_view head = base::utf8::truncate_at_char_boundary(text, kQrQuoteBytes);
    const std::string_view more = text.size() > kQrQuoteBytes ? "..." : "";
    return base::unexpected(decode_error("QR payload does not begin with expected prefix '" +
                                         std::string(kHandoffQrPrefix) + "'; got '" +
                                         std::string(head) + std::string(more) + "'"));
  }
  // Only the part after the prefix is decoded, so the prefix itself never has to be valid
  // base64url.
  auto bytes =
      base::b64::decode(text.substr(kHandoffQrPrefix.size()), base::b64::Alphabet::UrlSafe);
  if (!bytes) {
    return base::unexpected(decode_error("QR base64url decode failed: " + bytes.error()));
  }
  // The carried bytes come from another device: they are checked as UTF-8 like any outside text.
  auto handoff = handoff_from_json_text(base::as_text(*bytes), json::Utf8::Check);
  // Wiped on both the success and the failure path. By this point the parsed handoff holds its own
  // strings and no longer needs these bytes.
  platform::wipe(std::span<std::uint8_t>(*bytes));
  if (!handoff) {
    return base::unexpected(decode_error("QR JSON parse failed: " + handoff.error()));
  }
  TRY(validate_decoded_handoff(*handoff));
  return std::move(handoff).value();
}

// Writing the envelope through json::sorted puts its four keys in sorted order (encoding, format,
// payload, version), whatever order they were added in.
std::string encode_handoff_file(const TransportHandoff& handoff) {
  json::Value envelope = json::Value::object();
  envelope.add("format", json::Value::string(std::string(kHandoffFileFormat)));
  envelope.add("version", json::Value::uint(1));
  envelope.add("encoding", json::Value::string(std::string(kHandoffFileEncoding)));
  envelope.add("payload", handoff_to_value(handoff));
  return json::write(json::sorted(envelope), json::Layout::Indented);
}

// Checks go from general to specific: the envelope shape, then the format (to catch the wrong kind
// of artifact), the version, the encoding, the payload's own shape, and finally the content rules.
// A file with version 2 fails as UnknownVersion{2} before its encoding or payload is examined.
model::Result<TransportHandoff> decode_handoff_file(std::string_view text) {
  const auto envelope = json::parse_struct(text, kEnvelopeShape, json::Utf8::Check);
  if (!envelope) {
    return base::unexpected(decode_error("file envelope JSON parse failed: " + envelope.error()));
  }
  const std::string& format = json::field_text(*envelope, kEnvelopeShape, "format");
  if (format != kHandoffFileFormat) {
    return base::unexpected(decode_error("file envelope 'format' is '" + format +
                                         "' but expected '" + std::string(kHandoffFileFormat) +
                                         "' \u2014 wrong artifact type"));
  }
  const auto version = json::field_u32(*envelope, kEnvelopeShape, "version");
  if (version != 1) {
    return base::unexpected(model::UnknownVersion{version});
  }
  const std::string& encoding = json::field_text(*envelope, kEnvelopeShape, "encoding");
  if (encoding != kHandoffFileEncoding) {
    return base::unexpected(decode_error("file envelope 'encoding' is '" + encoding +
                                         "' but only '" + std::string(kHandoffFileEncoding) +
                                         "' is supported"));
  }
  auto handoff = handoff_from_value(json::field(*envelope, kEnvelopeShape, "payload"));
  if (!handoff) {
    return base::unexpected(decode_error("file envelope payload parse failed: " + handoff.error()));
  }
  TRY(validate_decoded_handoff(*handoff));
  return std::move(handoff).value();
}

// Checks form only, since a handoff carries no room key to derive anything from. The first failing
// rule is reported. Hex fields are checked in order: the four topics, the three room secrets, then
// the constitution hash. So a handoff whose topic_msg and constitution_hash are both bad reports
// topic_msg.
model::Result<void> validate_decoded_handoff(const TransportHandoff& h) {
  if (h.handoff_version != 1) {
    return base::unexpected(model::UnknownVersion{h.handoff_version});
  }
  if (h.room_mode != model::kRoomMode) {
    return base::unexpected(InvalidFormat{"room_mode", "handoff room_mode must be '" +
                                                           std::string(model::kRoomMode) +
                                                           "', got '" + h.room_mode + "'"});
  }
  if (!model::is_valid_room_id_format(h.room_id)) {
    return base::unexpected(
        InvalidFormat{"room_id", "handoff room_id '" + h.room_id +
                                     "' does not match expected format 'room_<12 lowercase hex>'"});
  }
  if (!model::is_valid_delivery_mode(h.delivery_mode)) {
    return base::unexpected(InvalidFormat{"delivery_mode", "handoff delivery_mode must be '" +
                                                               std::string(model::kDeliveryMode) +
                                                               "', got '" + h.delivery_mode + "'"});
  }
  if (!h.no_catchup) {
    return base::unexpected(InvalidFormat{
        "no_catchup", "handoff no_catchup must be true for elite offline ceremony rooms"});
  }
  if (!model::is_valid_sas_fingerprint(h.sas_fingerprint)) {
    return base::unexpected(InvalidFormat{"sas_fingerprint",
                                          "handoff sas_fingerprint must be exactly 6 decimal "
                                          "digits, got '" +
                                              h.sas_fingerprint + "'"});
  }
  TRY(check_hex_64("topics.topic_control", h.topics.topic_control));
  TRY(check_hex_64("topics.topic_msg", h.topics.topic_msg));
  TRY(check_hex_64("topics.topic_file", h.topics.topic_file));
  TRY(check_hex_64("topics.topic_presence", h.topics.topic_presence));
  TRY(check_hex_64("room_secrets.topic_material", h.room_secrets.topic_material));
  TRY(check_hex_64("room_secrets.membership_state_signing_seed",
                   h.room_secrets.membership_state_signing_seed));
  TRY(check_hex_64("room_secrets.message_encryption_seed", h.room_secrets.message_encryption_seed));
  TRY(check_hex_64("constitution_hash", h.constitution_hash));
  return {};
}

// A 10-character topic "abcdefghij" fails with "got length 10" and the prefix 'abcdefghij'. A
// 100-character value shows only its first 16 bytes. Fields under room_secrets. report only their
// length.
model::Result<void> check_hex_64(std::string_view field, std::string_view value) {
  if (model::is_lower_hex64(value)) {
    return {};
  }
  std::string reason = "must be exactly 64 lowercase hex chars (32 bytes encoded), got length " +
                       std::to_string(value.size());
  // Even a malformed room secret may be most of the real one: none of it goes into a message.
  if (!field.starts_with("room_secrets.")) {
    reason += " (value prefix: '" +
              std::string(base::utf8::truncate_at_char_boundary(value, kHexQuoteBytes)) + "')";
  }
  return base::unexpected(InvalidFormat{field, std::move(reason)});
}

}  // namespace lifecycle
