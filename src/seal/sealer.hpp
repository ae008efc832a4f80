#pragma once

// Sealing: a fresh key and nonce, one call for small content, the pipeline of pieces for the
// rest, with the blob's text written out as it goes.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/random.hpp"
#include "seal/sources.hpp"

namespace seal {

/// What `seal` gives: the blob and the key that opens it (zeroed when the result is dropped).
struct SealResult {
  base::Bytes blob;
  base::Secret32 key;
};

/// Seals `content` under a key and nonce drawn from `random` (key first). Fails only when the
/// cipher does: "encryption failed: " + its description.
base::Result<SealResult, std::string> seal(base::ByteView content, platform::RandomSource& random);

/// Seals everything `source` holds and writes the blob's base64url text (padded) to `sink` as
/// it goes, in memory that does not grow with the content. The content is read and encrypted on
/// a second thread while the text of the pieces before it is encoded and written here, so
/// `source` is read from that thread. The text is exactly that of `seal`'s
/// blob for the same random bytes. Gives the key; fails with the source's or the sink's text,
/// or "encryption failed: " + the cipher's description.
base::Result<base::Secret32, std::string> seal_to_text(ContentSource& source, TextSink& sink,
                                                       platform::RandomSource& random);

}  // namespace seal
