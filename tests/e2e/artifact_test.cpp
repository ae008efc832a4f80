#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "derive/derive.hpp"
#include "harness.hpp"

namespace {

namespace json = base::json;
using e2e::run_tool;
using json::Value;

const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";

std::string artifact(const std::string& name) {
  return e2e::read_file(kArtifacts + name);
}

// A copy of a JSON document with one member set (added when absent), at the top level or
// inside the object named by `parent`.
std::string with(const std::string& text, const std::string& key, const Value& value,
                 const std::string& parent = "") {
  Value doc = *json::parse(text);
  Value* target = &doc;
  if (!parent.empty()) {
    for (auto& m : doc.members()) {
      if (m.key == parent) {
        target = &m.value;
      }
    }
  }
  bool found = false;
  for (auto& m : target->members()) {
    if (m.key == key) {
      m.value = value;
      found = true;
    }
  }
  if (!found) {
    target->add(key, value);
  }
  return json::write(doc, json::Layout::Indented);
}

std::string without(const std::string& text, const std::string& key) {
  Value doc = *json::parse(text);
  auto& ms = doc.members();
  std::erase_if(ms, [&](const json::Member& m) { return m.key == key; });
  return json::write(doc, json::Layout::Indented);
}

Value str(const std::string& s) {
  return Value::string(s);
}

std::string b64(const base::Bytes32& bytes) {
  return base::b64::encode(bytes, base::b64::Alphabet::UrlSafe);
}

base::Bytes32 k_room() {
  base::Bytes32 k{};
  for (int i = 0; i < 32; ++i) {
    k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x40 + i);
  }
  return k;
}

struct Case {
  std::string name;
  std::string input;
  std::string error;  // after "error: "
};

void expect_failures(const std::string& command, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(command + ": " + c.name);
    e2e::Options options;
    options.stdin_data = c.input;
    const auto r = run_tool({command}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
  }
}

TEST(Artifacts, CommandsPrintTheReferenceTexts) {
  const struct {
    std::string command;
    std::string input;
    std::string expected;
  } cases[] = {
      {"validate-package", "package.json", "{\"status\":\"ok\"}\n"},
      {"validate-invite", "invite.json", "{\"status\":\"ok\"}\n"},
      {"import-full", "package.json", artifact("creator_state.json")},
      {"import-invite", "invite.json", artifact("joiner_state.json")},
      {"export-invite", "package.json", artifact("invite.json")},
      {"export-transport", "package.json", artifact("handoff_creator.json")},
      {"export-transport-joiner", "invite.json", artifact("handoff_joiner.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // From a named file, from standard input, and with "-" (or another dash argument) first.
    const auto from_file = run_tool({c.command, kArtifacts + c.input});
    EXPECT_EQ(from_file.exit_code, 0);
    EXPECT_EQ(from_file.err, "");
    EXPECT_EQ(from_file.out, c.expected);
    e2e::Options options;
    options.stdin_data = artifact(c.input);
    const auto from_stdin = run_tool({c.command, "-"}, options);
    EXPECT_EQ(from_stdin.out, c.expected);
    const auto dash_then_file = run_tool({c.command, "-x", kArtifacts + c.input}, options);
    EXPECT_EQ(dash_then_file.out, c.expected);
  }
}

TEST(Artifacts, HandoffsOfBothSidesDifferOnlyInAdminFlag) {
  const auto creator = run_tool({"export-transport", kArtifacts + "package.json"}).out;
  const auto joiner = run_tool({"export-transport-joiner", kArtifacts + "invite.json"}).out;
  std::string expected = creator;
  const auto at = expected.find("\"is_admin\": true");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, 16, "\"is_admin\": false");
  EXPECT_EQ(joiner, expected);
}

TEST(Artifacts, GeneratedPackagesValidateAndImport) {
  const auto a = run_tool({"generate", "--created-at", "2026-12-14T10:00:00Z"});
  const auto b =
      run_tool({"generate", "--created-at", "2026-12-14T10:00:00Z", "--created-at", "x"});
  ASSERT_EQ(a.exit_code, 0);
  EXPECT_EQ(a.err, "");
  EXPECT_NE(a.out, b.out);  // fresh key material every run
  const Value package = *json::parse(a.out);
  EXPECT_EQ(package.find("created_at_utc")->as_string(), "2026-12-14T10:00:00Z");
  EXPECT_EQ(json::parse(b.out)->find("created_at_utc")->as_string(), "2026-12-14T10:00:00Z");
  EXPECT_EQ(package.find("constitution")->members().size(), 14u);
  // The printed package is in the reference layout: same shape as the independent one.
  EXPECT_EQ(a.out.back(), '\n');
  const std::string reference = artifact("package.json");
  EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'),
            std::count(reference.begin(), reference.end(), '\n'));
  for (const char* command : {"validate-package", "import-full", "export-invite"}) {
    e2e::Options options;
    options.stdin_data = a.out;
    EXPECT_EQ(run_tool({command}, options).exit_code, 0) << command;
  }
  // An empty creation time is stored as given and refused later.
  const auto empty = run_tool({"generate", "--created-at", ""});
  ASSERT_EQ(empty.exit_code, 0);
  EXPECT_NE(empty.out.find("\"created_at_utc\": \"\"\n"), std::string::npos);
  e2e::Options options;
  options.stdin_data = empty.out;
  EXPECT_EQ(run_tool({"validate-package"}, options).err,
            "error: validation failed: InvalidFormat: field 'created_at_utc': must be a "
            "non-empty ISO 8601 timestamp string\n");
}

TEST(Artifacts, PackageFailuresReportTheFirstFaultInOrder) {
  const std::string p = artifact("package.json");
  const std::string k = b64(k_room());
  const std::string other_key = b64(base::Bytes32{});
  const auto candidate = derive::derive_admin_seed_validation_only(k_room());
  const std::string prefix = "validation failed: ";
  const std::string schema = prefix + "InvalidFormat: field '<package>': package schema mismatch: ";
  const std::string b64err = "invalid base64url (padded form required): ";
  std::vector<Case> cases = {
      {"empty", "",
       prefix + "InvalidFormat: field '<json>': invalid JSON: EOF while parsing a value "
                "at line 1 column 0"},
      {"truncated", p.substr(0, 20),
       prefix + "InvalidFormat: field '<json>': invalid JSON: EOF while parsing a value at line 3 "
                "column 2"},
      {"trailing", p + "x",
       prefix + "InvalidFormat: field '<json>': invalid JSON: trailing characters at line 31 "
                "column 1"},
      {"string", "\"x\"", schema + "invalid type: string \"x\", expected struct ZodirPackage"},
      {"null", "null", schema + "invalid type: null, expected struct ZodirPackage"},
      {"array", "[1]", schema + "invalid length 1, expected struct ZodirPackage with 10 elements"},
      {"forbidden null", with(p, "server_create", Value()),
       prefix + "ForbiddenField: 'server_create' must not appear in this artifact"},
      {"forbidden order",
       with(with(p, "mint_capability", Value::uint(1)), "server_room_registration",
            Value::boolean(false)),
       prefix + "ForbiddenField: 'server_room_registration' must not appear in this artifact"},
      {"forbidden in broken", with("{\"version\":\"x\"}", "mint_token", Value()),
       prefix + "ForbiddenField: 'mint_token' must not appear in this artifact"},
      {"missing", without(p, "constitution"), schema + "missing field `constitution`"},
      {"version string", with(p, "version", str("1")),
       schema + "invalid type: string \"1\", expected u32"},
      {"version float", with(p, "version", Value::floating(1.0)),
       schema + "invalid type: floating point `1.0`, expected u32"},
      {"version negative", with(p, "version", Value::integer(-1)),
       schema + "invalid value: integer `-1`, expected u32"},
      {"version too big", with(p, "version", Value::uint(4294967296)),
       schema + "invalid value: integer `4294967296`, expected u32"},
      {"adapters string", with(p, "transport_adapters", str("waku"), "constitution"),
       schema + "invalid type: string \"waku\", expected a sequence"},
      {"bool as string", with(p, "no_catchup", str("true"), "constitution"),
       schema + "invalid type: string \"true\", expected a boolean"},
      {"version 2 first", with(with(p, "version", Value::uint(2)), "room_mode", str("x")),
       prefix + "UnknownVersion: package version 2 is not supported (only version 1 is valid)"},
      {"version max", with(p, "version", Value::uint(4294967295)),
       prefix + "UnknownVersion: package version 4294967295 is not supported (only version 1 is "
                "valid)"},
      {"room mode", with(p, "room_mode", str("Zodir")),
       prefix + "InvalidFormat: field 'room_mode': expected 'zodir_offline_ceremony', got 'Zodir'"},
      {"room id", with(p, "room_id", str("room_0123456789AB")),
       prefix + "InvalidFormat: field 'room_id': must match /^room_[0-9a-f]{12}$/, got "
                "'room_0123456789AB'"},
      {"created blank", with(p, "created_at_utc", str(" \t\u3000")),
       prefix + "InvalidFormat: field 'created_at_utc': must be a non-empty ISO 8601 timestamp "
                "string"},
      {"sas short", with(p, "sas_fingerprint", str("12345")),
       prefix + "InvalidFormat: field 'sas_fingerprint': must be exactly 6 decimal digits, got "
                "'12345'"},
      {"key no padding", with(p, "k_room_b64", str(k.substr(0, 43))),
       prefix + "InvalidFormat: field 'k_room_b64': " + b64err + "Invalid padding"},
      {"key plus", with(p, "k_room_b64", str("+" + k.substr(1))),
       prefix + "InvalidFormat: field 'k_room_b64': " + b64err + "Invalid symbol 43, offset 0."},
      {"key 31 bytes", with(p, "k_room_b64", str(std::string(40, 'A') + "AA==")),
       prefix + "InvalidFormat: field 'k_room_b64': decoded length must be exactly 32 bytes"},
      {"key 33 bytes", with(p, "k_room_b64", str(std::string(44, 'A'))),
       prefix + "InvalidFormat: field 'k_room_b64': decoded length must be exactly 32 bytes"},
      {"key padding inside", with(p, "k_room_b64", str(k.substr(0, 20) + "=" + k.substr(21))),
       prefix + "InvalidFormat: field 'k_room_b64': " + b64err + "Invalid symbol 61, offset 20."},
      {"admin seed", with(p, "admin_seed_b64", str("AAAA")),
       prefix + "InvalidFormat: field 'admin_seed_b64': decoded length must be exactly 32 bytes"},
      {"hash stray bits", with(p, "constitution_hash_b64", str(other_key.substr(0, 42) + "B=")),
       prefix + "InvalidFormat: field 'constitution_hash_b64': " + b64err +
           "Invalid last symbol 66, offset 42."},
      {"invariant room mode", with(p, "room_mode", str("x"), "constitution"),
       prefix + "ConstitutionInvariantViolation: room_mode must be 'zodir_offline_ceremony', got "
                "'x'"},
      {"invariant catchup", with(p, "no_catchup", Value::boolean(false), "constitution"),
       prefix + "ConstitutionInvariantViolation: no_catchup must be true for elite rooms"},
      {"invariant downgrade",
       with(p, "transport_no_downgrade", Value::boolean(false), "constitution"),
       prefix +
           "ConstitutionInvariantViolation: transport_no_downgrade must be true for elite rooms"},
      {"invariant delivery", with(p, "delivery_mode", str("store"), "constitution"),
       prefix + "ConstitutionInvariantViolation: delivery_mode must be 'STATELESS_RELAY' for elite "
                "rooms, got 'store'"},
      {"admin seed candidate", with(p, "admin_seed_b64", str(b64(candidate))),
       prefix + "AdminSeedNotIndependent: admin_seed equals HKDF-derivable candidate from k_room "
                "\u2014 any joiner with k_room could derive admin capabilities"},
      {"three mismatches",
       with(with(with(p, "room_id", str("room_000000000000")), "sas_fingerprint", str("000000")),
            "admission_secret_b64", str(other_key)),
       prefix + "DerivationMismatch: 'room_id' does not match derivation from k_room"},
      {"admission", with(p, "admission_secret_b64", str(other_key)),
       prefix + "DerivationMismatch: 'admission_secret_b64' does not match derivation from k_room"},
      {"sas", with(p, "sas_fingerprint", str("000001")),
       prefix + "DerivationMismatch: 'sas_fingerprint' does not match derivation from k_room"},
  };
  expect_failures("validate-package", cases);
}

TEST(Artifacts, InviteFailuresReportTheFirstFaultInOrder) {
  const std::string i = artifact("invite.json");
  const std::string other_key = b64(base::Bytes32{});
  const std::string prefix = "validation failed: ";
  expect_failures(
      "validate-invite",
      {
          {"package", artifact("package.json"),
           prefix + "ForbiddenField: 'admin_seed_b64' must not appear in this artifact"},
          {"admin seed first", with(with(i, "mint_token", Value()), "admin_seed", Value()),
           prefix + "ForbiddenField: 'admin_seed' must not appear in this artifact"},
          {"incomplete with seed", "{\"admin_seed_b64\":1}",
           prefix + "ForbiddenField: 'admin_seed_b64' must not appear in this artifact"},
          {"missing delivery", without(i, "delivery_mode"),
           prefix + "InvalidFormat: field '<invite>': invite schema mismatch: missing field "
                    "`delivery_mode`"},
          {"number", "42",
           prefix + "InvalidFormat: field '<invite>': invite schema mismatch: "
                    "invalid type: integer `42`, expected struct JoinInvite"},
          {"delivery", with(i, "delivery_mode", str("stateless_relay")),
           prefix + "InvalidFormat: field 'delivery_mode': unsupported delivery_mode "
                    "'stateless_relay'; only 'STATELESS_RELAY' is supported for elite rooms"},
          {"hash form", with(i, "constitution_hash_b64", str("")),
           prefix + "InvalidFormat: field 'constitution_hash_b64': decoded length must be exactly "
                    "32 bytes"},
          {"three mismatches",
           with(
               with(with(i, "room_id", str("room_000000000000")), "sas_fingerprint", str("000000")),
               "admission_secret_b64", str(other_key)),
           prefix + "DerivationMismatch: 'admission_secret_b64' does not match derivation from "
                    "k_room"},
          {"sas then room",
           with(with(i, "room_id", str("room_000000000000")), "sas_fingerprint", str("000000")),
           prefix + "DerivationMismatch: 'sas_fingerprint' does not match derivation from k_room"},
      });
  // Unknown keys are ignored.
  e2e::Options options;
  options.stdin_data = with(i, "comment", str("hello"));
  EXPECT_EQ(run_tool({"validate-invite"}, options).out, "{\"status\":\"ok\"}\n");
}

TEST(Artifacts, EditedConstitutionPassesValidationButNotImport) {
  const std::string edited = with(artifact("package.json"), "transport_adapters",
                                  Value::array({str("nostr"), str("waku")}), "constitution");
  const std::string mismatch =
      "DerivationMismatch: 'constitution_hash_b64' does not match derivation from k_room\n";
  e2e::Options options;
  options.stdin_data = edited;
  EXPECT_EQ(run_tool({"validate-package"}, options).exit_code, 0);
  EXPECT_EQ(run_tool({"import-full"}, options).err, "error: import failed: " + mismatch);
  EXPECT_EQ(run_tool({"export-invite"}, options).err, "error: package import failed: " + mismatch);
  EXPECT_EQ(run_tool({"export-transport"}, options).err,
            "error: package import failed: " + mismatch);
  options.stdin_data = artifact("package.json");
  EXPECT_EQ(run_tool({"export-transport-joiner"}, options).err,
            "error: invite import failed: ForbiddenField: 'admin_seed_b64' must not appear in this "
            "artifact\n");
  options.stdin_data = artifact("invite.json");
  EXPECT_EQ(run_tool({"export-invite"}, options).err,
            "error: package import failed: InvalidFormat: field '<package>': package schema "
            "mismatch: missing field `admin_seed_b64`\n");
  EXPECT_EQ(run_tool({"import-invite", "-"}, options).exit_code, 0);
}

TEST(Artifacts, UnreadableInputs) {
  e2e::TempDir dir;
  e2e::write_file(dir.file("bad.json"), "{\"a\":\"\xff\"}");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"validate-package", dir.file("none.json")},
       "error: failed to read '" + dir.file("none.json") +
           "': No such file or directory (os error "
           "2)\n"},
      {{"validate-package", dir.path()},
       "error: failed to read '" + dir.path() + "': Is a directory (os error 21)\n"},
      {{"import-full", ""}, "error: failed to read '': No such file or directory (os error 2)\n"},
      {{"import-invite", dir.file("bad.json")},
       "error: failed to read '" + dir.file("bad.json") +
           "': stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  e2e::Options options;
  options.stdin_data = "\xc3\x28";
  EXPECT_EQ(run_tool({"validate-invite"}, options).err,
            "error: failed to read stdin: stream did not contain valid UTF-8\n");
}

TEST(Artifacts, HostileInputsFailCleanly) {
  const std::string nested = std::string(1000000, '[');
  const std::string nul_in_string = std::string("{\"version\":\"a\0b\"}", 18);
  const std::string huge_number = "{\"version\":1" + std::string(5000, '0') + "}";
  const std::string long_string = "{\"room_mode\":\"" + std::string(1 << 20, 'x') + "\"}";
  const std::string json_prefix =
      "validation failed: InvalidFormat: field '<json>': invalid JSON: ";
  expect_failures(
      "validate-package",
      {
          {"deep", nested, json_prefix + "recursion limit exceeded at line 1 column 128"},
          {"nul", nul_in_string,
           json_prefix + "control character (\\u0000-\\u001F) found while parsing a string at line "
                         "1 column 14"},
          {"huge number", huge_number, json_prefix + "number out of range at line 1 column 5012"},
          {"long string", long_string,
           "validation failed: InvalidFormat: field '<package>': package schema mismatch: missing "
           "field `version`"},
      });
}

TEST(Artifacts, NoSecretInAnyErrorText) {
  const std::string k = b64(k_room());
  const std::string k_hex = base::hex::encode(k_room());
  const std::string p = artifact("package.json");
  const std::string seed = json::parse(p)->find("admin_seed_b64")->as_string();
  const std::vector<std::string> inputs = {
      with(p, "room_id", str("room_000000000000")),
      with(p, "admission_secret_b64", str(b64(base::Bytes32{}))),
      with(p, "sas_fingerprint", str("999999")),
      with(p, "transport_adapters", Value::array(), "constitution"),
      with(p, "version", Value::uint(9)),
      artifact("package.json"),
  };
  for (const auto& input : inputs) {
    for (const char* command : {"validate-package", "import-full", "validate-invite",
                                "import-invite", "export-transport-joiner", "export-invite"}) {
      e2e::Options options;
      options.stdin_data = input;
      const auto r = run_tool({command}, options);
      if (r.exit_code == 0) {
        continue;
      }
      EXPECT_EQ(r.err.find(k), std::string::npos) << command;
      EXPECT_EQ(r.err.find(k_hex), std::string::npos) << command;
      EXPECT_EQ(r.err.find(seed), std::string::npos) << command;
    }
  }
}

}  // namespace
