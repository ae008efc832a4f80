// No failure shows a secret. The reference room's package and invite (made by an independent
// script: k_room = 40..5f, admin seed = a5 * 32) go through every failing path that holds its
// keys (damaged artifacts for each artifact command, damaged store records, relay faults and
// undecryptable traffic, refused or misbehaving burn-after-read servers, wrong and damaged seal
// keys and blobs), and standard error must never hold any stretch of any of the room's secrets
// (room key, admin seed, admission secret, the three room secrets, the message key among them)
// or of a seal key, in base64url, standard base64 or hex of either case. Every case also checks
// that it reached the failure it is about, so that none passes by failing early.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "derive/derive.hpp"
#include "harness.hpp"
#include "stand_ins.hpp"

namespace {

using e2e::Options;
using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using namespace std::chrono_literals;
namespace b64 = base::b64;

// The store names each record after kRoomId with a creator or joiner suffix, as creator_path and
// joiner_path below show.
const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
const std::string kPackage = kArtifacts + "package.json";
const std::string kInvite = kArtifacts + "invite.json";
constexpr const char* kRoomId = "room_ca2a4fe727fa";

// A label that failure messages show, and the raw bytes from which expect_no_secret builds every
// text form of the secret.
struct Secret {
  std::string name;
  base::Bytes bytes;
};

// The room's secrets, as the independently made printed state of the creator gives them.
std::vector<Secret> room_secrets() {
  // Each value is decoded from its text form, so the search is driven by the raw bytes and not by
  // how the state file spells them.
  const auto state = base::json::parse(e2e::read_file(kArtifacts + "creator_state.json"));
  EXPECT_TRUE(state);
  std::vector<Secret> out;
  // These three fields are base64url, while the members of room_secrets are hex, so the two loops
  // decode with different codecs.
  for (const char* name : {"k_room_b64", "admin_seed_b64", "admission_secret_b64"}) {
    const auto bytes = b64::decode(state->find(name)->as_string(), b64::Alphabet::UrlSafe);
    EXPECT_TRUE(bytes) << name;
    out.push_back({name, *bytes});
  }
  for (const auto& member : state->find("room_secrets")->members()) {
    const auto bytes = base::hex::decode(member.value.as_string());
    EXPECT_TRUE(bytes) << member.key;
    out.push_back({member.key, *bytes});
  }
  // The three base64url fields plus the members of room_secrets must make six, so room_secrets is
  // expected to hold three members. Any other count fails the test, but the list is still
  // returned.
  EXPECT_EQ(out.size(), 6u);
  return out;
}

// Only a through f are raised, which is all that hex needs: "4a5f" becomes "4A5F", and the digits
// stay as they are.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// Fails the test for every secret that has a stretch of 16 characters of one of its text forms
// in `err`: a key cut short or wrapped is still a leak.
void expect_no_secret(const std::string& err, const std::vector<Secret>& secrets) {
  // Every window of kStretch characters in every form is searched for. For a 32-byte secret, each
  // padded base64 form has 44 characters, giving 29 windows. Each hex form has 64 characters,
  // giving 49 windows.
  constexpr std::size_t kStretch = 16;
  for (const Secret& secret : secrets) {
    const std::string hex = base::hex::encode(secret.bytes);
    const std::string forms[] = {b64::encode(secret.bytes, b64::Alphabet::UrlSafe),
                                 b64::encode(secret.bytes, b64::Alphabet::Standard), hex,
                                 upper(hex)};
    for (const std::string& form : forms) {
      for (std::size_t at = 0; at + kStretch <= form.size(); ++at) {
        if (err.find(form.substr(at, kStretch)) != std::string::npos) {
          ADD_FAILURE() << secret.name << " appears on standard error (as " << form << "):\n"
                        << err;
          // The break ends the search of this form at its first hit, so a secret adds at most four
          // failures, one for each form.
          break;
        }
      }
    }
  }
}

// One command line for run_tool, and a piece of standard error that proves the run reached the
// failure it targets.
struct Case {
  std::vector<std::string> args;
  std::string expected;  // a part of standard error that shows the failure was reached
};

// Each case must exit with status 1, show its expected text and leak no secret. The trace joins
// the arguments, so a failure names its command line.
void run_failing(const std::vector<Case>& cases, const std::vector<Secret>& secrets,
                 const Options& options = {}) {
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) {
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    const auto r = run_tool(c.args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    expect_no_secret(r.err, secrets);
  }
}

// Only the first occurrence of from is replaced. If from is missing, the test fails and the text
// comes back unchanged, so a damage that never applied is caught instead of silently testing an
// undamaged artifact.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string b64url(const base::Bytes32& bytes) {
  return b64::encode(bytes, b64::Alphabet::UrlSafe);
}

// ---- Artifact commands ----------------------------------------------------------------

TEST(Leak, ArtifactCommandsOnDamagedPackagesAndInvites) {
  const std::vector<Secret> secrets = room_secrets();
  TempDir dir;
  const std::string package = e2e::read_file(kPackage);
  const std::string invite = e2e::read_file(kInvite);
  // k and admission are the texts that the artifacts carry, and replaced looks them up verbatim.
  // If the artifacts spelled them differently, every variant built on them would fail in replaced.
  const std::string k = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  const std::string admission = "TgMqGUZG3e_faEFfnjawOA9QOMrySUk529AvPlxKF30=";
  // Index i holds 0x40 + i, from 0x40 at index 0 to 0x5f at index 31.
  base::Bytes32 k_room{};
  for (std::size_t i = 0; i < k_room.size(); ++i) {
    k_room[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  // An admin seed derived from k_room, put in place of the package's seed to reach the check that
  // the seed is not derivable from the key.
  const std::string candidate = b64url(derive::derive_admin_seed_validation_only(k_room));
  base::Bytes32 other{};
  // A well-formed 32-byte value that belongs to no room here, so the format checks pass and the
  // derivation check is reached.
  other.fill(0x11);

  // Damage common to both artifacts, then damage only a package can have.
  struct Variant {
    std::string name;
    std::string package;
    std::string invite;
    std::string expected;
  };
  // Applies one replacement to each artifact, so the package and invite forms of a damage differ
  // only in which artifact they are.
  const auto both = [&](const std::string& from, const std::string& to) {
    return std::pair(replaced(package, from, to), replaced(invite, from, to));
  };
  std::vector<Variant> variants;
  const auto add = [&](std::string name, std::pair<std::string, std::string> texts,
                       std::string expected) {
    variants.push_back({std::move(name), texts.first, texts.second, std::move(expected)});
  };
  add("cut in the key",
      {package.substr(0, package.find(k) + 20), invite.substr(0, invite.find(k) + 20)},
      "invalid JSON: EOF while parsing a string at line 5");
  // Dropping the last character, the padding, leaves 43 characters, which the decoder refuses
  // because it accepts only the padded form.
  add("key without padding", both(k, k.substr(0, 43)),
      "field 'k_room_b64': invalid base64url (padded form required): ");
  // Character 20 becomes '+', a standard-base64 symbol outside base64url. The message reports 43
  // as its code and 20 as its offset.
  add("key with a foreign symbol", both(k, k.substr(0, 20) + "+" + k.substr(21)),
      "field 'k_room_b64': invalid base64url (padded form required): Invalid symbol 43, offset "
      "20.");
  // 40 base64 characters make 30 bytes and "Xg==" adds one, so the key decodes to 31 bytes and
  // fails the length check.
  add("key of 31 bytes", both(k, k.substr(0, 40) + "Xg=="),
      "field 'k_room_b64': decoded length must be exactly 32 bytes");
  add("key of another room", both(k, b64url(other)), "DerivationMismatch: ");
  add("admission secret of another room", both(admission, b64url(other)),
      "DerivationMismatch: 'admission_secret_b64'");
  add("key as a number", both("\"" + k + "\"", "5"),
      "schema mismatch: invalid type: integer `5`, expected a string");
  add("key as a list", both("\"" + k + "\"", "[\"" + k + "\"]"),
      "schema mismatch: invalid type: sequence, expected a string");
  add("version 2", both("\"version\": 1,", "\"version\": 2,"),
      "UnknownVersion: package version 2 is not supported");
  // With the 44-character key where the version belongs, the parser quotes the value's length
  // rather than its text, and the secret search confirms that.
  add("version as the key", both("\"version\": 1,", "\"version\": \"" + k + "\","),
      "schema mismatch: invalid type: string of 44 bytes, expected u32");
  add("forbidden member", both("\"version\": 1,", "\"version\": 1, \"mint_token\": \"" + k + "\","),
      "ForbiddenField: 'mint_token' must not appear in this artifact");
  add("the key alone", {"\"" + k + "\"", "\"" + k + "\""},
      "schema mismatch: invalid type: string of 44 bytes, expected struct ");
  add("the key alone, bare", {k, k}, "invalid JSON: expected value at line 1 column 1");
  add("the key in a list", {"[\"" + k + "\"]", "[\"" + k + "\"]"},
      "schema mismatch: invalid type: string of 44 bytes, expected u32");
  // The admin seed's text in the package. Only packages carry it, so the next two variants have an
  // empty invite and make no invite case.
  const std::string seed = "paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaU=";
  variants.push_back({"admin seed derivable from the key", replaced(package, seed, candidate), "",
                      "AdminSeedNotIndependent: "});
  variants.push_back({"admin seed cut short", replaced(package, seed, seed.substr(0, 30)), "",
                      "field 'admin_seed_b64': invalid base64url (padded form required): "});

  const std::vector<std::string> package_commands = {
      "validate-package", "import-full", "export-invite", "export-transport", "persist-creator"};
  const std::vector<std::string> invite_commands = {"validate-invite", "import-invite",
                                                    "export-transport-joiner", "persist-joiner"};
  // The commands share their reading: each damage goes to one command in turn, so that every
  // command meets several of them.
  std::vector<Case> cases;
  // Variant n goes to package_commands[n % 5] and, if it has an invite, to invite_commands[n % 4].
  // Variant 6, for example, goes to import-full and export-transport-joiner. Each variant gets its
  // own file, so no case reads another case's damage.
  for (std::size_t n = 0; n < variants.size(); ++n) {
    const Variant& v = variants[n];
    const std::string p = dir.file("package-" + std::to_string(n) + ".json");
    e2e::write_file(p, v.package);
    cases.push_back(
        {{package_commands[n % package_commands.size()], p, "--store-dir", dir.file("store")},
         v.expected});
    if (!v.invite.empty()) {
      const std::string i = dir.file("invite-" + std::to_string(n) + ".json");
      e2e::write_file(i, v.invite);
      cases.push_back(
          {{invite_commands[n % invite_commands.size()], i, "--store-dir", dir.file("store")},
           v.expected});
    }
  }
  // Each artifact given to the other kind of command.
  for (const auto& command : package_commands) {
    // An invite has no admin seed, so every package command stops at that missing field.
    cases.push_back({{command, kInvite}, "missing field `admin_seed_b64`"});
  }
  for (const auto& command : invite_commands) {
    // A package carries the admin seed, which each invite command refuses as a forbidden field.
    cases.push_back({{command, kPackage}, "ForbiddenField: 'admin_seed_b64'"});
  }
  run_failing(cases, secrets);
  // Every persist-creator case failed, so the store must hold no creator record for the room.
  EXPECT_FALSE(e2e::file_exists(dir.file("store") + "/" + kRoomId + "-creator.json"));
}

// ---- Store ---------------------------------------------------------------------------

TEST(Leak, LoadingDamagedRecords) {
  const std::vector<Secret> secrets = room_secrets();
  TempDir dir;
  const std::string store = dir.file("store");
  // Writes the undamaged creator and joiner records that every damage starts from. ASSERT stops
  // the test if either write failed.
  ASSERT_EQ(run_tool({"persist-creator", kPackage, "--store-dir", store}).exit_code, 0);
  ASSERT_EQ(run_tool({"persist-joiner", kInvite, "--store-dir", store}).exit_code, 0);
  const std::string creator_path = store + "/" + kRoomId + "-creator.json";
  const std::string joiner_path = store + "/" + kRoomId + "-joiner.json";
  const std::string creator = e2e::read_file(creator_path);
  const std::string joiner = e2e::read_file(joiner_path);
  // The key as the records hold it, in lowercase hex. seed is the admin seed in the same form: 32
  // pairs of "a5".
  const std::string k = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
  std::string seed;
  for (int i = 0; i < 32; ++i) {
    seed += "a5";
  }
  base::Bytes32 k_room{};
  for (std::size_t i = 0; i < k_room.size(); ++i) {
    k_room[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  // The derived admin seed in the record's hex form, for the damage that the Admin Separation Rule
  // must reject.
  const std::string candidate =
      base::hex::encode(derive::derive_admin_seed_validation_only(k_room));

  const struct {
    std::string name;
    std::string creator;
    std::string joiner;
    std::string expected;
  } damages[] = {
      {"cut in the key", creator.substr(0, creator.find(k) + 30),
       joiner.substr(0, joiner.find(k) + 30), "EOF while parsing a string at line 5"},
      {"key in upper case", replaced(creator, k, upper(k)), replaced(joiner, k, upper(k)),
       "field 'k_room_hex': contains non-lowercase-hex characters"},
      {"key one digit short", replaced(creator, k, k.substr(1)), replaced(joiner, k, k.substr(1)),
       "field 'k_room_hex': expected 64 hex chars, got 63"},
      {"key with a foreign digit", replaced(creator, k, "g" + k.substr(1)),
       replaced(joiner, k, "g" + k.substr(1)),
       "field 'k_room_hex': contains non-lowercase-hex characters"},
      {"key of another room", replaced(creator, k, std::string(64, '1')),
       replaced(joiner, k, std::string(64, '1')), "record: room_id mismatch: stored 'room_"},
      {"key as a number", replaced(creator, "\"" + k + "\"", "7"),
       replaced(joiner, "\"" + k + "\"", "7"), "invalid type: integer `7`, expected a string"},
      {"version as the key", replaced(creator, "\"version\": 1", "\"version\": \"" + k + "\""),
       replaced(joiner, "\"version\": 1", "\"version\": \"" + k + "\""),
       "invalid type: string of 64 bytes, expected u32"},
      {"key repeated",
       replaced(creator, "\"version\"", "\"k_room_hex\": \"" + k + "\",\n  \"version\""),
       replaced(joiner, "\"version\"", "\"k_room_hex\": \"" + k + "\",\n  \"version\""),
       "duplicate field `k_room_hex`"},
      {"version 2", replaced(creator, "\"version\": 1", "\"version\": 2"),
       replaced(joiner, "\"version\": 1", "\"version\": 2"), "UnknownVersion: "},
      {"empty", "", "", "EOF while parsing a value at line 1 column 0"},
      {"admin seed derivable from the key", replaced(creator, seed, candidate), "",
       "Admin Separation Rule violated"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    // Each damage rewrites the record from the undamaged text captured above, so damages never
    // stack.
    e2e::write_file(creator_path, d.creator);
    std::vector<Case> cases = {{{"load-creator", kRoomId, "--store-dir", store}, d.expected}};
    // Only the admin-seed damage leaves the joiner empty and so skips it. "empty" has empty text
    // for both records, yet still writes and loads the joiner to test an empty record.
    if (!d.joiner.empty() || d.name == "empty") {
      e2e::write_file(joiner_path, d.joiner);
      cases.push_back({{"load-joiner", kRoomId, "--store-dir", store}, d.expected});
    }
    run_failing(cases, secrets);
  }
  // A store that cannot be made: the package was read and imported first.
  e2e::write_file(dir.file("file"), "");
  run_failing({{{"persist-creator", kPackage, "--store-dir", dir.file("file") + "/store"},
                "cannot open store: PersistError: cannot create store directory"}},
              secrets);
}

// ---- Relay commands ------------------------------------------------------------------

TEST(Leak, RelayCommandsThatFail) {
  const std::vector<Secret> secrets = room_secrets();
  TempDir dir;
  // A port that nothing listens on, so every request to down fails to connect.
  const std::string down = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  // Two failures of each kind, one for each case below that goes through node: send and send-file
  // publish, and receive and receive-files subscribe.
  e2e::WakuNode node({"--control",
                      R"({"fail":{"kind":"publish","status":500,"count":2,)"
                      R"("body":"Failed to publish: no peers"}})",
                      "--control",
                      R"({"fail":{"kind":"subscribe","status":503,"body":"busy","count":2}})"});
  // One byte over the 65536-byte limit named in the expected message.
  e2e::write_file(dir.file("big.bin"), std::string(65537, 'x'));
  // A file name that holds "..", which send-file refuses before sending anything.
  e2e::write_file(dir.file("a..b"), "x");
  e2e::write_file(dir.file("unpadded.json"),
                  R"({"k_room_b64":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8"})");
  e2e::write_file(dir.file("short.json"),
                  R"({"k_room_b64":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXg=="})");
  // A bare JSON string with no k_room_b64 field, so no key can be extracted from it.
  e2e::write_file(dir.file("key.json"), R"("QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=")");
  const std::vector<Case> cases = {
      {{"send", "--room", kInvite, "--message", "m", "--relay-url", down},
       "Waku relay POST failed: Couldn't connect to server"},
      {{"send-file", "--room", kPackage, "--file", kInvite, "--relay-url", down},
       "Waku relay POST failed: Couldn't connect to server"},
      {{"receive", "--room", kPackage, "--relay-url", down},
       "Waku relay subscription POST failed: Couldn't connect to server"},
      {{"receive-files", "--room", kInvite, "--output-dir", dir.path(), "--relay-url", down},
       "Waku relay subscription POST failed: Couldn't connect to server"},
      {{"send", "--room", kPackage, "--message", "m", "--relay-url", node.url()},
       "Waku relay returned 500 Internal Server Error: Failed to publish: no peers"},
      {{"send-file", "--room", kInvite, "--file", kInvite, "--relay-url", node.url()},
       "Waku relay returned 500 Internal Server Error: Failed to publish: no peers"},
      {{"receive", "--room", kInvite, "--relay-url", node.url()},
       "relay subscription failed: Waku relay subscription returned 503 Service Unavailable: "
       "busy"},
      {{"receive-files", "--room", kPackage, "--output-dir", dir.path(), "--relay-url", node.url()},
       "relay subscription failed: Waku relay subscription returned 503 Service Unavailable: "
       "busy"},
      {{"send-file", "--room", kInvite, "--file", dir.file("big.bin"), "--relay-url", down},
       "file too large: 65537 bytes exceeds maximum 65536 bytes (64 KB)"},
      {{"send-file", "--room", kInvite, "--file", dir.file("a..b"), "--relay-url", down},
       "filename contains '..': path traversal rejected"},
      {{"send", "--room", dir.file("unpadded.json"), "--message", "m", "--relay-url", down},
       "invalid k_room_b64: "},
      {{"send", "--room", dir.file("short.json"), "--message", "m", "--relay-url", down},
       "k_room must be 32 bytes, got 31"},
      {{"send", "--room", dir.file("key.json"), "--message", "m", "--relay-url", down},
       "could not extract k_room from file"},
  };
  run_failing(cases, secrets);
}

// The receive loops report what they cannot use and go on; their reports name no secret either.
TEST(Leak, ReceiveLoopsReportingBadTraffic) {
  const std::vector<Secret> secrets = room_secrets();
  TempDir dir;
  TempDir out;
  e2e::WakuNode node;
  // Content topics take the form /orvane/1/, then the topic value in hex, then /proto.
  const auto topic = [](const base::Bytes32& topic_value) {
    return "/orvane/1/" + base::hex::encode(topic_value) + "/proto";
  };
  base::Bytes32 k_room{};
  for (std::size_t i = 0; i < k_room.size(); ++i) {
    k_room[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  const std::string msg_topic = topic(derive::derive_topics(k_room).topic_msg);
  const std::string file_topic = topic(derive::derive_topics(k_room).topic_file);
  const std::string other_topic = topic(derive::derive_topics(base::Bytes32{}).topic_msg);
  e2e::write_file(dir.file("other.json"), R"({"k_room_b64":")" + std::string(43, 'A') + "=\"}");
  Options env;
  env.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  // Sends through node, with the relay URL taken from the environment instead of a flag.
  const auto send = [&](const std::string& room, const std::string& message) {
    const auto r = run_tool({"send", "--room", room, "--message", message}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  // Asks node to move what was published on one topic onto another, optionally altering it on the
  // way with the named mutation.
  const auto move = [&](const std::string& from, const std::string& to, const char* mutate) {
    node.control(R"({"move":{"from":")" + from + R"(","to":")" + to + "\"" +
                 (mutate != nullptr ? std::string(R"(,"mutate":")") + mutate + "\"" : "") + "}}");
  };

  // Records no honest sender writes, under the room's key, onto the file topic.
  for (const std::string record : {
           R"({"filename":"../../etc/passwd","size":1,"data":"YQ=="})",
           R"({"filename":"a.txt","size":9,"data":"YQ=="})",
           R"({"filename":"b.txt","size":1,"data":"Y-=="})",
           R"("QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=")",
       }) {
    send(kInvite, record);
  }
  move(msg_topic, file_topic, nullptr);
  // Onto the message topic: a message damaged on the way, another room's message, a payload
  // too short for an envelope and elements that carry no payload.
  send(kInvite, "damaged on the way");
  // Moves the message onto its own topic with its last byte flipped, so authenticated decryption
  // fails.
  move(msg_topic, msg_topic, "flip_last_byte");
  send(dir.file("other.json"), "another room's message");
  // other.json's room publishes on a topic of its own. Moved onto the room's topic, its message
  // fails to decrypt under the room's key.
  move(other_topic, msg_topic, nullptr);
  // 36 base64 characters decode to 27 bytes, one short of the 28-byte minimum envelope. The "!!"
  // payload and the bare 5 produce no line in either expected output.
  node.control(R"({"inject":{"topic":")" + msg_topic + R"(","elements":[{"payload":")" +
               std::string(36, 'A') + R"("},{"payload":"!!"},5]}})");
  // A single poll failure. The message loop runs first and reports it, so the file loop's expected
  // output has no poll error.
  node.control(R"({"fail":{"kind":"poll","status":500,"body":"store unavailable"}})");

  for (const bool files : {false, true}) {
    SCOPED_TRACE(files ? "receive-files" : "receive");
    std::vector<std::string> argv = {e2e::tool_path()};
    if (files) {
      argv.insert(argv.end(), {"receive-files", "--room", kPackage, "--output-dir", out.path()});
    } else {
      argv.insert(argv.end(), {"receive", "--room", kPackage});
    }
    // Waiting for two more polls than before the start shows the receiver has polled at least
    // twice.
    const int polls = node.count("poll");
    Process receiver(argv, env);
    ASSERT_TRUE(node.wait_for_count("poll", polls + 2)) << receiver.err();
    // Ctrl+C is honoured between the envelopes of one reply: it waits for the last report.
    ASSERT_TRUE(receiver.wait_for_err(files ? "at line 1 column 46\n" : "got 27\n", 30s))
        << receiver.err();
    receiver.signal(SIGINT);
    // Ctrl+C ends either loop with status 0, after it prints "Stopped.".
    ASSERT_EQ(receiver.wait(30s), 0) << receiver.err();
    const std::string err = receiver.err();
    expect_no_secret(err, secrets);
    if (files) {
      EXPECT_EQ(err,
                "Listening for files (Ctrl+C to stop)...\n"
                "decrypt error (skipping): filename contains '..': path traversal rejected\n"
                "file data error (skipping): file size mismatch: envelope says 9 bytes, data is "
                "1 bytes\n"
                "file data error (skipping): invalid base64 in file envelope data: Invalid "
                "symbol 45, offset 1.\n"
                "decrypt error (skipping): invalid file envelope JSON: invalid type: string of "
                "44 bytes, expected struct FileEnvelope at line 1 column 46\n"
                "\nStopped.\n");
    } else {
      EXPECT_EQ(err,
                "Listening for messages (Ctrl+C to stop)...\n"
                "poll error: Waku relay returned 500 Internal Server Error: store unavailable\n"
                "decrypt error (skipping): AES-256-GCM decryption failed: wrong key or tampered "
                "envelope\n"
                "decrypt error (skipping): AES-256-GCM decryption failed: wrong key or tampered "
                "envelope\n"
                "decrypt error (skipping): envelope too short: expected at least 28 bytes, got "
                "27\n"
                "\nStopped.\n");
    }
  }
}

// ---- Sealed blobs ----------------------------------------------------------------------

struct Sealed {
  // The two lines that seal --quiet prints: the blob first, then its key.
  std::string blob;
  std::string key;
};

Sealed seal(const std::string& message) {
  const auto r = run_tool({"seal", "--message", message, "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto nl = r.out.find('\n');
  // The output must hold a newline with something after it. The key runs from after that newline
  // to just before the last character, which is dropped as the trailing newline. For
  // "BLOB\nKEY\n", nl is 4 and the key is substr(5, 3), "KEY".
  if (nl == std::string::npos || r.out.size() < nl + 2) {
    ADD_FAILURE() << r.out;
    return {};
  }
  return {r.out.substr(0, nl), r.out.substr(nl + 1, r.out.size() - nl - 2)};
}

Secret seal_key(const std::string& name, const std::string& key_text) {
  // A key that fails to decode gives empty bytes, whose forms are all shorter than 16 characters,
  // so it adds no window to the search.
  const auto bytes = b64::decode(key_text, b64::Alphabet::UrlSafe);
  EXPECT_TRUE(bytes) << key_text;
  return {name, bytes ? *bytes : base::Bytes{}};
}

TEST(Leak, SealAndOpenThatFail) {
  TempDir dir;
  const Sealed a = seal("the first secret");
  const Sealed b = seal("the second secret");
  std::vector<Secret> secrets = room_secrets();
  secrets.push_back(seal_key("first seal key", a.key));
  secrets.push_back(seal_key("second seal key", b.key));

  std::string tampered = a.blob;
  // Character 30 swaps between 'A' and 'B', so it always changes and the blob still decodes.
  tampered[30] = tampered[30] == 'A' ? 'B' : 'A';
  // The key without its padding character, which the padded-only decoder refuses.
  const std::string unpadded = a.key.substr(0, 43);
  const base::Bytes key_bytes = seal_key("first seal key", a.key).bytes;
  // The first 16 bytes of the key, re-encoded: a valid encoding of the wrong length.
  const std::string half_key =
      b64::encode(base::ByteView(key_bytes).first(16), b64::Alphabet::UrlSafe);
  // Leading spaces, part of the blob and a trailing '*'. Because --blob names this file, its
  // content is decoded and the decoding fails.
  e2e::write_file(dir.file("blob.txt"), "  " + a.blob.substr(0, 50) + "*\n");
  e2e::BurnServer refusing({"--fail-status", "500", "--fail-body", "disk full"});
  // An upload reply whose id is a number where a string is required.
  e2e::BurnServer odd_upload({"--upload-reply", R"({"id":5})"});
  // Base64url where standard base64 is due: the first 30 bytes of the blob.
  std::string url_alphabet = a.blob.substr(0, 40);
  url_alphabet[7] = '-';
  e2e::BurnServer odd_download({"--download-reply", R"({"ciphertext":")" + url_alphabet + "\"}"});
  // A server that answers 410 to downloads, which open reports as a blob that was not found or
  // already retrieved.
  e2e::BurnServer gone({"--gone-status", "410"});
  const std::string down = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  // The same message covers both a wrong key and a tampered blob.
  const std::string bad_tag =
      "decryption failed: wrong key, corrupted blob, or tampered ciphertext";
  const std::vector<Case> cases = {
      {{"open", "--blob", a.blob, "--key", b.key}, bad_tag},
      {{"open", "--blob", tampered, "--key", a.key}, bad_tag},
      {{"open", "--blob", a.blob.substr(0, 28), "--key", a.key},
       "blob too short: expected at least 24 bytes (nonce), got 21"},
      {{"open", "--blob", a.blob, "--key", unpadded}, "invalid key encoding: "},
      {{"open", "--blob", a.blob, "--key", half_key},
       "invalid key length: expected 32 bytes, got 16"},
      {{"open", "--blob", dir.file("blob.txt"), "--key", a.key}, "invalid blob encoding in file: "},
      {{"open", "--blob", "not a blob", "--key", a.key},
       "--blob must be a base64url string or a path to a file containing one"},
      {{"open", "--url", refusing.url() + "/store/v2/burn_secret/x", "--key", a.key},
       "server returned 500 Internal Server Error: disk full"},
      {{"open", "--url", odd_download.url() + "/store/v2/burn_secret/x", "--key", a.key},
       "invalid ciphertext encoding: "},
      {{"open", "--url", gone.url() + "/store/v2/burn_secret/x", "--key", a.key},
       "blob not found or already retrieved"},
      {{"open", "--url", down + "/store/v2/burn_secret/x", "--key", a.key},
       "download failed: Couldn't connect to server"},
      {{"seal", "--message", "m", "--upload", refusing.url()},
       "server returned 500 Internal Server Error: disk full"},
      {{"seal", "--message", "m", "--upload", odd_upload.url()},
       "invalid server response: invalid type: integer `5`, expected a string"},
      {{"seal", "--message", "m", "--upload", down}, "upload failed: Couldn't connect to server"},
      {{"seal", "--message", "m", "--output", dir.file("missing/blob")}, "failed to write '"},
  };
  run_failing(cases, secrets);
}

}  // namespace
