#pragma once

// Writing a file whose name came from someone else: the file lands exactly where named or the
// write fails; it never goes through a link planted there, and a failed write leaves the name
// as it was.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace platform {

/// Puts a new file holding `data` at `path` (mode 0600 before the umask), replacing a regular
/// file there. The bytes go to a new file of this program's own in the same directory, flushed
/// to disk and then renamed over `path`: a file already at `path` is never written to, so a hard
/// link or another user's file planted there is replaced, not written through, and after any
/// failure it is untouched and no partial file remains under any name. Fails with a description
/// when the path holds a NUL byte (it could not be named faithfully), when its last component is
/// a symbolic link or a directory, or names anything but a regular file (Windows: also for a name
/// Windows cannot hold as given), or with the system's description of the error (a full disk; a
/// directory where another user's file may not be replaced by this one).
base::Result<void, std::string> write_file_no_follow(const std::string& path, base::ByteView data);

}  // namespace platform
