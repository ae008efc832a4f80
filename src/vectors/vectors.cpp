#include "vectors/vectors.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "platform/fs.hpp"

namespace vectors {

namespace json = base::json;
using json::FieldSpec;
using json::Kind;
using json::StructSpec;

namespace {

constexpr FieldSpec kTopicFields[] = {
    {"topic_control_hex", Kind::String},
    {"topic_msg_hex", Kind::String},
    {"topic_file_hex", Kind::String},
    {"topic_presence_hex", Kind::String},
};
constexpr StructSpec kTopicSpec{"TopicDerivations", kTopicFields, false, false};

constexpr FieldSpec kSecretFields[] = {
    {"topic_material_hex", Kind::String},
    {"membership_state_signing_seed_hex", Kind::String},
    {"message_encryption_seed_hex", Kind::String},
};
constexpr StructSpec kSecretSpec{"RoomSecretDerivations", kSecretFields, false, false};

constexpr FieldSpec kZodirFields[] = {
    {"admission_secret_hex", Kind::String},
    {"sas_fingerprint", Kind::String},
    {"admin_seed_derivable_hex", Kind::String},
};
constexpr StructSpec kZodirSpec{"ZodirDerivations", kZodirFields, false, false};

constexpr FieldSpec kExpectedFields[] = {
    {"room_id", Kind::String},
    {"topics", Kind::Struct, &kTopicSpec},
    {"room_secrets", Kind::Struct, &kSecretSpec},
    {"zodir_derivations", Kind::Struct, &kZodirSpec},
};
constexpr StructSpec kExpectedSpec{"ExpectedDerivations", kExpectedFields, false, false};

constexpr FieldSpec kVectorFields[] = {
    {"name", Kind::String},
    {"k_room_hex", Kind::String},
    {"expected", Kind::Struct, &kExpectedSpec},
};
constexpr StructSpec kVectorSpec{"DerivationVector", kVectorFields, false, false};

constexpr FieldSpec kInvariantFields[] = {
    {"name", Kind::String},
    {"description", Kind::String},
    {"action", Kind::String},
    {"field", Kind::String},
};
constexpr StructSpec kInvariantSpec{"ValidationInvariant", kInvariantFields, false, false};

constexpr FieldSpec kFixtureFields[] = {
    {"format_version", Kind::String},
    {"schema", Kind::String},
    {"generated_by", Kind::String},
    {"contract_ref", Kind::String},
    {"notes", Kind::StringMap},
    {"derivation_vectors", Kind::StructArray, &kVectorSpec},
    {"validation_invariants", Kind::StructArray, &kInvariantSpec},
};
// The fixture is one JSON object: the array-of-values form of a record is not accepted.
constexpr StructSpec kFixtureSpec{"VectorFixture", kFixtureFields, false, false};

std::string text(const json::Value& record, const StructSpec& spec, std::string_view name) {
  return json::field(record, spec, name).as_string();
}

DerivationVector vector_from(const json::Value& v) {
  const json::Value& e = json::field(v, kVectorSpec, "expected");
  const json::Value& t = json::field(e, kExpectedSpec, "topics");
  const json::Value& s = json::field(e, kExpectedSpec, "room_secrets");
  const json::Value& z = json::field(e, kExpectedSpec, "zodir_derivations");
  return DerivationVector{
      .name = text(v, kVectorSpec, "name"),
      .k_room_hex = text(v, kVectorSpec, "k_room_hex"),
      .expected =
          ExpectedDerivations{
              .room_id = text(e, kExpectedSpec, "room_id"),
              .topics =
                  TopicDerivations{
                      .topic_control_hex = text(t, kTopicSpec, "topic_control_hex"),
                      .topic_msg_hex = text(t, kTopicSpec, "topic_msg_hex"),
                      .topic_file_hex = text(t, kTopicSpec, "topic_file_hex"),
                      .topic_presence_hex = text(t, kTopicSpec, "topic_presence_hex"),
                  },
              .room_secrets =
                  RoomSecretDerivations{
                      .topic_material_hex = text(s, kSecretSpec, "topic_material_hex"),
                      .membership_state_signing_seed_hex =
                          text(s, kSecretSpec, "membership_state_signing_seed_hex"),
                      .message_encryption_seed_hex =
                          text(s, kSecretSpec, "message_encryption_seed_hex"),
                  },
              .zodir_derivations =
                  ZodirDerivations{
                      .admission_secret_hex = text(z, kZodirSpec, "admission_secret_hex"),
                      .sas_fingerprint = text(z, kZodirSpec, "sas_fingerprint"),
                      .admin_seed_derivable_hex = text(z, kZodirSpec, "admin_seed_derivable_hex"),
                  },
          },
  };
}

}  // namespace

base::Result<VectorFixture, std::string> load_fixture() {
  return load_fixture_from(VECTORS_FIXTURE_PATH);
}

base::Result<VectorFixture, std::string> load_fixture_from(const std::string& path) {
  const auto content = platform::read_text_file(path);
  if (!content) {
    return base::unexpected("Failed to read fixture at '" + path + "': " + content.error() +
                            ". Run from repo root or ensure fixture exists at "
                            "quiet-chambers/tests/fixtures/.");
  }
  const auto parsed = json::parse_struct(*content, kFixtureSpec);
  if (!parsed) {
    return base::unexpected("Failed to parse fixture JSON: " + parsed.error());
  }
  const json::Value& v = *parsed;
  VectorFixture fixture;
  fixture.format_version = text(v, kFixtureSpec, "format_version");
  fixture.schema = text(v, kFixtureSpec, "schema");
  fixture.generated_by = text(v, kFixtureSpec, "generated_by");
  fixture.contract_ref = text(v, kFixtureSpec, "contract_ref");
  // A key repeated inside the notes keeps its last value, as for any JSON object.
  for (const auto& m : json::field(v, kFixtureSpec, "notes").members()) {
    fixture.notes[m.key] = m.value.as_string();
  }
  for (const auto& e : json::field(v, kFixtureSpec, "derivation_vectors").as_array()) {
    fixture.derivation_vectors.push_back(vector_from(e));
  }
  for (const auto& e : json::field(v, kFixtureSpec, "validation_invariants").as_array()) {
    fixture.validation_invariants.push_back(ValidationInvariant{
        .name = text(e, kInvariantSpec, "name"),
        .description = text(e, kInvariantSpec, "description"),
        .action = text(e, kInvariantSpec, "action"),
        .field = text(e, kInvariantSpec, "field"),
    });
  }
  return fixture;
}

base::Result<base::Bytes32, std::string> decode_hex32(std::string_view hex,
                                                      std::string_view label) {
  const auto bytes = base::hex::decode(hex);
  if (!bytes) {
    return base::unexpected(std::string(label) + ": invalid hex: " + bytes.error());
  }
  if (bytes->size() != 32) {
    return base::unexpected(std::string(label) + ": expected 32 bytes, got different length");
  }
  base::Bytes32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool is_hex_lowercase(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace vectors
