#pragma once

// Writing a file whose name came from someone else: the file lands exactly where named or the
// write fails; it never goes through a link planted there.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace platform {

/// Creates the file `path` (mode 0600 before the umask) or replaces the whole content of the
/// regular file there, and writes `data` to it. Fails with a description when the path holds a
/// NUL byte (it could not be named faithfully), when its last component is a symbolic link, or
/// when it names anything but a regular file, or with the system's description of the error.
base::Result<void, std::string> write_file_no_follow(const std::string& path, base::ByteView data);

}  // namespace platform
