#pragma once

// Files that hold secrets at rest (the room store): owner-only directories, owner-only files
// replaced whole, and directory listing. Kept apart from fs.hpp so that a port to another system
// replaces one file.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace platform {

/// Creates `path` and every missing parent. Each directory created here gets mode 0700 whatever
/// the umask; directories that already exist are left as they are. An empty path is the working
/// directory and succeeds. Fails with the system's description of the first failure (a file
/// standing at `path` gives "File exists (os error 17)").
base::Result<void, std::string> create_directories_private(const std::string& path);

/// The step of `atomic_replace_private` that failed.
enum class ReplaceStage {
  WriteTemp,  // creating, locking, writing or syncing the temporary file
  Rename,     // moving the temporary file onto the final name
  SyncDir,    // making the rename durable; the new file is already in place
};

struct ReplaceError {
  ReplaceStage stage;
  std::string description;  // the system's description
};

/// Replaces the file at `path` with `bytes`, so that a reader sees either the old file or the
/// complete new one, also after a crash. The bytes go to `tmp_path` (same directory), created
/// with mode 0600 whatever the umask; it is flushed to disk and renamed onto `path`, and then
/// the directory is flushed. Writers that use the same `tmp_path` are serialised by an exclusive
/// lock on the temporary file, held from its creation to the rename, so that concurrent saves
/// never mix their bytes. After a failed rename the temporary file is removed (a failure of
/// that removal is ignored); after a failed write it stays.
base::Result<void, ReplaceError> atomic_replace_private(const std::string& path,
                                                        const std::string& tmp_path,
                                                        std::string_view bytes);

/// The names of the entries of a directory ("." and ".." left out), as raw bytes, in the
/// system's order. An entry that cannot be read ends the listing early. Fails with the system's
/// description when the directory cannot be opened.
base::Result<std::vector<std::string>, std::string> list_directory(const std::string& path);

}  // namespace platform
