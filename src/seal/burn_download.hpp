#pragma once

// Retrieval from the burn-after-read server: the reply read whole while small, or with its blob
// text decoded into a spool as it streams in.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"
#include "seal/sources.hpp"

namespace seal {

/// Fetches a blob from its retrieval URL; the server destroys it on that first retrieval.
base::Result<base::Bytes, std::string> download_blob(platform::Http& http, const std::string& url);
/// Like download_blob, with the blob written to `out` as the reply arrives. A reply of up to
/// kWholeReplyBytes is read whole and checked exactly as download_blob does. A larger one has
/// its `ciphertext` string decoded into the temporary file as it streams in, up to
/// kMaxDownloadBlobText characters; the member must start within the first kWholeReplyBytes,
/// and the rest of the reply is checked as JSON afterwards.
/// With `via`, the blob is written through it (a FirstPass over `out`, say).
base::Result<void, std::string> download_blob_to(platform::Http& http, const std::string& url,
                                                 SpooledBlob& out, BlobSink* via = nullptr);

}  // namespace seal
