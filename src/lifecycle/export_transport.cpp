/*
 * Turns creator and joiner room states into the handoff record the native client receives, and
 * reads such a record back from JSON. Both exporters go through one fill step. That step
 * hex-encodes the topics, room secrets and constitution hash, and fixes the version at 1, the room
 * mode and no_catchup at true. The two exporters differ only in is_admin and in where the
 * constitution hash bytes come from. The constant shapes list the exact keys and kinds of the
 * handoff and its two nested objects. Both readers check their input against these shapes, and
 * read_handoff runs only after that check succeeds.
 */
#include "lifecycle/export_transport.hpp"

#include <array>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json_record.hpp"
#include "model/contract.hpp"
#include "platform/fs.hpp"

namespace lifecycle {

namespace json = base::json;
using json::FieldShape;
using json::Kind;
using json::RecordShape;
using json::Value;

namespace {

// The four topic keys, each a string. Rejecting unknown keys and the array form means a topics
// object must be a JSON object holding exactly these keys.
constexpr std::array kTopicFields = {
    FieldShape{"topic_control", Kind::String},
    FieldShape{"topic_msg", Kind::String},
    FieldShape{"topic_file", Kind::String},
    FieldShape{"topic_presence", Kind::String},
};
constexpr RecordShape kTopicsShape{"TransportTopics", kTopicFields, json::UnknownKeys::Reject,
                                   json::ArrayForm::Reject};

constexpr std::array kSecretFields = {
    FieldShape{"topic_material", Kind::String},
    FieldShape{"membership_state_signing_seed", Kind::String},
    FieldShape{"message_encryption_seed", Kind::String},
};
constexpr RecordShape kSecretsShape{"TransportRoomSecrets", kSecretFields,
                                    json::UnknownKeys::Reject, json::ArrayForm::Reject};

// The ten handoff keys. topics and room_secrets point at the nested shapes, so each of those
// objects is checked against its own keys as well.
constexpr std::array kHandoffFields = {
    FieldShape{"handoff_version", Kind::U32},
    FieldShape{"room_mode", Kind::String},
    FieldShape{"room_id", Kind::String},
    FieldShape{"topics", Kind::Struct, &kTopicsShape},
    FieldShape{"room_secrets", Kind::Struct, &kSecretsShape},
    FieldShape{"constitution_hash", Kind::String},
    FieldShape{"sas_fingerprint", Kind::String},
    FieldShape{"is_admin", Kind::Bool},
    FieldShape{"delivery_mode", Kind::String},
    FieldShape{"no_catchup", Kind::Bool},
};
constexpr RecordShape kHandoffShape{"TransportHandoff", kHandoffFields, json::UnknownKeys::Reject,
                                    json::ArrayForm::Reject};

// Reports a broken invariant on standard error and then aborts. The result of the write is
// discarded because the program stops either way.
[[noreturn]] void internal_fault(const std::string& message) {
  (void)platform::write_stderr(message + "\n");
  std::abort();
}

// Reads every field of a value that has already passed the handoff shape check. Each accessor is
// handed the shape of the object it reads from, so the nested reads use kTopicsShape and
// kSecretsShape rather than the outer shape.
TransportHandoff read_handoff(const Value& v) {
  const auto& s = kHandoffShape;
  TransportHandoff h;
  h.handoff_version = json::field_u32(v, s, "handoff_version");
  h.room_mode = json::field_text(v, s, "room_mode");
  h.room_id = json::field_text(v, s, "room_id");
  const Value& t = json::field(v, s, "topics");
  h.topics.topic_control = json::field_text(t, kTopicsShape, "topic_control");
  h.topics.topic_msg = json::field_text(t, kTopicsShape, "topic_msg");
  h.topics.topic_file = json::field_text(t, kTopicsShape, "topic_file");
  h.topics.topic_presence = json::field_text(t, kTopicsShape, "topic_presence");
  const Value& r = json::field(v, s, "room_secrets");
  h.room_secrets.topic_material = json::field_text(r, kSecretsShape, "topic_material");
  h.room_secrets.membership_state_signing_seed =
      json::field_text(r, kSecretsShape, "membership_state_signing_seed");
  h.room_secrets.message_encryption_seed =
      json::field_text(r, kSecretsShape, "message_encryption_seed");
  h.constitution_hash = json::field_text(v, s, "constitution_hash");
  h.sas_fingerprint = json::field_text(v, s, "sas_fingerprint");
  h.is_admin = json::field_bool(v, s, "is_admin");
  h.delivery_mode = json::field_text(v, s, "delivery_mode");
  h.no_catchup = json::field_bool(v, s, "no_catchup");
  return h;
}

// Shared body of both exporters. The 32-byte constitution hash becomes 64 hex characters, the form
// that check_hex_64 later demands. no_catchup is always true here, which validate_decoded_handoff
// requires when a handoff is read back.
TransportHandoff fill(const std::string& room_id, const derive::RoomTopics& topics,
                      const derive::RoomSecrets& secrets, base::ByteView constitution_hash,
                      const std::string& sas, const std::string& delivery_mode, bool is_admin) {
  TransportHandoff h;
  h.handoff_version = 1;
  h.room_mode = std::string(model::kRoomMode);
  h.room_id = room_id;
  h.topics = topics_to_transport(topics);
  h.room_secrets = secrets_to_transport(secrets);
  h.constitution_hash = base::hex::encode(constitution_hash);
  h.sas_fingerprint = sas;
  h.is_admin = is_admin;
  h.delivery_mode = delivery_mode;
  h.no_catchup = true;
  return h;
}

}  // namespace

// Hex-encodes each 32-byte topic to 64 characters. The braced initializer relies on the argument
// order matching the field order of TransportTopics.
TransportTopics topics_to_transport(const derive::RoomTopics& t) {
  return {base::hex::encode(t.topic_control), base::hex::encode(t.topic_msg),
          base::hex::encode(t.topic_file), base::hex::encode(t.topic_presence)};
}

// Same as the topics: the argument order must follow the field order of TransportRoomSecrets.
TransportRoomSecrets secrets_to_transport(const derive::RoomSecrets& s) {
  return {base::hex::encode(s.topic_material), base::hex::encode(s.membership_state_signing_seed),
          base::hex::encode(s.message_encryption_seed)};
}

// The creator state already holds the constitution hash as raw bytes, so it passes straight
// through, with is_admin true.
TransportHandoff export_transport(const ZodirRoomState& state) {
  return fill(state.room_id, state.topics, state.room_secrets, state.constitution_hash,
              state.sas_fingerprint, state.delivery_mode, true);
}

// A joiner state holds the hash as base64url text, so it is decoded here. A bad hash aborts the
// program instead of returning an error. For example, 44 characters of padded base64url decode to
// 32 bytes and pass, while text that decodes to 24 bytes aborts with "got 24".
TransportHandoff export_transport_joiner(const JoinerRoomState& state) {
  auto hash = base::b64::decode(state.constitution_hash_b64, base::b64::Alphabet::UrlSafe);
  if (!hash) {
    internal_fault(
        "JoinerRoomState.constitution_hash_b64 must be valid base64url (validated at "
        "import_invite time)");
  }
  if (hash->size() != 32) {
    internal_fault("constitution_hash_b64 must decode to exactly 32 bytes, got " +
                   std::to_string(hash->size()));
  }
  return fill(state.room_id, state.topics, state.room_secrets, *hash, state.sas_fingerprint,
              state.delivery_mode, false);
}

// The nested objects are built first and then moved in. Keys are added in the same order the
// shapes list them, so the written JSON follows the declaration order.
Value handoff_to_value(const TransportHandoff& h) {
  Value topics = Value::object();
  topics.add("topic_control", Value::string(h.topics.topic_control));
  topics.add("topic_msg", Value::string(h.topics.topic_msg));
  topics.add("topic_file", Value::string(h.topics.topic_file));
  topics.add("topic_presence", Value::string(h.topics.topic_presence));
  Value secrets = Value::object();
  secrets.add("topic_material", Value::string(h.room_secrets.topic_material));
  secrets.add("membership_state_signing_seed",
              Value::string(h.room_secrets.membership_state_signing_seed));
  secrets.add("message_encryption_seed", Value::string(h.room_secrets.message_encryption_seed));
  Value v = Value::object();
  v.add("handoff_version", Value::uint(h.handoff_version));
  v.add("room_mode", Value::string(h.room_mode));
  v.add("room_id", Value::string(h.room_id));
  v.add("topics", std::move(topics));
  v.add("room_secrets", std::move(secrets));
  v.add("constitution_hash", Value::string(h.constitution_hash));
  v.add("sas_fingerprint", Value::string(h.sas_fingerprint));
  v.add("is_admin", Value::boolean(h.is_admin));
  v.add("delivery_mode", Value::string(h.delivery_mode));
  v.add("no_catchup", Value::boolean(h.no_catchup));
  return v;
}

// Indented layout, unlike the compact text that the QR encoder writes.
std::string export_transport_to_json(const TransportHandoff& handoff) {
  return json::write(handoff_to_value(handoff), json::Layout::Indented);
}

// parse_struct parses the text and checks the shape in one step. Its error description is passed
// up unchanged.
base::Result<TransportHandoff, std::string> handoff_from_json_text(std::string_view text,
                                                                   json::Utf8 utf8) {
  auto value = json::parse_struct(text, kHandoffShape, utf8);
  if (!value) {
    return base::unexpected(std::move(value).error());
  }
  return read_handoff(*value);
}

// For a value built elsewhere, check_struct runs with repeated keys rejected, keeping this reader
// as strict as the text reader. read_handoff is reached only when that check passes.
base::Result<TransportHandoff, std::string> handoff_from_value(const Value& value) {
  json::ReadMode mode;
  mode.repeated_keys = json::RepeatedKeys::Reject;
  auto checked = json::check_struct(value, kHandoffShape, mode);
  if (!checked) {
    return base::unexpected(std::move(checked).error());
  }
  return read_handoff(value);
}

}  // namespace lifecycle
