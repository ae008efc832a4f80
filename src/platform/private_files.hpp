#pragma once

// Files that hold secrets at rest (the room store): owner-only directories, owner-only files
// replaced whole, and directory listing. Kept apart from fs.hpp so that a port to another system
// replaces one file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

/// Why a file or directory of secrets is not the running user's alone.
struct NotPrivate {
  enum class Why {
    OtherOwner,        // owned by another user
    WritableByOthers,  // group or others may write to it
  };
  Why why;
  std::uint32_t owner;  // the owner's user id
  std::uint32_t mode;   // the permission bits, as chmod takes them
};

/// Whether the file system entry at `path` (links followed) is the running user's alone: owned
/// by that user (root's own for root) and writable by nobody else. Nothing when it is, or when
/// nothing stands at `path`. Fails with the system's description when it cannot be examined.
/// Windows has no such owner and mode bits: there it always gives nothing, and a store keeps
/// the access list its directory inherits.
base::Result<std::optional<NotPrivate>, std::string> privacy_of(const std::string& path);

/// Why read_private_file failed: a description, or the owner or mode that make the file another
/// user's to change.
using PrivateReadError = std::variant<std::string, NotPrivate>;

/// Reads a small file of secrets as UTF-8 text. Links are followed; a named pipe is never waited
/// for. Only a regular file of the running user's alone is read (privacy_of's rules), and only
/// when its size, taken before anything is read, is at most `limit`. Fails with the system's
/// description ("Is a directory (os error 21)" for a directory), "not a regular file",
/// "too large (more than N bytes)", kNotUtf8, or NotPrivate.
base::Result<std::string, PrivateReadError> read_private_file(const std::string& path,
                                                              std::size_t limit);

/// Takes from a regular file of secrets (links followed) every permission of group and others:
/// its mode becomes 0600. Gives the mode it had when that changed it, nothing when the file was
/// its owner's alone already (and always on Windows, which has no such bits). Fails with the
/// system's description.
base::Result<std::optional<std::uint32_t>, std::string> restrict_to_owner(const std::string& path);

/// The names of the entries of a directory ("." and ".." left out), as raw bytes, in the
/// system's order. An entry that cannot be read ends the listing early. Fails with the system's
/// description when the directory cannot be opened.
base::Result<std::vector<std::string>, std::string> list_directory(const std::string& path);

}  // namespace platform
