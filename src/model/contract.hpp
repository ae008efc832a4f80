#pragma once

#include <string_view>

namespace model {

inline constexpr std::string_view kRoomMode = "zodir_offline_ceremony";
inline constexpr std::string_view kDeliveryMode = "STATELESS_RELAY";

/// True for "room_" followed by exactly 12 lowercase hexadecimal digits.
bool is_valid_room_id_format(std::string_view text);
/// True exactly for "STATELESS_RELAY".
bool is_valid_delivery_mode(std::string_view text);
/// True for exactly six ASCII decimal digits.
bool is_valid_sas_fingerprint(std::string_view text);
/// True for exactly 64 characters of 0-9 and a-f.
bool is_lower_hex64(std::string_view text);

}  // namespace model
