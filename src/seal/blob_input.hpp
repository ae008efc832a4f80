#pragma once

// A blob given by the path of a file holding its text: how it is read (decoded once per pass from
// a regular file, or decoded as it streams from a pipe into memory and a spool) and how a text
// that is not canonical gets its fault worded.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "seal/sources.hpp"

namespace seal {

/// Opens the blob whose base64url text the file at `path` holds under `key`, writing the content
/// to `out` (with open_blob's checks and texts). Faults of the text are worded as
/// "invalid blob encoding in file: ..."; failures to read as "failed to read blob file '<path>':
/// ...". `progress` counts the first pass over a regular file.
base::Result<void, std::string> open_blob_file(const std::string& path, base::ByteView key,
                                               ContentSink& out, ProgressMeter& progress);

}  // namespace seal
