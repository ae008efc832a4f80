/*
 * Turns imported or loaded room state into JSON documents and writes them to standard output.
 * Every document is built by adding members in byte order of their keys, nested objects included,
 * so `add` order sets the output order. `cmd_import_full` and `cmd_import_invite` read an
 * artifact, import it under "import failed: ", print the state, and only then send their notes on
 * readable output and the fingerprint.
 */
#include "cli/state_output.hpp"

#include "base/hex.hpp"
#include "base/try.hpp"
#include "cli/hints.hpp"
#include "lifecycle/generate.hpp"

namespace cli {

namespace json = base::json;
using json::Value;

namespace {

// Thirty-two bytes always become 64 hex characters.
Value hex_value(const base::Bytes32& bytes) {
  return Value::string(base::hex::encode(bytes));
}
// The encoding comes from the lifecycle code, so these fields take whatever form that code gives
// its base64url text.
Value b64_value(const base::Bytes32& bytes) {
  return Value::string(lifecycle::b64url_encode(bytes));
}

// Members are added in key order (control, file, msg, presence), not in the order of RoomTopics'
// fields. A new topic must be placed by its key.
Value topics_value(const derive::RoomTopics& t) {
  Value v = Value::object();
  v.add("topic_control", hex_value(t.topic_control));
  v.add("topic_file", hex_value(t.topic_file));
  v.add("topic_msg", hex_value(t.topic_msg));
  v.add("topic_presence", hex_value(t.topic_presence));
  return v;
}

// Key order again: "membership…" < "message…" because 'b' < 's' at the third byte, then
// "topic_material".
Value secrets_value(const derive::RoomSecrets& s) {
  Value v = Value::object();
  v.add("membership_state_signing_seed", hex_value(s.membership_state_signing_seed));
  v.add("message_encryption_seed", hex_value(s.message_encryption_seed));
  v.add("topic_material", hex_value(s.topic_material));
  return v;
}

}  // namespace

// Twelve members, each at its key's place in byte order. Adding a field means inserting it in
// order, or the document stops matching the header's promise.
Value creator_state_to_value(const lifecycle::ZodirRoomState& s) {
  Value v = Value::object();
  v.add("admin_seed_b64", b64_value(s.admin_seed));
  v.add("admission_secret_b64", b64_value(s.admission_secret));
  v.add("constitution_hash_b64", b64_value(s.constitution_hash));
  v.add("created_at_utc", Value::string(s.created_at_utc));
  v.add("delivery_mode", Value::string(s.delivery_mode));
  v.add("is_admin", Value::boolean(s.is_admin));
  v.add("k_room_b64", b64_value(s.k_room));
  v.add("room_id", Value::string(s.room_id));
  v.add("room_secrets", secrets_value(s.room_secrets));
  v.add("sas_fingerprint", Value::string(s.sas_fingerprint));
  v.add("server_room_registration", Value::boolean(s.server_room_registration));
  v.add("topics", topics_value(s.topics));
  return v;
}

Value joiner_state_to_value(const lifecycle::JoinerRoomState& s) {
  Value v = Value::object();
  v.add("admission_secret_b64", b64_value(s.admission_secret));
  // The joiner state already holds this hash as base64url text, so it is copied as a string rather
  // than encoded from bytes as the creator's is.
  v.add("constitution_hash_b64", Value::string(s.constitution_hash_b64));
  v.add("delivery_mode", Value::string(s.delivery_mode));
  v.add("is_admin", Value::boolean(s.is_admin));
  v.add("k_room_b64", b64_value(s.k_room));
  v.add("room_id", Value::string(s.room_id));
  v.add("room_secrets", secrets_value(s.room_secrets));
  v.add("sas_fingerprint", Value::string(s.sas_fingerprint));
  v.add("topics", topics_value(s.topics));
  return v;
}

Outcome print_state(const Value& document) {
  // The writer cannot fail, so "serialization error: " has no path to reach here.
  std::string text = json::write(document, json::Layout::Indented);
  // The trailing line feed is added here, after the writer, so documents end with exactly one.
  text.push_back('\n');
  return print_json(text);
}

Outcome cmd_import_full(Args args) {
  // Import and kind check both run before anything is printed: a failed import prints no partial
  // state, and the hint sees the raw text to name the artifact's kind.
  TRY_ASSIGN(const std::string text, read_input(args, "a package"));
  TRY_ASSIGN(
      const auto state,
      model::with_context("import failed: ",
                          hints::kind_checked(lifecycle::import_full_from_json(text), "import-full",
                                              hints::Artifact::Package, text)));
  TRY(print_state(creator_state_to_value(state)));
  // Warned after printing, so the note follows the key it is about.
  warn_if_output_readable("the room key");
  hints::sas_fingerprint(state.sas_fingerprint);
  return {};
}

Outcome cmd_import_invite(Args args) {
  TRY_ASSIGN(const std::string text, read_input(args, "an invite"));
  TRY_ASSIGN(
      const auto state,
      model::with_context("import failed: ",
                          hints::kind_checked(lifecycle::import_invite_from_json(text),
                                              "import-invite", hints::Artifact::Invite, text)));
  TRY(print_state(joiner_state_to_value(state)));
  warn_if_output_readable("the room key");
  hints::sas_fingerprint(state.sas_fingerprint);
  return {};
}

}  // namespace cli
