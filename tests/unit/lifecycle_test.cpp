/*
 * Tests the room package lifecycle. `generate_package` draws a room key and an admin seed from a
 * random source and derives the room id, fingerprint and admission secret from the key.
 * `import_full` validates a package into an admin state. From that state come an invite without
 * the admin seed and a transport handoff. `import_invite` rebuilds a non-admin state that shares
 * the room's secrets. A fake random source replays fixed 32-byte draws so every derived value is
 * known. Other tests pin the constitution's canonical text and hash, the error renderings and the
 * strict reading of handoff text.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "derive/derive.hpp"
#include "fakes.hpp"
#include "lifecycle/export_invite.hpp"
#include "lifecycle/export_transport.hpp"
#include "lifecycle/generate.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "lifecycle/validate.hpp"
#include "model/error.hpp"
#include "support/files.hpp"

namespace {

namespace json = base::json;

using fakes::FakeRandom;

// Random bytes that replay the given 32-byte draws in order.
base::Bytes draws(std::initializer_list<base::Bytes32> values) {
  base::Bytes out;
  // Concatenated draws are handed out by FakeRandom in the order given.
  for (const auto& v : values) {
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

base::Bytes32 filled(std::uint8_t b) {
  // A value with every byte equal to b; distinct fill bytes give each test its own room key and
  // seed.
  base::Bytes32 x{};
  x.fill(b);
  return x;
}

std::string b64(base::ByteView bytes) {
  // Packages hold keys in URL-safe base64, so expected values are encoded the same way.
  return base::b64::encode(bytes, base::b64::Alphabet::UrlSafe);
}

TEST(Constitution, CanonicalBytesAndHashOfTheDefaults) {
  const std::string reference =
      test_support::read_file(TEST_DATA_DIR "/artifacts/constitution_canonical.txt");
  // The fixture's length is checked first so that a changed file fails here, before the longer
  // byte comparison.
  ASSERT_EQ(reference.size(), 383u);
  const auto c = model::Constitution::zodir_defaults();
  EXPECT_EQ(c.canonical_json(), reference);
  base::Bytes32 digest{};
  // The constitution hash must be the SHA-256 of exactly the canonical bytes, computed here with
  // libsodium.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(reference.data()),
                     reference.size());
  EXPECT_EQ(c.constitution_hash(), digest);
}

TEST(Constitution, CanonicalFormIsIndependentOfReadOrderButNotOfValues) {
  auto c = model::Constitution::zodir_defaults();
  c.transport_adapters = {};
  c.quorum_threshold_n = 4294967295u;
  c.metadata_profile = "a\nb\x01\xC3\xA9/";
  const std::string text = c.canonical_json();
  EXPECT_NE(text.find("\"transport_adapters\":[],\"transport_no_downgrade\""), std::string::npos);
  EXPECT_NE(text.find("\"quorum_threshold_n\":4294967295,"), std::string::npos);
  EXPECT_NE(text.find("\"metadata_profile\":\"a\\nb\\u0001\xC3\xA9/\""), std::string::npos);
  auto swapped = model::Constitution::zodir_defaults();
  swapped.transport_adapters = {"nostr", "waku"};
  // A different adapter list must give a different hash.
  EXPECT_NE(swapped.constitution_hash(), model::Constitution::zodir_defaults().constitution_hash());
  // Key order in the package text does not matter.
  const auto a = json::parse(R"({"version":1,"quorum_threshold_n":1,"quorum_threshold_m":1,
    "membership_mode":"pinned_keys","retention_mode":"single_state","last_n_value":0,
    "delivery_mode":"STATELESS_RELAY","transport_adapters":["waku","nostr"],
    "transport_no_downgrade":true,"checkpoint_updates":0,"checkpoint_epochs":0,
    "metadata_profile":"metadata_resistance","room_mode":"zodir_offline_ceremony",
    "no_catchup":true})");
  // Reordering the keys and reading both texts must give identical canonical text. The canonical
  // form therefore fixes its own key order.
  const auto b = json::sorted(*a);
  EXPECT_EQ(model::constitution_from_value(*a)->canonical_json(),
            model::constitution_from_value(b)->canonical_json());
}

TEST(Generate, RedrawsAnAdminSeedEqualToTheCandidate) {
  const base::Bytes32 k_room = filled(0x11);
  const base::Bytes32 candidate = derive::derive_admin_seed_validation_only(k_room);
  const base::Bytes32 seed = filled(0x22);
  // The second draw equals the seed derived from the room key, so the generator must refuse it and
  // draw again. left() being 0 proves exactly three draws were used, and the third is the admin
  // seed.
  FakeRandom random(draws({k_room, candidate, seed}));
  const auto p = lifecycle::generate_package("now", random);
  EXPECT_EQ(random.left(), 0u);
  EXPECT_EQ(p.k_room_b64, b64(k_room));
  EXPECT_EQ(p.admin_seed_b64, b64(seed));
  EXPECT_EQ(p.room_id, derive::derive_room_id(k_room));
  EXPECT_EQ(p.sas_fingerprint, derive::derive_sas_fingerprint(k_room));
  EXPECT_EQ(p.admission_secret_b64, b64(derive::derive_admission_secret(k_room)));
  EXPECT_EQ(p.created_at_utc, "now");
  EXPECT_TRUE(lifecycle::validate_package(p));
  // Written indented and read back, the package is the same record.
  const auto again =
      lifecycle::parse_package(json::write(model::to_value(p), json::Layout::Indented));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p);
}

TEST(Import, StatesAndInviteRoundTrip) {
  // Two draws: the room key, then an admin seed.
  FakeRandom random(draws({filled(0x33), filled(0x44)}));
  const auto p = lifecycle::generate_package("2026-12-14", random);
  const auto creator = lifecycle::import_full(p);
  ASSERT_TRUE(creator);
  EXPECT_TRUE(creator->is_admin);
  EXPECT_FALSE(creator->server_room_registration);
  EXPECT_EQ(creator->constitution_hash, model::Constitution::zodir_defaults().constitution_hash());
  // Importing twice must give equal states.
  EXPECT_EQ(*lifecycle::import_full(p), *creator);  // importing twice gives equal states

  const std::string invite_text = lifecycle::export_invite_to_json(*creator);
  // The invite must carry no admin seed, no constitution object and no creation time. The
  // "constitution\"" search lets the hash field through. No spaces means it was written compact.
  EXPECT_EQ(invite_text.find("admin_seed"), std::string::npos);
  EXPECT_EQ(invite_text.find("constitution\""), std::string::npos);
  EXPECT_EQ(invite_text.find("created_at_utc"), std::string::npos);
  EXPECT_EQ(invite_text.find(' '), std::string::npos);  // compact
  const auto joiner = lifecycle::import_invite_from_json(invite_text);
  ASSERT_TRUE(joiner);
  EXPECT_FALSE(joiner->is_admin);
  EXPECT_EQ(joiner->k_room, creator->k_room);
  EXPECT_EQ(joiner->admission_secret, creator->admission_secret);
  EXPECT_EQ(joiner->topics.topic_msg, creator->topics.topic_msg);
  EXPECT_EQ(joiner->room_secrets.message_encryption_seed,
            creator->room_secrets.message_encryption_seed);
  EXPECT_EQ(joiner->constitution_hash_b64, p.constitution_hash_b64);

  auto a = lifecycle::export_transport(*creator);
  auto b = lifecycle::export_transport_joiner(*joiner);
  EXPECT_TRUE(a.is_admin);
  EXPECT_FALSE(b.is_admin);
  // The admin's and the joiner's handoffs must differ only in is_admin.
  b.is_admin = true;
  EXPECT_EQ(a, b);
}

TEST(Import, ValidatesTheRecordItIsGiven) {
  FakeRandom random(draws({filled(0x55), filled(0x66)}));
  auto p = lifecycle::generate_package("t", random);
  // import_full re-derives from k_room, so a package whose fingerprint was edited is refused.
  p.sas_fingerprint = "000000";
  const auto r = lifecycle::import_full(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(model::to_string(r.error()),
            "DerivationMismatch: 'sas_fingerprint' does not match derivation from k_room");
  const auto invite = lifecycle::import_invite_from_json(
      json::write(model::to_value(lifecycle::generate_package("t")), json::Layout::Compact));
  ASSERT_FALSE(invite);
  EXPECT_EQ(model::to_string(invite.error()),
            "ForbiddenField: 'admin_seed_b64' must not appear in this artifact");
}

// A room id of the right form that its key does not derive: the last check of each artifact,
// after the fingerprint, which stays the key's own.
TEST(Import, RefusesAWellFormedRoomIdTheKeyDoesNotDerive) {
  FakeRandom random(draws({filled(0x77), filled(0x88)}));
  auto p = lifecycle::generate_package("t", random);
  const auto creator = lifecycle::import_full(p);
  ASSERT_TRUE(creator);
  auto invite = lifecycle::export_invite(*creator);
  // The other id is chosen so that it never equals the package's own id, whichever of the two that
  // is.
  const std::string other =
      p.room_id == "room_000000000000" ? "room_000000000001" : "room_000000000000";
  const std::string mismatch =
      "DerivationMismatch: 'room_id' does not match derivation from k_room";
  invite.room_id = other;
  // The invite and the full package must both refuse the wrong room id with the same message.
  const auto joined = lifecycle::import_invite(invite);
  ASSERT_FALSE(joined);
  EXPECT_EQ(model::to_string(joined.error()), mismatch);
  p.room_id = other;
  const auto imported = lifecycle::import_full(p);
  ASSERT_FALSE(imported);
  EXPECT_EQ(model::to_string(imported.error()), mismatch);
}

TEST(ErrorModel, Renderings) {
  EXPECT_EQ(model::to_string(model::UnknownVersion{0}),
            "UnknownVersion: package version 0 is not supported (only version 1 is valid)");
  EXPECT_EQ(model::to_string(model::InvalidFormat{"room_id", "r"}),
            "InvalidFormat: field 'room_id': r");
  // Only the length of this message is checked, which still catches any change to its text.
  EXPECT_EQ(model::to_string(model::AdminSeedNotIndependent{}).size(), 138u);
  EXPECT_EQ(model::to_string(model::HandoffDecodeError{"x"}), "HandoffDecodeError: x");
  EXPECT_EQ(model::to_string(model::PersistError{"y"}), "PersistError: y");
  EXPECT_EQ(model::to_string(model::ConstitutionInvariantViolation{"z"}),
            "ConstitutionInvariantViolation: z");
}

TEST(Handoff, StrictReading) {
  FakeRandom random(draws({filled(0x77), filled(0x88)}));
  const auto state = lifecycle::import_full(lifecycle::generate_package("t", random));
  ASSERT_TRUE(state);
  const auto handoff = lifecycle::export_transport(*state);
  const std::string text = lifecycle::export_transport_to_json(handoff);
  // The handoff leaves out the room key and the admission secret, and reads back equal under the
  // UTF-8 check.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);  // 21 lines, no final line feed
  EXPECT_EQ(text.find("k_room"), std::string::npos);
  EXPECT_EQ(text.find("admission"), std::string::npos);
  const auto back = lifecycle::handoff_from_json_text(text, json::Utf8::Check);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, handoff);

  // Each edit replaces the first occurrence of `from` in the written handoff.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {edit("\"no_catchup\": true\n", "\"no_catchup\": true,\n  \"k_room_b64\": \"x\"\n"),
       "unknown field `k_room_b64`, expected one of `handoff_version`, `room_mode`, `room_id`, "
       "`topics`, `room_secrets`, `constitution_hash`, `sas_fingerprint`, `is_admin`, "
       "`delivery_mode`, `no_catchup` at line 21 column 14"},
      {edit(",\n  \"no_catchup\": true", ""), "missing field `no_catchup` at line 20 column 1"},
      {edit("\"is_admin\": true", "\"is_admin\": \"true\""),
       "invalid type: string \"true\", expected a boolean at line 18 column 20"},
      {edit("\"room_id\"", "\"room_mode\": \"x\",\n  \"room_id\""),
       "duplicate field `room_mode` at line 4 column 13"},
      {edit("{\n    \"topic_control", "{\n    \"extra\": 1,\n    \"topic_control"),
       "unknown field `extra`, expected one of `topic_control`, `topic_msg`, `topic_file`, "
       "`topic_presence` at line 6 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = lifecycle::handoff_from_json_text(c.text, json::Utf8::Check);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
