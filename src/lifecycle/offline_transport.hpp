#pragma once

// Two carriers for a transport handoff where no network path reaches the native client: one line
// of text for a single QR code, and a small JSON file. Both decoders hand back only handoffs that
// passed the same value checks.

#include <cstddef>
#include <string>
#include <string_view>

#include "lifecycle/export_transport.hpp"
#include "model/error.hpp"

namespace lifecycle {

inline constexpr std::string_view kHandoffQrPrefix = "ORVANE-HANDOFF:V1:";
/// Byte-mode capacity of a version-40 QR symbol at error correction L: the most one symbol holds.
inline constexpr std::size_t kHandoffQrMaxBytes = 2953;
inline constexpr std::string_view kHandoffFileFormat = "orvane-elite-handoff";
inline constexpr std::string_view kHandoffFileEncoding = "json";

/// The prefix followed by padded base64url of the handoff's compact JSON (declaration order).
/// The values are not checked. Fails with `HandoffDecodeError` when the text would exceed
/// kHandoffQrMaxBytes.
model::Result<std::string> encode_handoff_qr(const TransportHandoff& handoff);

/// The handoff carried by a QR text. Fails with `HandoffDecodeError` on a wrong prefix, bad
/// base64url or a JSON text that is not exactly a handoff object, else with the error of
/// `validate_decoded_handoff`.
model::Result<TransportHandoff> decode_handoff_qr(std::string_view text);

/// The handoff file: the envelope (format, version 1, encoding "json", payload) written
/// indented with the keys of every object sorted, without a final line feed.
std::string encode_handoff_file(const TransportHandoff& handoff);

/// The handoff carried by a handoff file. Fails with `HandoffDecodeError` when the envelope or
/// its payload cannot be read or names another format or encoding, with `UnknownVersion` for an
/// envelope version other than 1, else with the error of `validate_decoded_handoff`.
model::Result<TransportHandoff> decode_handoff_file(std::string_view text);

/// The value checks of a decoded handoff: version 1, room mode, room id form, delivery mode,
/// `no_catchup` true, SAS form, then the hex form of the topics, room secrets and constitution
/// hash. Returns the first failure.
model::Result<void> validate_decoded_handoff(const TransportHandoff& handoff);

/// Whether `value` is exactly 64 lowercase hex digits; else `InvalidFormat` for `field`, quoting
/// the value's beginning unless `field` names a room secret. `field` must be a literal of the
/// program: the error keeps it.
model::Result<void> check_hex_64(std::string_view field, std::string_view value);

}  // namespace lifecycle
