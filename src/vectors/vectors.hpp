#pragma once

// The fixture of reference derivations: room keys listed with every value the key schedule must
// derive from them, shared with other implementations of the schedule. Nothing in the program
// calls this; it exists so that tests can hold the derivation code against the shared vectors.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace vectors {

struct TopicDerivations {
  std::string topic_control_hex;
  std::string topic_msg_hex;
  std::string topic_file_hex;
  std::string topic_presence_hex;
};

struct RoomSecretDerivations {
  std::string topic_material_hex;
  std::string membership_state_signing_seed_hex;
  std::string message_encryption_seed_hex;
};

struct ZodirDerivations {
  std::string admission_secret_hex;
  std::string sas_fingerprint;
  std::string admin_seed_derivable_hex;
};

struct ExpectedDerivations {
  std::string room_id;
  TopicDerivations topics;
  RoomSecretDerivations room_secrets;
  ZodirDerivations zodir_derivations;
};

struct DerivationVector {
  std::string name;
  std::string k_room_hex;
  ExpectedDerivations expected;
};

struct ValidationInvariant {
  std::string name;
  std::string description;
  std::string action;
  std::string field;
};

/// The fixture's values are kept as the text they were read as; nothing checks their form.
struct VectorFixture {
  std::string format_version;
  std::string schema;
  std::string generated_by;
  std::string contract_ref;
  std::map<std::string, std::string> notes;
  std::vector<DerivationVector> derivation_vectors;
  std::vector<ValidationInvariant> validation_invariants;
};

/// The fixture at the path fixed at build time (VECTORS_FIXTURE_PATH); see load_fixture_from.
base::Result<VectorFixture, std::string> load_fixture();

/// Reads a fixture file: unknown keys are ignored at every level, every defined key is required
/// and a repeated one rejected. Fails with "Failed to read fixture at '{path}': ..." or "Failed
/// to parse fixture JSON: " + the JSON reader's description with line and column.
base::Result<VectorFixture, std::string> load_fixture_from(const std::string& path);

/// The 32 bytes of a hex text in either case. Fails with "{label}: invalid hex: ..." or
/// "{label}: expected 32 bytes, got different length".
base::Result<base::Bytes32, std::string> decode_hex32(std::string_view hex, std::string_view label);

/// True for a non-empty text of 0-9 and a-f only.
bool is_hex_lowercase(std::string_view text);

}  // namespace vectors
