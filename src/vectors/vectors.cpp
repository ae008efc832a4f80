/*
 * Loads the JSON fixture of derivation test vectors into a VectorFixture. The constexpr shape
 * tables describe the nested records from the innermost up, parse_struct checks the whole tree
 * against them once, and the field lookups then copy the texts into plain structs. Every level
 * ignores unknown keys, unlike the store's records, so a fixture may carry fields this loader does
 * not read. Two helpers turn a fixture's hex texts into 32 bytes and test them for lowercase hex.
 */
#include "vectors/vectors.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "platform/fs.hpp"

namespace vectors {

namespace json = base::json;
using json::FieldShape;
using json::Kind;
using json::RecordShape;

namespace {

// The four topic values of one vector, each read as a string. Their hex form is not checked here.
constexpr FieldShape kTopicFields[] = {
    {"topic_control_hex", Kind::String},
    {"topic_msg_hex", Kind::String},
    {"topic_file_hex", Kind::String},
    {"topic_presence_hex", Kind::String},
};
constexpr RecordShape kTopicShape{"TopicDerivations", kTopicFields, json::UnknownKeys::Ignore,
                                  json::ArrayForm::Reject};

constexpr FieldShape kSecretFields[] = {
    {"topic_material_hex", Kind::String},
    {"membership_state_signing_seed_hex", Kind::String},
    {"message_encryption_seed_hex", Kind::String},
};
constexpr RecordShape kSecretShape{"RoomSecretDerivations", kSecretFields,
                                   json::UnknownKeys::Ignore, json::ArrayForm::Reject};

constexpr FieldShape kZodirFields[] = {
    {"admission_secret_hex", Kind::String},
    {"sas_fingerprint", Kind::String},
    {"admin_seed_derivable_hex", Kind::String},
};
constexpr RecordShape kZodirShape{"ZodirDerivations", kZodirFields, json::UnknownKeys::Ignore,
                                  json::ArrayForm::Reject};

// Nested records point at their child shapes through the third member. Each shape is therefore
// declared before the table that references it.
constexpr FieldShape kExpectedFields[] = {
    {"room_id", Kind::String},
    {"topics", Kind::Struct, &kTopicShape},
    {"room_secrets", Kind::Struct, &kSecretShape},
    {"zodir_derivations", Kind::Struct, &kZodirShape},
};
constexpr RecordShape kExpectedShape{"ExpectedDerivations", kExpectedFields,
                                     json::UnknownKeys::Ignore, json::ArrayForm::Reject};

constexpr FieldShape kVectorFields[] = {
    {"name", Kind::String},
    {"k_room_hex", Kind::String},
    {"expected", Kind::Struct, &kExpectedShape},
};
constexpr RecordShape kVectorShape{"DerivationVector", kVectorFields, json::UnknownKeys::Ignore,
                                   json::ArrayForm::Reject};

constexpr FieldShape kInvariantFields[] = {
    {"name", Kind::String},
    {"description", Kind::String},
    {"action", Kind::String},
    {"field", Kind::String},
};
constexpr RecordShape kInvariantShape{"ValidationInvariant", kInvariantFields,
                                      json::UnknownKeys::Ignore, json::ArrayForm::Reject};

// Each value in notes must be a string, and each array element is checked against its element
// shape. A wrong element fails the whole parse.
constexpr FieldShape kFixtureFields[] = {
    {"format_version", Kind::String},
    {"schema", Kind::String},
    {"generated_by", Kind::String},
    {"contract_ref", Kind::String},
    {"notes", Kind::StringMap},
    {"derivation_vectors", Kind::StructArray, &kVectorShape},
    {"validation_invariants", Kind::StructArray, &kInvariantShape},
};
// The fixture is one JSON object: the array-of-values form of a record is not accepted.
constexpr RecordShape kFixtureShape{"VectorFixture", kFixtureFields, json::UnknownKeys::Ignore,
                                    json::ArrayForm::Reject};

// Assumes `v` has already passed the kVectorShape check inside parse_struct, which is true for its
// only caller. It looks up the three nested objects once and then reads their fields into the
// aggregate.
DerivationVector vector_from(const json::Value& v) {
  const json::Value& e = json::field(v, kVectorShape, "expected");
  const json::Value& t = json::field(e, kExpectedShape, "topics");
  const json::Value& s = json::field(e, kExpectedShape, "room_secrets");
  const json::Value& z = json::field(e, kExpectedShape, "zodir_derivations");
  return DerivationVector{
      .name = json::field_text(v, kVectorShape, "name"),
      .k_room_hex = json::field_text(v, kVectorShape, "k_room_hex"),
      .expected =
          ExpectedDerivations{
              .room_id = json::field_text(e, kExpectedShape, "room_id"),
              .topics =
                  TopicDerivations{
                      .topic_control_hex = json::field_text(t, kTopicShape, "topic_control_hex"),
                      .topic_msg_hex = json::field_text(t, kTopicShape, "topic_msg_hex"),
                      .topic_file_hex = json::field_text(t, kTopicShape, "topic_file_hex"),
                      .topic_presence_hex = json::field_text(t, kTopicShape, "topic_presence_hex"),
                  },
              .room_secrets =
                  RoomSecretDerivations{
                      .topic_material_hex = json::field_text(s, kSecretShape, "topic_material_hex"),
                      .membership_state_signing_seed_hex =
                          json::field_text(s, kSecretShape, "membership_state_signing_seed_hex"),
                      .message_encryption_seed_hex =
                          json::field_text(s, kSecretShape, "message_encryption_seed_hex"),
                  },
              .zodir_derivations =
                  ZodirDerivations{
                      .admission_secret_hex =
                          json::field_text(z, kZodirShape, "admission_secret_hex"),
                      .sas_fingerprint = json::field_text(z, kZodirShape, "sas_fingerprint"),
                      .admin_seed_derivable_hex =
                          json::field_text(z, kZodirShape, "admin_seed_derivable_hex"),
                  },
          },
  };
}

}  // namespace

// Reads the path given by the VECTORS_FIXTURE_PATH macro, which is set outside this file.
base::Result<VectorFixture, std::string> load_fixture() {
  return load_fixture_from(VECTORS_FIXTURE_PATH);
}

base::Result<VectorFixture, std::string> load_fixture_from(const std::string& path) {
  // A read failure quotes the path and the reader's error, and adds a hint about where the fixture
  // is expected.
  const auto content = platform::read_text_file(path);
  if (!content) {
    return base::unexpected("Failed to read fixture at '" + path + "': " + content.error() +
                            ". Run from repo root or ensure fixture exists at "
                            "quiet-chambers/tests/fixtures/.");
  }
  // A single call validates the whole nested tree, so the lookups below work only on values of the
  // declared kinds.
  const auto parsed = json::parse_struct(*content, kFixtureShape);
  if (!parsed) {
    return base::unexpected("Failed to parse fixture JSON: " + parsed.error());
  }
  const json::Value& v = *parsed;
  VectorFixture fixture;
  fixture.format_version = json::field_text(v, kFixtureShape, "format_version");
  fixture.schema = json::field_text(v, kFixtureShape, "schema");
  fixture.generated_by = json::field_text(v, kFixtureShape, "generated_by");
  fixture.contract_ref = json::field_text(v, kFixtureShape, "contract_ref");
  // A key repeated inside the notes keeps its last value, as for any JSON object.
  for (const auto& m : json::field(v, kFixtureShape, "notes").members()) {
    fixture.notes[m.key] = m.value.as_string();
  }
  // Vectors are kept in file order, one DerivationVector per array element.
  for (const auto& e : json::field(v, kFixtureShape, "derivation_vectors").as_array()) {
    fixture.derivation_vectors.push_back(vector_from(e));
  }
  for (const auto& e : json::field(v, kFixtureShape, "validation_invariants").as_array()) {
    fixture.validation_invariants.push_back(ValidationInvariant{
        .name = json::field_text(e, kInvariantShape, "name"),
        .description = json::field_text(e, kInvariantShape, "description"),
        .action = json::field_text(e, kInvariantShape, "action"),
        .field = json::field_text(e, kInvariantShape, "field"),
    });
  }
  return fixture;
}

// Like the store's decode_hex32, but the label comes second and prefixes the message. For example,
// 62 hex characters decode to 31 bytes and give "label: expected 32 bytes, got different length".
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

// Returns false for an empty text and accepts any length. For example, "abc" gives true and "ABC"
// gives false.
bool is_hex_lowercase(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace vectors
