/*
 * Tests the loader for the derivation-vector fixture and its hex helpers. Small JSON fixtures are
 * built in memory by fixture(), written to a TempFile and passed to load_fixture_from, which
 * returns either the parsed fixture or an error string. The tests match those strings exactly,
 * down to line and column. The last test reads the shared fixture through load_fixture and
 * recomputes every expected value from the room key with the derive functions.
 */
#include "vectors/vectors.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "derive/derive.hpp"
#include "support/files.hpp"

namespace {

// A fixture file in a directory of its own, gone at the end of the test.
class TempFile {
 public:
  // An empty directory path counts as a failure here; because the check is EXPECT rather than
  // ASSERT, it does not stop the file from being written.
  explicit TempFile(const std::string& content) : m_path(m_dir.file("fixture.json")) {
    EXPECT_NE(m_dir.path(), "");
    test_support::write_file(m_path, content);
  }
  const std::string& path() const { return m_path; }

 private:
  test_support::TempDir m_dir{"vectors-test-"};  // before m_path, which is made from it
  std::string m_path;
};

// One vector whose values are not hex at all: loading reads text and checks no form.
constexpr const char* kVector =
    R"({"name":"v","k_room_hex":"k","expected":{"room_id":"r","topics":{"topic_control_hex":"c",)"
    R"("topic_msg_hex":"m","topic_file_hex":"f","topic_presence_hex":"p"},"room_secrets":{)"
    R"("topic_material_hex":"tm","membership_state_signing_seed_hex":"ms",)"
    R"("message_encryption_seed_hex":"me"},"zodir_derivations":{"admission_secret_hex":"a",)"
    R"("sas_fingerprint":"s","admin_seed_derivable_hex":"d","extra":[1]}}})";

// Builds a complete top-level object. extra and notes_member are pasted in verbatim just before
// derivation_vectors, so each must end with its own comma. Passing an empty notes_member leaves
// out the required notes field.
std::string fixture(const std::string& notes_member, const std::string& vectors,
                    const std::string& extra = "") {
  return R"({"format_version":"1","schema":"s","generated_by":"g","contract_ref":"c",)" + extra +
         notes_member + R"("derivation_vectors":[)" + vectors +
         R"(],"validation_invariants":[{"name":"n","description":"d","action":"a","field":"f"}]})";
}

const std::string kNotes = R"("notes":{"a":"1","b":"2"},)";

TEST(VectorFixture, LoadsEveryFieldAndIgnoresUnknownKeys) {
  // _comment is not a known field, so loading must succeed and simply skip it.
  const TempFile file(fixture(kNotes, kVector, R"("_comment":{"any":null},)"));
  const auto loaded = vectors::load_fixture_from(file.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->format_version, "1");
  EXPECT_EQ(loaded->contract_ref, "c");
  EXPECT_EQ(loaded->notes, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  ASSERT_EQ(loaded->derivation_vectors.size(), 1u);
  const auto& v = loaded->derivation_vectors[0];
  EXPECT_EQ(v.k_room_hex, "k");
  EXPECT_EQ(v.expected.room_id, "r");
  EXPECT_EQ(v.expected.topics.topic_presence_hex, "p");
  EXPECT_EQ(v.expected.room_secrets.membership_state_signing_seed_hex, "ms");
  EXPECT_EQ(v.expected.zodir_derivations.admin_seed_derivable_hex, "d");
  ASSERT_EQ(loaded->validation_invariants.size(), 1u);
  EXPECT_EQ(loaded->validation_invariants[0].field, "f");
}

// An empty vectors string yields derivation_vectors:[], which must load as an empty list rather
// than fail.
TEST(VectorFixture, EmptyVectorListLoads) {
  const TempFile file(fixture(kNotes, ""));
  const auto loaded = vectors::load_fixture_from(file.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->derivation_vectors.empty());
}

// Columns are where the parser stops. For the repeated key, the text {"schema":"a","schema" is 22
// characters long, so the column points just past the second key. A missing field is only noticed
// at the closing brace, so its column equals the length of the whole text.
TEST(VectorFixture, ParseFailures) {
  const std::string without_notes = fixture("", kVector);
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"missing notes", without_notes,
       "missing field `notes` at line 1 column " + std::to_string(without_notes.size())},
      {"repeated key", R"({"schema":"a","schema":"b"})",
       "duplicate field `schema` at line 1 column 22"},
      {"note not text", fixture(R"("notes":{"a":1},)", ""),
       "invalid type: integer `1`, expected a string at line 1 column 87"},
      {"array form", "[]",
       "invalid type: sequence, expected struct VectorFixture at line 1 column 0"},
      {"not JSON", "{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFile file(c.text);
    const auto loaded = vectors::load_fixture_from(file.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Failed to parse fixture JSON: " + c.error);
  }
}

// The message carries the path, the OS error text and a hint about where the fixture is expected.
TEST(VectorFixture, UnreadablePath) {
  const std::string path = "/nonexistent-dir/zodir_core_vectors_v1.json";
  const auto loaded = vectors::load_fixture_from(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "Failed to read fixture at '/nonexistent-dir/zodir_core_vectors_v1.json': No such file "
            "or directory (os error 2). Run from repo root or ensure fixture exists at "
            "quiet-chambers/tests/fixtures/.");
}

// Checks run in this order: even length, then each digit, then decoded length. 63 characters with
// a bad first digit still report the odd length, while 64 report the digit. 62 or 66 valid digits
// decode to 31 or 33 bytes and fail the 32-byte check. The label, here k, prefixes every message.
TEST(VectorFixture, DecodeHex32ReportsFirstFaultInOrder) {
  const struct {
    const char* name;
    std::string hex;
    std::string error;
  } cases[] = {
      {"odd", std::string(63, 'a'), "k: invalid hex: Odd number of digits"},
      {"odd wins over bad digit", std::string("g").append(62, 'a'),
       "k: invalid hex: Odd number of digits"},
      {"bad digit", std::string("g").append(63, 'a'),
       "k: invalid hex: Invalid character 'g' at position 0"},
      {"bad digit later", std::string(10, 'a') + "  " + std::string(52, 'a'),
       "k: invalid hex: Invalid character ' ' at position 10"},
      {"too short", std::string(62, 'a'), "k: expected 32 bytes, got different length"},
      {"too long", std::string(66, 'a'), "k: expected 32 bytes, got different length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = vectors::decode_hex32(c.hex, "k");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Upper case decodes: 00, FF and then thirty AA pairs give byte 1 = 0xff and byte 31 = 0xaa. The
  // same text still fails is_hex_lowercase, so the two checks are independent.
  const std::string upper = std::string("00FF").append(60, 'A');
  const auto decoded = vectors::decode_hex32(upper, "k");
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[1], 0xff);
  EXPECT_EQ((*decoded)[31], 0xaa);
  EXPECT_FALSE(vectors::is_hex_lowercase(upper));
}

// The empty string does not count as lowercase hex; any space, non-hex letter or upper-case digit
// fails the whole string.
TEST(VectorFixture, IsHexLowercase) {
  const struct {
    std::string text;
    bool lower;
  } cases[] = {
      {"", false},
      {"0", true},
      {"0123456789abcdef", true},
      {"ab cd", false},
      {"abcG", false},
      {"ABCD", false},
      {"g", false},
      {std::string(64, 'f'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vectors::is_hex_lowercase(c.text), c.lower);
  }
}

// The shared fixture, read by the loader at its built-in path, against the key schedule.
TEST(VectorFixture, EveryVectorMatchesTheKeySchedule) {
  const auto loaded = vectors::load_fixture();
  ASSERT_TRUE(loaded) << loaded.error();
  // Requiring at least one vector keeps the loop below from passing on an empty list.
  ASSERT_FALSE(loaded->derivation_vectors.empty());
  // Results are compared as strings, so the hex in the fixture must match the case that
  // base::hex::encode produces.
  const auto hex = [](const base::Bytes32& b) { return base::hex::encode(b); };
  for (const auto& v : loaded->derivation_vectors) {
    SCOPED_TRACE(v.name);
    // The vector's name serves as the error label, so a bad key reports which vector it came from.
    const auto k_room = vectors::decode_hex32(v.k_room_hex, v.name);
    ASSERT_TRUE(k_room) << k_room.error();
    const auto& e = v.expected;
    const auto topics = derive::derive_topics(*k_room);
    const auto secrets = derive::derive_room_secrets(*k_room);
    EXPECT_EQ(derive::derive_room_id(*k_room), e.room_id);
    EXPECT_EQ(hex(topics.topic_control), e.topics.topic_control_hex);
    EXPECT_EQ(hex(topics.topic_msg), e.topics.topic_msg_hex);
    EXPECT_EQ(hex(topics.topic_file), e.topics.topic_file_hex);
    EXPECT_EQ(hex(topics.topic_presence), e.topics.topic_presence_hex);
    EXPECT_EQ(hex(secrets.topic_material), e.room_secrets.topic_material_hex);
    EXPECT_EQ(hex(secrets.membership_state_signing_seed),
              e.room_secrets.membership_state_signing_seed_hex);
    EXPECT_EQ(hex(secrets.message_encryption_seed), e.room_secrets.message_encryption_seed_hex);
    EXPECT_EQ(hex(derive::derive_admission_secret(*k_room)),
              e.zodir_derivations.admission_secret_hex);
    EXPECT_EQ(derive::derive_sas_fingerprint(*k_room), e.zodir_derivations.sas_fingerprint);
    EXPECT_EQ(hex(derive::derive_admin_seed_validation_only(*k_room)),
              e.zodir_derivations.admin_seed_derivable_hex);
    // The fixture's own key must also be lowercase hex, which decode_hex32 alone does not require.
    EXPECT_TRUE(vectors::is_hex_lowercase(v.k_room_hex));
  }
}

}  // namespace
