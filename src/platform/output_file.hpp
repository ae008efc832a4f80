#pragma once

// Writing a file whose name came from someone else: the file lands exactly where named or the
// write fails; it never goes through a link planted there, and a failed write leaves the name
// as it was.

#include <cstdint>
#include <string>
#include <utility>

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

/// A directory that received files go into, opened once. Every file is put in the directory that
/// was opened, whatever later happens to its path: when the directory is renamed, or a link or
/// another directory takes its place, files still go where they went before, never to the
/// link's target. (POSIX: every name is taken relative to the open directory. Windows: the
/// directory is held open without delete sharing, so that it cannot be renamed or removed while
/// the program runs.)
class OutputDirectory {
 public:
  /// Opens the directory at `path`, links followed. Fails with the system's description, "Not a
  /// directory (os error 20)" for anything that is no directory.
  static base::Result<OutputDirectory, std::string> open(const std::string& path);
  OutputDirectory(OutputDirectory&& other) noexcept;
  OutputDirectory& operator=(OutputDirectory&&) = delete;
  OutputDirectory(const OutputDirectory&) = delete;
  ~OutputDirectory();

  /// Puts a new file holding `data` under `name` (one component) in the directory, with the
  /// guarantees and failures of write_file_no_follow.
  base::Result<void, std::string> write_file(const std::string& name, base::ByteView data) const;

  /// Creates a file of a fresh name in the directory and removes it again: whether files can be
  /// made there at all. Fails with the system's description.
  base::Result<void, std::string> probe() const;

  /// Whether the directory at the path it was opened by is still the one opened (same device
  /// and file number): false once it was moved, replaced or removed.
  bool still_in_place() const;

 private:
  OutputDirectory(std::string path, std::intptr_t handle)
      : m_path(std::move(path)), m_handle(handle) {}
  std::string m_path;
  std::intptr_t m_handle;  // the open directory: a descriptor, or a Windows HANDLE
};

}  // namespace platform
