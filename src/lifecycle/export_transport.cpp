#include "lifecycle/export_transport.hpp"

#include <array>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "model/contract.hpp"
#include "platform/fs.hpp"

namespace lifecycle {

namespace json = base::json;
using json::FieldSpec;
using json::Kind;
using json::StructSpec;
using json::Value;

namespace {

constexpr std::array kTopicFields = {
    FieldSpec{"topic_control", Kind::String},
    FieldSpec{"topic_msg", Kind::String},
    FieldSpec{"topic_file", Kind::String},
    FieldSpec{"topic_presence", Kind::String},
};
constexpr StructSpec kTopicsSpec{"TransportTopics", kTopicFields, true, false};

constexpr std::array kSecretFields = {
    FieldSpec{"topic_material", Kind::String},
    FieldSpec{"membership_state_signing_seed", Kind::String},
    FieldSpec{"message_encryption_seed", Kind::String},
};
constexpr StructSpec kSecretsSpec{"TransportRoomSecrets", kSecretFields, true, false};

constexpr std::array kHandoffFields = {
    FieldSpec{"handoff_version", Kind::U32},
    FieldSpec{"room_mode", Kind::String},
    FieldSpec{"room_id", Kind::String},
    FieldSpec{"topics", Kind::Struct, &kTopicsSpec},
    FieldSpec{"room_secrets", Kind::Struct, &kSecretsSpec},
    FieldSpec{"constitution_hash", Kind::String},
    FieldSpec{"sas_fingerprint", Kind::String},
    FieldSpec{"is_admin", Kind::Bool},
    FieldSpec{"delivery_mode", Kind::String},
    FieldSpec{"no_catchup", Kind::Bool},
};
constexpr StructSpec kHandoffSpec{"TransportHandoff", kHandoffFields, true, false};

[[noreturn]] void internal_fault(const std::string& message) {
  (void)platform::write_stderr(message + "\n");
  std::abort();
}

TransportHandoff read_handoff(const Value& v) {
  const auto& s = kHandoffSpec;
  TransportHandoff h;
  h.handoff_version = static_cast<std::uint32_t>(json::field(v, s, 0).as_uint());
  h.room_mode = json::field(v, s, 1).as_string();
  h.room_id = json::field(v, s, 2).as_string();
  const Value& t = json::field(v, s, 3);
  h.topics.topic_control = json::field(t, kTopicsSpec, 0).as_string();
  h.topics.topic_msg = json::field(t, kTopicsSpec, 1).as_string();
  h.topics.topic_file = json::field(t, kTopicsSpec, 2).as_string();
  h.topics.topic_presence = json::field(t, kTopicsSpec, 3).as_string();
  const Value& r = json::field(v, s, 4);
  h.room_secrets.topic_material = json::field(r, kSecretsSpec, 0).as_string();
  h.room_secrets.membership_state_signing_seed = json::field(r, kSecretsSpec, 1).as_string();
  h.room_secrets.message_encryption_seed = json::field(r, kSecretsSpec, 2).as_string();
  h.constitution_hash = json::field(v, s, 5).as_string();
  h.sas_fingerprint = json::field(v, s, 6).as_string();
  h.is_admin = json::field(v, s, 7).as_bool();
  h.delivery_mode = json::field(v, s, 8).as_string();
  h.no_catchup = json::field(v, s, 9).as_bool();
  return h;
}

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

TransportTopics topics_to_transport(const derive::RoomTopics& t) {
  return {base::hex::encode(t.topic_control), base::hex::encode(t.topic_msg),
          base::hex::encode(t.topic_file), base::hex::encode(t.topic_presence)};
}

TransportRoomSecrets secrets_to_transport(const derive::RoomSecrets& s) {
  return {base::hex::encode(s.topic_material), base::hex::encode(s.membership_state_signing_seed),
          base::hex::encode(s.message_encryption_seed)};
}

TransportHandoff export_transport(const ZodirRoomState& state) {
  return fill(state.room_id, state.topics, state.room_secrets, state.constitution_hash,
              state.sas_fingerprint, state.delivery_mode, true);
}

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

std::string export_transport_to_json(const TransportHandoff& handoff) {
  return json::write(handoff_to_value(handoff), json::Layout::Indented);
}

base::Result<TransportHandoff, std::string> handoff_from_json_text(std::string_view text,
                                                                   json::Utf8 utf8) {
  auto value = json::parse_struct(text, kHandoffSpec, utf8);
  if (!value) {
    return base::unexpected(std::move(value).error());
  }
  return read_handoff(*value);
}

base::Result<TransportHandoff, std::string> handoff_from_value(const Value& value) {
  json::ReadMode mode;
  mode.reject_duplicates = true;
  auto checked = json::check_struct(value, kHandoffSpec, mode);
  if (!checked) {
    return base::unexpected(std::move(checked).error());
  }
  return read_handoff(value);
}

}  // namespace lifecycle
