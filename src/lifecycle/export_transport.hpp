#pragma once

#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "derive/derive.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"

namespace lifecycle {

struct TransportTopics {
  std::string topic_control;
  std::string topic_msg;
  std::string topic_file;
  std::string topic_presence;
  friend bool operator==(const TransportTopics&, const TransportTopics&) = default;
};

struct TransportRoomSecrets {
  std::string topic_material;
  std::string membership_state_signing_seed;
  std::string message_encryption_seed;
  friend bool operator==(const TransportRoomSecrets&, const TransportRoomSecrets&) = default;
};

/// What the native client receives: topics and secrets in lowercase hex, never the room key,
/// the admin seed, the admission secret or the constitution.
struct TransportHandoff {
  std::uint32_t handoff_version = 1;
  std::string room_mode;
  std::string room_id;
  TransportTopics topics;
  TransportRoomSecrets room_secrets;
  std::string constitution_hash;
  std::string sas_fingerprint;
  bool is_admin = false;
  std::string delivery_mode;
  bool no_catchup = true;
  friend bool operator==(const TransportHandoff&, const TransportHandoff&) = default;
};

TransportTopics topics_to_transport(const derive::RoomTopics& topics);
TransportRoomSecrets secrets_to_transport(const derive::RoomSecrets& secrets);
/// The creator's handoff (`is_admin` true).
TransportHandoff export_transport(const ZodirRoomState& state);
/// The joiner's handoff (`is_admin` false). Stops the program if the state's constitution hash
/// text is not base64url of 32 bytes, which no imported or loaded state can hold.
TransportHandoff export_transport_joiner(const JoinerRoomState& state);

/// The handoff as a JSON value, members in declaration order at every level.
base::json::Value handoff_to_value(const TransportHandoff& handoff);
/// The indented JSON text, without a final line feed.
std::string export_transport_to_json(const TransportHandoff& handoff);

/// Reads a handoff object strictly: exactly the ten keys (and four and three in the nested
/// objects), no unknown, missing or repeated key, strict types. Fails with the reader's
/// description; from text the description carries the line and column.
base::Result<TransportHandoff, std::string> handoff_from_json_text(std::string_view text,
                                                                   base::json::Utf8 utf8);
base::Result<TransportHandoff, std::string> handoff_from_value(const base::json::Value& value);

}  // namespace lifecycle
