/*
 * Tests the offline handoff carriers: a QR text made of a prefix plus base64url of compact JSON,
 * and an indented JSON file envelope around the same payload. Handoffs come either from
 * `exported_handoffs`, which builds a real room through generate, import, invite export and
 * transport export, or from `sample`, a hand-made handoff. Each test encodes through one carrier,
 * decodes, and compares the result or the exact error text. Decoding first parses strictly,
 * rejecting unknown, missing, repeated or mistyped keys, and only then runs value checks in a
 * fixed order. Error texts are compared whole, so any change to their wording or column numbers
 * breaks these tests.
 */
#include "lifecycle/offline_transport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "lifecycle/export_invite.hpp"
#include "lifecycle/generate.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "model/error.hpp"

namespace {

namespace json = base::json;
using lifecycle::TransportHandoff;

/// Fills the n-th draw with the byte 0x10 * n + 1, so every run builds the same room.
class CountingRandom : public platform::RandomSource {
 public:
  // Counts draws, so each call to fill uses a byte one step higher than the last. The first draw
  // fills with 0x11 and the second with 0x21.
  void fill(std::span<std::uint8_t> out) override {
    ++m_calls;
    for (auto& b : out) {
      // The product is an int and the cast keeps its low byte. The 16th draw gives 257, which
      // wraps to 0x01, so the byte values repeat after 15 draws.
      b = static_cast<std::uint8_t>(0x10 * m_calls + 1);
    }
  }

 private:
  // Starts at zero so the first draw is numbered 1.
  int m_calls = 0;
};

// Both handoffs of one generated room. A failed step in `exported_handoffs` leaves both
// default-constructed.
struct Exported {
  TransportHandoff admin;
  TransportHandoff joiner;
};

/// The creator's handoff from an imported package and the joiner's from the invite exported
/// from it.
Exported exported_handoffs() {
  // A fresh source on each call makes every call draw the same bytes in the same order, so both
  // handoffs repeat exactly from run to run. The QR sizes in the round-trip test rely on this.
  CountingRandom random;
  const auto creator = lifecycle::import_full(lifecycle::generate_package("2026-01-02", random));
  if (!creator) {
    ADD_FAILURE() << model::to_string(creator.error());
    // Records the failure but does not abort the caller. The calling test then runs on empty
    // handoffs and its size checks fail too.
    return {};
  }
  // The joiner is built only from the invite that the creator exports, so both handoffs describe
  // one room.
  const auto joiner = lifecycle::import_invite(lifecycle::export_invite(*creator));
  if (!joiner) {
    ADD_FAILURE() << model::to_string(joiner.error());
    return {};
  }
  // The two handoffs differ only in the role flag; the round-trip test checks this.
  return {lifecycle::export_transport(*creator), lifecycle::export_transport_joiner(*joiner)};
}

// Sixty-four copies of one character, the length every hex field is checked against. With a digit
// or a to f it passes that check.
std::string hex64(char c) {
  return std::string(64, c);
}

/// A well-formed handoff whose texts are easy to spell out.
TransportHandoff sample() {
  // Every field holds a value the checks accept. Its compact JSON is 900 bytes, as the size-limit
  // test asserts.
  TransportHandoff h;
  h.handoff_version = 1;
  h.room_mode = "zodir_offline_ceremony";
  h.room_id = "room_0123456789ab";
  h.topics = {hex64('1'), hex64('2'), hex64('3'), hex64('4')};
  h.room_secrets = {hex64('5'), hex64('6'), hex64('7')};
  h.constitution_hash = hex64('c');
  h.sas_fingerprint = "012345";
  h.is_admin = true;
  h.delivery_mode = "STATELESS_RELAY";
  h.no_catchup = true;
  return h;
}

// Builds QR text from any JSON, even JSON that `encode_handoff_qr` would never write, so the
// parser can be fed broken payloads.
std::string qr_of_json(std::string_view json_text) {
  return std::string(lifecycle::kHandoffQrPrefix) +
         base::b64::encode(base::as_bytes(json_text), base::b64::Alphabet::UrlSafe);
}

// The compact JSON that the QR carrier encodes, used to measure sizes and to make edited copies.
std::string compact(const TransportHandoff& h) {
  return json::write(lifecycle::handoff_to_value(h), json::Layout::Compact);
}

/// The error text of a failed result, or a marker when it did not fail.
template <class T>
std::string error_text(const model::Result<T>& r) {
  // A successful result maps to a fixed marker, so a check that expects an error prints that
  // marker rather than failing to read the error.
  return r ? std::string("<no error>") : model::to_string(r.error());
}

// Both real handoffs must come back unchanged through both carriers, and their QR texts have fixed
// lengths.
TEST(OfflineTransport, ExportedHandoffsRoundTripThroughBothCarriers) {
  const auto [admin, joiner] = exported_handoffs();
  const struct {
    const char* name;
    const TransportHandoff& handoff;
    // Expected QR length: the 18-byte prefix plus four symbols for each started group of three
    // JSON bytes. The joiner's "false" is one byte longer than "true", so it needs one more group:
    // 1222 against 1218.
    std::size_t qr_size;
  } cases[] = {{"admin", admin, 1218}, {"joiner", joiner, 1222}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto qr = lifecycle::encode_handoff_qr(c.handoff);
    ASSERT_TRUE(qr) << error_text(qr);
    // This length only holds because CountingRandom makes the generated room the same on every
    // run.
    EXPECT_EQ(qr->size(), c.qr_size);
    const auto from_qr = lifecycle::decode_handoff_qr(*qr);
    ASSERT_TRUE(from_qr) << error_text(from_qr);
    EXPECT_EQ(*from_qr, c.handoff);

    // The file carrier is tested on the same handoffs, and its output text is decoded directly.
    const auto from_file =
        lifecycle::decode_handoff_file(lifecycle::encode_handoff_file(c.handoff));
    ASSERT_TRUE(from_file) << error_text(from_file);
    EXPECT_EQ(*from_file, c.handoff);
  }
  // Setting the flag on a copy shows that the flag is the only field that differs between the two
  // roles.
  auto joiner_as_admin = joiner;
  joiner_as_admin.is_admin = true;
  EXPECT_EQ(joiner_as_admin, admin);
}

TEST(OfflineTransport, QrTextIsThePrefixAndBase64urlOfTheCompactJsonInDeclarationOrder) {
  // The expected JSON lists keys in declaration order, with topics and room_secrets as nested
  // objects, and has no whitespace. Any reordering changes the QR text.
  const std::string expected_json =
      R"({"handoff_version":1,"room_mode":"zodir_offline_ceremony","room_id":"room_0123456789ab",)"
      R"("topics":{"topic_control":")" +
      hex64('1') + R"(","topic_msg":")" + hex64('2') + R"(","topic_file":")" + hex64('3') +
      R"(","topic_presence":")" + hex64('4') + R"("},"room_secrets":{"topic_material":")" +
      hex64('5') + R"(","membership_state_signing_seed":")" + hex64('6') +
      R"(","message_encryption_seed":")" + hex64('7') + R"("},"constitution_hash":")" + hex64('c') +
      R"(","sas_fingerprint":"012345","is_admin":true,"delivery_mode":"STATELESS_RELAY",)"
      R"("no_catchup":true})";
  const auto qr = lifecycle::encode_handoff_qr(sample());
  ASSERT_TRUE(qr);
  // The prefix is spelled out here so that a change to kHandoffQrPrefix shows up as a failure.
  EXPECT_EQ(*qr, "ORVANE-HANDOFF:V1:" + base::b64::encode(base::as_bytes(expected_json),
                                                          base::b64::Alphabet::UrlSafe));
  // The 900 bytes of JSON make 300 groups of three, so 1200 base64 symbols with no padding, plus
  // the 18-byte prefix, give 1218.
  EXPECT_EQ(qr->size(), 1218u);
}

// The file text sorts keys at every level, indents by two spaces, and ends at the closing brace
// with no trailing newline. Payload keys are sorted as well, unlike the declaration order used in
// the QR JSON.
TEST(OfflineTransport, HandoffFileIsTheSortedIndentedEnvelope) {
  const std::string expected =
      "{\n"
      "  \"encoding\": \"json\",\n"
      "  \"format\": \"orvane-elite-handoff\",\n"
      "  \"payload\": {\n"
      "    \"constitution_hash\": \"" +
      hex64('c') +
      "\",\n"
      "    \"delivery_mode\": \"STATELESS_RELAY\",\n"
      "    \"handoff_version\": 1,\n"
      "    \"is_admin\": true,\n"
      "    \"no_catchup\": true,\n"
      "    \"room_id\": \"room_0123456789ab\",\n"
      "    \"room_mode\": \"zodir_offline_ceremony\",\n"
      "    \"room_secrets\": {\n"
      "      \"membership_state_signing_seed\": \"" +
      hex64('6') +
      "\",\n"
      "      \"message_encryption_seed\": \"" +
      hex64('7') +
      "\",\n"
      "      \"topic_material\": \"" +
      hex64('5') +
      "\"\n"
      "    },\n"
      "    \"sas_fingerprint\": \"012345\",\n"
      "    \"topics\": {\n"
      "      \"topic_control\": \"" +
      hex64('1') +
      "\",\n"
      "      \"topic_file\": \"" +
      hex64('3') +
      "\",\n"
      "      \"topic_msg\": \"" +
      hex64('2') +
      "\",\n"
      "      \"topic_presence\": \"" +
      hex64('4') +
      "\"\n"
      "    }\n"
      "  },\n"
      "  \"version\": 1\n"
      "}";
  // Exact string match, so any change to layout, key order or spacing fails this test.
  EXPECT_EQ(lifecycle::encode_handoff_file(sample()), expected);
}

TEST(OfflineTransport, QrSizeLimitIsEnforcedWhileEncodingWithoutCheckingValues) {
  // Padded base64 grows in steps of 4 characters and the prefix has 18, so no QR text has
  // 2951 to 2953 bytes: 2950 is the longest that fits and 2954 the shortest that does not.
  auto h = sample();
  // Sizes are measured, not assumed, so a change to sample fails here rather than shifting the
  // limits below.
  const std::size_t base_json = compact(h).size();
  ASSERT_EQ(base_json, 900u);
  // Stretching room_mode keeps the JSON valid and only changes its length: 2199 bytes is exactly
  // 733 groups, giving 2932 symbols plus 18, which is 2950.
  h.room_mode += std::string(2199 - base_json, 'x');  // compact JSON of 2199 bytes
  const auto fits = lifecycle::encode_handoff_qr(h);
  ASSERT_TRUE(fits) << error_text(fits);
  EXPECT_EQ(fits->size(), 2950u);
  // The oversized room_mode still encodes, which shows encoding checks only size. The value check
  // runs on decode and quotes the whole bad value.
  EXPECT_EQ(error_text(lifecycle::decode_handoff_qr(*fits)),
            "InvalidFormat: field 'room_mode': handoff room_mode must be "
            "'zodir_offline_ceremony', got '" +
                h.room_mode + "'");

  // 2200 bytes need 734 groups: 2936 symbols plus 18 gives 2954, over the 2953 limit. Encoding
  // refuses before any value is looked at.
  h.room_mode += "x";  // 2200 bytes of JSON: one more base64 group
  EXPECT_EQ(error_text(lifecycle::encode_handoff_qr(h)),
            "HandoffDecodeError: QR payload is 2954 bytes, which exceeds the maximum of 2953 bytes "
            "(QR version 40 byte-mode capacity); cannot encode as a single QR code");
}

// Every failure of the QR path is checked by its exact message, from the prefix check through
// base64url decoding and strict JSON parsing.
TEST(OfflineTransport, QrCarrierFailures) {
  const auto admin = sample();
  const std::string good_json = compact(admin);
  auto joiner = admin;
  joiner.is_admin = false;
  // The joiner's 901-byte JSON leaves one byte in its last group, so the text ends in two padding
  // characters. The padding-removed case needs this, and the assertion below guards it.
  const std::string padded = *lifecycle::encode_handoff_qr(joiner);  // 901 bytes of JSON: "=="
  ASSERT_EQ(padded.substr(padded.size() - 2), "==");
  // Replaces the first occurrence of one substring in the valid JSON and wraps the result as QR
  // text. A substring that is not found is reported as a failure.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = good_json;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return qr_of_json(t);
  };
  const std::string fields =
      "expected one of `handoff_version`, `room_mode`, `room_id`, `topics`, `room_secrets`, "
      "`constitution_hash`, `sas_fingerprint`, `is_admin`, `delivery_mode`, `no_catchup`";
  // The two runs of a build 48-byte quotes around multi-byte characters: a46 plus a 2-byte é ends
  // at byte 48, while a 3-byte em dash would cross it.
  const std::string a47(47, 'a');
  const std::string a46(46, 'a');
  // A bad prefix quotes at most 48 bytes of the input, adding "..." when cut, and never splits a
  // UTF-8 character. The lowercase case quotes 18 plus 30 bytes; the leading-blank case quotes 1
  // plus 47. Decode offsets count from after the prefix: padded holds 1204 base64 symbols, so the
  // line feed (code 10) sits at offset 1204. '/' (code 47) is outside the url-safe alphabet. In
  // "AB==" the second symbol leaves stray bits beyond the one decoded byte.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "",
       "HandoffDecodeError: QR payload does not begin with expected prefix "
       "'ORVANE-HANDOFF:V1:'; got ''"},
      {"shorter than the prefix", "ORVANE-HANDOFF:V1",
       "HandoffDecodeError: QR payload does not begin with expected prefix "
       "'ORVANE-HANDOFF:V1:'; got 'ORVANE-HANDOFF:V1'"},
      {"48 bytes quoted whole", std::string(48, 'z'),
       "HandoffDecodeError: QR payload does not begin with expected prefix "
       "'ORVANE-HANDOFF:V1:'; got '" +
           std::string(48, 'z') + "'"},
      {"49 bytes cut to 48", std::string(49, 'z'),
       "HandoffDecodeError: QR payload does not begin with expected prefix "
       "'ORVANE-HANDOFF:V1:'; got '" +
           std::string(48, 'z') + "...'"},
      // U+2014 occupies bytes 47 to 49: the quote stops before it.
      {"character across the 48th byte", a46 + "\u2014" + "bc",
       "HandoffDecodeError: QR payload does not begin with expected prefix "
       "'ORVANE-HANDOFF:V1:'; got '" +
           a46 + "...'"},
      // A character that ends exactly at the 48th byte is kept.
      {"character ending at the 48th byte", a46 + "\u00e9" + "bc",
       "HandoffDecodeError: QR payload does not begin with expected prefix "
       "'ORVANE-HANDOFF:V1:'; got '" +
           a46 + "\u00e9...'"},
      {"lowercase prefix", "orvane-handoff:v1:" + padded.substr(18),
       "HandoffDecodeError: QR payload does not begin with expected prefix "
       "'ORVANE-HANDOFF:V1:'; got 'orvane-handoff:v1:" +
           padded.substr(18, 30) + "...'"},
      {"leading blank", " " + padded,
       "HandoffDecodeError: QR payload does not begin with expected prefix "
       "'ORVANE-HANDOFF:V1:'; got ' " +
           padded.substr(0, 47) + "...'"},
      {"prefix alone", "ORVANE-HANDOFF:V1:",
       "HandoffDecodeError: QR JSON parse failed: EOF while parsing a value "
       "at line 1 column 0"},
      {"padding removed", padded.substr(0, padded.size() - 2),
       "HandoffDecodeError: QR base64url decode failed: Invalid padding"},
      {"trailing line feed", padded + "\n",
       "HandoffDecodeError: QR base64url decode failed: Invalid symbol 10, offset 1204."},
      {"standard alphabet", "ORVANE-HANDOFF:V1:Pz8/",
       "HandoffDecodeError: QR base64url decode failed: Invalid symbol 47, offset 3."},
      {"stray bits in the last symbol", "ORVANE-HANDOFF:V1:AB==",
       "HandoffDecodeError: QR base64url decode failed: Invalid last symbol 66, offset 1."},
      {"not an object", qr_of_json("[]"),
       "HandoffDecodeError: QR JSON parse failed: invalid type: sequence, expected struct "
       "TransportHandoff at line 1 column 0"},
      {"trailing characters", qr_of_json(good_json + "x"),
       "HandoffDecodeError: QR JSON parse failed: trailing characters at line 1 column 901"},
      {"invalid UTF-8", edit("\"room_mode\":\"", "\"room_mode\":\"\xC3("),
       "HandoffDecodeError: QR JSON parse failed: invalid unicode code point at line 1 column "
       "59"},
      {"unknown key at the top", edit("{", "{\"k_room_b64\":\"x\","),
       "HandoffDecodeError: QR JSON parse failed: unknown field `k_room_b64`, " + fields +
           " at line 1 column 13"},
      {"unknown key in topics", edit("\"topics\":{", "\"topics\":{\"extra\":1,"),
       "HandoffDecodeError: QR JSON parse failed: unknown field `extra`, expected one of "
       "`topic_control`, `topic_msg`, `topic_file`, `topic_presence` at line 1 column 105"},
      {"unknown key in room_secrets", edit("\"room_secrets\":{", "\"room_secrets\":{\"x\":1,"),
       "HandoffDecodeError: QR JSON parse failed: unknown field `x`, expected one of "
       "`topic_material`, `membership_state_signing_seed`, `message_encryption_seed` at line 1 "
       "column 444"},
      {"missing key at the top", edit(",\"no_catchup\":true", ""),
       "HandoffDecodeError: QR JSON parse failed: missing field `no_catchup` at line 1 column "
       "882"},
      {"missing key in topics", edit(",\"topic_presence\":\"" + hex64('4') + "\"", ""),
       "HandoffDecodeError: QR JSON parse failed: missing field `topic_presence` at line 1 "
       "column 340"},
      {"missing key in room_secrets", edit("\"topic_material\":\"" + hex64('5') + "\",", ""),
       "HandoffDecodeError: QR JSON parse failed: missing field `topic_material` at line 1 "
       "column 633"},
      {"repeated key at the top", edit("\"room_id\"", "\"room_mode\":\"x\",\"room_id\""),
       "HandoffDecodeError: QR JSON parse failed: duplicate field `room_mode` at line 1 column "
       "69"},
      {"repeated key in topics", edit("\"topic_msg\"", "\"topic_control\":\"\",\"topic_msg\""),
       "HandoffDecodeError: QR JSON parse failed: duplicate field `topic_control` at line 1 "
       "column 196"},
      {"repeated key in room_secrets",
       edit("\"message_encryption_seed\"", "\"topic_material\":\"\",\"message_encryption_seed\""),
       "HandoffDecodeError: QR JSON parse failed: duplicate field `topic_material` at line 1 "
       "column 640"},
      {"version as text", edit("\"handoff_version\":1", "\"handoff_version\":\"1\""),
       "HandoffDecodeError: QR JSON parse failed: invalid type: string \"1\", expected u32 at "
       "line 1 column 22"},
      {"version too large", edit("\"handoff_version\":1", "\"handoff_version\":4294967296"),
       "HandoffDecodeError: QR JSON parse failed: invalid value: integer `4294967296`, expected "
       "u32 at line 1 column 29"},
      {"negative version", edit("\"handoff_version\":1", "\"handoff_version\":-1"),
       "HandoffDecodeError: QR JSON parse failed: invalid value: integer `-1`, expected u32 at "
       "line 1 column 21"},
      {"flag as text", edit("\"is_admin\":true", "\"is_admin\":\"true\""),
       "HandoffDecodeError: QR JSON parse failed: invalid type: string \"true\", expected a "
       "boolean at line 1 column 849"},
      {"topics as an array", edit("\"topics\":{", "\"topics\":[],\"x\":{"),
       "HandoffDecodeError: QR JSON parse failed: invalid type: sequence, expected struct "
       "TransportTopics at line 1 column 97"},
      {"text as null", edit("\"room_id\":\"room_0123456789ab\"", "\"room_id\":null"),
       "HandoffDecodeError: QR JSON parse failed: invalid type: null, expected a string at line 1 "
       "column 72"},
  };
  // JSON columns point at the end of the offending token. For example,
  // `{"handoff_version":4294967296` ends at column 29, and appending "x" to the 900-byte JSON
  // fails at column 901.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(lifecycle::decode_handoff_qr(c.text)), c.error);
  }
}

/// One value fault per check, in the order of the checks.
std::vector<std::pair<std::function<void(TransportHandoff&)>, std::string>> value_faults() {
  // The message for hex fields. The reported length counts bytes, not characters.
  const std::string hex_reason =
      "must be exactly 64 lowercase hex chars (32 bytes encoded), got length ";
  // The faults are listed in the order the checks run: version, room_mode, room_id, delivery_mode,
  // no_catchup, sas_fingerprint, the four topics, the three room secrets, then constitution_hash.
  // Topic and constitution_hash errors quote up to 16 bytes of the value, cut before a split
  // character, as with the 15 a's before é. Room secret errors quote nothing. The sas fingerprint
  // uses non-ASCII bytes, so only ASCII digits pass.
  return {
      {[](TransportHandoff& h) { h.handoff_version = 2; },
       "UnknownVersion: package version 2 is not supported (only version 1 is valid)"},
      {[](TransportHandoff& h) { h.room_mode = "zodir_online"; },
       "InvalidFormat: field 'room_mode': handoff room_mode must be 'zodir_offline_ceremony', "
       "got 'zodir_online'"},
      {[](TransportHandoff& h) { h.room_id = "room_0123456789AB"; },
       "InvalidFormat: field 'room_id': handoff room_id 'room_0123456789AB' does not match "
       "expected format 'room_<12 lowercase hex>'"},
      {[](TransportHandoff& h) { h.delivery_mode = "stateless_relay"; },
       "InvalidFormat: field 'delivery_mode': handoff delivery_mode must be 'STATELESS_RELAY', "
       "got 'stateless_relay'"},
      {[](TransportHandoff& h) { h.no_catchup = false; },
       "InvalidFormat: field 'no_catchup': handoff no_catchup must be true for elite offline "
       "ceremony rooms"},
      {[](TransportHandoff& h) { h.sas_fingerprint = "\xd9\xa1\xd9\xa2\xd9\xa3"; },
       "InvalidFormat: field 'sas_fingerprint': handoff sas_fingerprint must be exactly 6 decimal "
       "digits, got '\xd9\xa1\xd9\xa2\xd9\xa3'"},
      {[](TransportHandoff& h) { h.topics.topic_control += "0"; },
       "InvalidFormat: field 'topics.topic_control': " + hex_reason + "65 (value prefix: '" +
           std::string(16, '1') + "')"},
      {[](TransportHandoff& h) { h.topics.topic_msg = "ABCDEF0123456789" + std::string(48, 'A'); },
       "InvalidFormat: field 'topics.topic_msg': " + hex_reason +
           "64 (value prefix: 'ABCDEF0123456789')"},
      {[](TransportHandoff& h) { h.topics.topic_file = "abc"; },
       "InvalidFormat: field 'topics.topic_file': " + hex_reason + "3 (value prefix: 'abc')"},
      {[](TransportHandoff& h) { h.topics.topic_presence = std::string(15, 'a') + "\u00e9"; },
       "InvalidFormat: field 'topics.topic_presence': " + hex_reason + "17 (value prefix: '" +
           std::string(15, 'a') + "')"},
      {[](TransportHandoff& h) { h.room_secrets.topic_material = ""; },
       "InvalidFormat: field 'room_secrets.topic_material': " + hex_reason + "0"},
      {[](TransportHandoff& h) { h.room_secrets.membership_state_signing_seed[0] = 'g'; },
       "InvalidFormat: field 'room_secrets.membership_state_signing_seed': " + hex_reason + "64"},
      {[](TransportHandoff& h) { h.room_secrets.message_encryption_seed.pop_back(); },
       "InvalidFormat: field 'room_secrets.message_encryption_seed': " + hex_reason + "63"},
      {[](TransportHandoff& h) { h.constitution_hash = " " + h.constitution_hash.substr(1); },
       "InvalidFormat: field 'constitution_hash': " + hex_reason + "64 (value prefix: ' " +
           std::string(15, 'c') + "')"},
  };
}

TEST(OfflineTransport, ValueChecksRunInOrderAfterEitherCarrier) {
  // Each fault changes a different field, so applying several of them never cancels an earlier
  // one.
  const auto faults = value_faults();
  // For each fault, this one and all faults after it are applied, so the first failing check
  // decides the error.
  for (std::size_t first = 0; first < faults.size(); ++first) {
    SCOPED_TRACE(faults[first].second);
    // Every later check fails too, so only the order decides which error is reported.
    auto h = sample();
    for (std::size_t i = first; i < faults.size(); ++i) {
      faults[i].first(h);
    }
    // The direct check, the QR path and the file path must all report the same first error, which
    // proves the carriers share one value check.
    EXPECT_EQ(error_text(lifecycle::validate_decoded_handoff(h)), faults[first].second);
    // Encoding succeeds even with every later fault applied, because encoders do not run value
    // checks.
    const auto qr = lifecycle::encode_handoff_qr(h);
    ASSERT_TRUE(qr);
    EXPECT_EQ(error_text(lifecycle::decode_handoff_qr(*qr)), faults[first].second);
    EXPECT_EQ(error_text(lifecycle::decode_handoff_file(lifecycle::encode_handoff_file(h))),
              faults[first].second);
  }
  // Both roles are valid.
  auto joiner = sample();
  // The flag is not validated, so a joiner passes as well as an admin.
  joiner.is_admin = false;
  EXPECT_TRUE(lifecycle::validate_decoded_handoff(joiner));
}

TEST(OfflineTransport, RoomSecretsAreNeverQuoted) {
  // Uppercase hex of the right length: a value that quoting would reveal.
  const std::string secret = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
  for (const char* field :
       {"room_secrets.topic_material", "room_secrets.membership_state_signing_seed",
        "room_secrets.message_encryption_seed"}) {
    SCOPED_TRACE(field);
    // Each of the three secret field names is called directly, so the check omits the value quote
    // based on the field name passed in.
    const auto r = lifecycle::check_hex_64(field, secret);
    ASSERT_FALSE(r);
    // The message ends at the length, with no value prefix, although the value would otherwise be
    // quoted.
    EXPECT_EQ(model::to_string(r.error()),
              "InvalidFormat: field '" + std::string(field) +
                  "': must be exactly 64 lowercase hex chars (32 bytes encoded), got length 64");
  }
  // The same field with lowercase hex passes, so the failures above come from the case of the
  // letters.
  EXPECT_TRUE(lifecycle::check_hex_64("room_secrets.topic_material", hex64('f')));
}

/// The envelope with members in the given order; `payload` as given.
std::string file_text(const json::Value& payload, std::string_view format = "orvane-elite-handoff",
                      std::uint64_t version = 1, std::string_view encoding = "json") {
  // Members are added in a fixed order that is not sorted, unlike `encode_handoff_file`, so
  // decoders are tested on key order. Wrong format, version or encoding values can be passed in.
  json::Value envelope = json::Value::object();
  envelope.add("format", json::Value::string(std::string(format)));
  envelope.add("version", json::Value::uint(version));
  envelope.add("encoding", json::Value::string(std::string(encoding)));
  envelope.add("payload", payload);
  // Indented layout, so errors in the failure cases are traced through the same layout as real
  // files.
  return json::write(envelope, json::Layout::Indented);
}

TEST(OfflineTransport, FileEnvelopeKeysAndPayloadKeysMayComeInAnyOrder) {
  const auto h = sample();
  // The envelope here is in insertion order while its payload keeps declaration order; decoding
  // must still give back the same handoff.
  const auto back = lifecycle::decode_handoff_file(file_text(lifecycle::handoff_to_value(h)));
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, h);
  // Re-sorting and writing compactly shows that whitespace and layout also do not matter to the
  // file decoder.
  const auto compact_sorted = lifecycle::decode_handoff_file(json::write(
      json::sorted(json::parse(lifecycle::encode_handoff_file(h)).value()), json::Layout::Compact));
  ASSERT_TRUE(compact_sorted) << error_text(compact_sorted);
  EXPECT_EQ(*compact_sorted, h);
}

TEST(OfflineTransport, FileCarrierFailures) {
  // Every payload-level case starts from a copy of this value, so each case holds exactly one
  // fault.
  const auto good = lifecycle::handoff_to_value(sample());
  // Copies the valid payload, applies one change, and wraps it in a correct envelope.
  auto with = [&](const std::function<void(json::Value&)>& change) {
    json::Value v = good;
    change(v);
    return file_text(v);
  };
  // Returns a reference into the object so cases can replace or extend a nested member in place.
  auto member = [](json::Value& object, std::string_view key) -> json::Value& {
    for (auto& m : object.members()) {
      if (m.key == key) {
        return m.value;
      }
    }
    // A missing key records a failure and returns the object itself, so the test keeps running,
    // but that case's text is then wrong.
    ADD_FAILURE() << key;
    return object;
  };
  // Removes every member with the key, so the payload lacks it entirely.
  auto drop = [](json::Value& object, std::string_view key) {
    std::erase_if(object.members(), [&](const json::Member& m) { return m.key == key; });
  };
  // Envelope keys are listed in the decoder's declaration order, not sorted.
  const std::string envelope_fields = "expected one of `format`, `version`, `encoding`, `payload`";
  const std::string payload_fields =
      "expected one of `handoff_version`, `room_mode`, `room_id`, `topics`, `room_secrets`, "
      "`constitution_hash`, `sas_fingerprint`, `is_admin`, `delivery_mode`, `no_catchup`";
  // Envelope JSON errors carry line and column, while payload errors do not. Format is checked
  // first, then version, then encoding: the cases that also carry a wrong version, encoding or
  // payload report only the earliest bad field. Version 0 and 2 are both rejected, so only 1
  // passes.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "",
       "HandoffDecodeError: file envelope JSON parse failed: EOF while parsing a value "
       "at line 1 column 0"},
      {"not an object", R"(["orvane-elite-handoff",1,"json",{}])",
       "HandoffDecodeError: file envelope JSON parse failed: invalid type: sequence, expected "
       "struct HandoffFileEnvelopeRaw at line 1 column 0"},
      {"unknown envelope key", R"({"format":"orvane-elite-handoff","checksum":""})",
       "HandoffDecodeError: file envelope JSON parse failed: unknown field `checksum`, " +
           envelope_fields + " at line 1 column 43"},
      {"missing envelope key", R"({"format":"orvane-elite-handoff","version":1,"encoding":"json"})",
       "HandoffDecodeError: file envelope JSON parse failed: missing field `payload` at line 1 "
       "column 63"},
      {"repeated envelope key",
       R"({"format":"a","format":"orvane-elite-handoff","version":1,"encoding":"json","payload":{}})",
       "HandoffDecodeError: file envelope JSON parse failed: duplicate field `format` at line 1 "
       "column 22"},
      {"version as text",
       R"({"format":"orvane-elite-handoff","version":"1","encoding":"json","payload":{}})",
       "HandoffDecodeError: file envelope JSON parse failed: invalid type: string \"1\", "
       "expected u32 at line 1 column 46"},
      {"invalid UTF-8", "{\"format\":\"\xff\",\"version\":1,\"encoding\":\"json\",\"payload\":{}}",
       "HandoffDecodeError: file envelope JSON parse failed: invalid unicode code point at line 1 "
       "column 13"},
      // The envelope is checked field by field: format, version, encoding, then the payload.
      {"another format before version and encoding",
       file_text(json::Value::uint(0), "orvane-elite-package", 2, "cbor"),
       "HandoffDecodeError: file envelope 'format' is 'orvane-elite-package' but expected "
       "'orvane-elite-handoff' \u2014 wrong artifact type"},
      {"format is case-sensitive", file_text(good, "ORVANE-ELITE-HANDOFF"),
       "HandoffDecodeError: file envelope 'format' is 'ORVANE-ELITE-HANDOFF' but expected "
       "'orvane-elite-handoff' \u2014 wrong artifact type"},
      {"version 2 before the encoding",
       file_text(json::Value::uint(0), "orvane-elite-handoff", 2, "cbor"),
       "UnknownVersion: package version 2 is not supported (only version 1 is valid)"},
      {"version 0", file_text(good, "orvane-elite-handoff", 0),
       "UnknownVersion: package version 0 is not supported (only version 1 is valid)"},
      {"another encoding before the payload",
       file_text(json::Value::uint(0), "orvane-elite-handoff", 1, "cbor"),
       "HandoffDecodeError: file envelope 'encoding' is 'cbor' but only 'json' is supported"},
      {"payload not an object", file_text(json::Value::array()),
       "HandoffDecodeError: file envelope payload parse failed: invalid type: sequence, expected "
       "struct TransportHandoff"},
      {"unknown payload key",
       with([](json::Value& v) { v.add("k_room_b64", json::Value::string("x")); }),
       "HandoffDecodeError: file envelope payload parse failed: unknown field `k_room_b64`, " +
           payload_fields},
      {"unknown key in topics",
       with([&](json::Value& v) { member(v, "topics").add("extra", json::Value::uint(1)); }),
       "HandoffDecodeError: file envelope payload parse failed: unknown field `extra`, expected "
       "one of `topic_control`, `topic_msg`, `topic_file`, `topic_presence`"},
      {"unknown key in room_secrets",
       with([&](json::Value& v) { member(v, "room_secrets").add("k", json::Value::uint(1)); }),
       "HandoffDecodeError: file envelope payload parse failed: unknown field `k`, expected one of "
       "`topic_material`, `membership_state_signing_seed`, `message_encryption_seed`"},
      {"missing payload key", with([&](json::Value& v) { drop(v, "no_catchup"); }),
       "HandoffDecodeError: file envelope payload parse failed: missing field `no_catchup`"},
      {"missing key in topics",
       with([&](json::Value& v) { drop(member(v, "topics"), "topic_msg"); }),
       "HandoffDecodeError: file envelope payload parse failed: missing field `topic_msg`"},
      {"missing key in room_secrets",
       with([&](json::Value& v) { drop(member(v, "room_secrets"), "message_encryption_seed"); }),
       "HandoffDecodeError: file envelope payload parse failed: missing field "
       "`message_encryption_seed`"},
      {"repeated payload key",
       with([](json::Value& v) { v.add("room_id", json::Value::string("room_0123456789ab")); }),
       "HandoffDecodeError: file envelope payload parse failed: duplicate field `room_id`"},
      {"repeated key in topics", with([&](json::Value& v) {
         // Adding a key that already exists makes a repeat within topics.
         member(v, "topics").add("topic_file", json::Value::string(hex64('3')));
       }),
       "HandoffDecodeError: file envelope payload parse failed: duplicate field `topic_file`"},
      {"repeated key in room_secrets", with([&](json::Value& v) {
         // The repeated key carries a valid value, so only the repetition can cause the error.
         member(v, "room_secrets").add("topic_material", json::Value::string(hex64('5')));
       }),
       "HandoffDecodeError: file envelope payload parse failed: duplicate field `topic_material`"},
      {"flag as text",
       with([&](json::Value& v) { member(v, "is_admin") = json::Value::string("true"); }),
       "HandoffDecodeError: file envelope payload parse failed: invalid type: string \"true\", "
       "expected a boolean"},
      {"version too large",
       with([&](json::Value& v) { member(v, "handoff_version") = json::Value::uint(1ull << 32); }),
       "HandoffDecodeError: file envelope payload parse failed: invalid value: integer "
       "`4294967296`, expected u32"},
      {"room secrets as an array",
       with([&](json::Value& v) { member(v, "room_secrets") = json::Value::array(); }),
       "HandoffDecodeError: file envelope payload parse failed: invalid type: sequence, expected "
       "struct TransportRoomSecrets"},
      {"payload read before its values are checked", with([&](json::Value& v) {
         // A value-check fault that would report UnknownVersion if values were checked while
         // reading.
         member(v, "handoff_version") = json::Value::uint(2);
         // A type fault in the same payload. The parse error wins, which shows the whole payload
         // is read before any value check runs.
         member(v, "sas_fingerprint") = json::Value::uint(123456);
       }),
       "HandoffDecodeError: file envelope payload parse failed: invalid type: integer `123456`, "
       "expected a string"},
  };
  // Each case is reported under its name, so a mismatch shows which case failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact text match on every file-path error, including the em dash in the wrong-format
    // message.
    EXPECT_EQ(error_text(lifecycle::decode_handoff_file(c.text)), c.error);
  }
}

}  // namespace
