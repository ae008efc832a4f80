/*
 * Character tests for room values, used by the lifecycle checks; the loop-based tests check the
 * length first, then each character, and return false at the first mismatch.
 */
#include "model/contract.hpp"

namespace model {

namespace {
bool is_lower_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
}  // namespace

bool is_valid_room_id_format(std::string_view text) {
  // 17 is the 5-character prefix plus 12 digits; uppercase hex such as "room_ABCDEF123456" fails.
  if (text.size() != 17 || text.substr(0, 5) != "room_") {
    return false;
  }
  for (char c : text.substr(5)) {
    if (!is_lower_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

bool is_valid_delivery_mode(std::string_view text) {
  return text == kDeliveryMode;
}

bool is_valid_sas_fingerprint(std::string_view text) {
  if (text.size() != 6) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    if (!is_lower_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace model
