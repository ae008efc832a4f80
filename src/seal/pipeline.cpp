#include "seal/pipeline.hpp"

namespace seal {

// The piecewise cipher under the drawn key and nonce.
base::Result<platform::XChaChaSealer, std::string> start_sealer(const Start& drawn) {
  auto sealer = platform::XChaChaSealer::start(drawn.key.bytes(), drawn.nonce);
  if (!sealer) {
    return base::unexpected("encryption failed: " + sealer.error());
  }
  return std::move(sealer).value();
}

std::string nonce_text(const Start& start, base::b64::Alphabet alphabet) {
  return base::b64::encode(start.nonce, alphabet);
}

}  // namespace seal
