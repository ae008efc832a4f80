#pragma once

// A new file that takes the place of its target only when complete. Until then it has no name
// at all where the system offers nameless files (O_TMPFILE on Linux), so that no way of ending
// the process can leave a partial file behind; elsewhere it has a fresh name of its own beside
// the target, removed again if SIGINT, SIGTERM or SIGHUP end the process. Included by *_posix.cpp
// only.

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "base/result.hpp"

namespace platform::posix {

/// The directory that holds the entry `path`: its lexical parent, "/" or ".".
std::string directory_of(const std::string& path);

/// How the file is held until commit.
enum class PendingName {
  None,     // nameless where the system allows, else Visible
  Visible,  // a fresh name beside the target from the start
};

/// Whether commit flushes the content to disk before the file takes its place.
enum class PendingSync { No, Yes };

/// A file being written that has not yet taken its target's place.
struct Pending {
  int fd = -1;
  std::string temp;    // its own name until commit, or empty while it has none
  int dir = AT_FDCWD;  // the directory the names are taken relative to (not owned)
};

/// Creates the file in the directory of `target`, exclusively, never through a link, with `mode`
/// before the umask. `target` and every name made for it are taken relative to the open
/// directory `dir` (AT_FDCWD: the working directory, as for any path). Fails with the system's
/// description.
base::Result<Pending, std::string> create_pending(const std::string& target, mode_t mode,
                                                  PendingName name = PendingName::None,
                                                  int dir = AT_FDCWD);

/// Puts the file in the place of `target`: whatever stands there (a file, a hard link to another
/// file, a symbolic link) is replaced by the rename and never written through. SIGINT, SIGTERM
/// and SIGHUP wait until the rename is done, so that they find the old target or the new one
/// and no other name. Either way `file` is closed; on failure nothing of it remains. Fails with
/// the system's description.
base::Result<void, std::string> commit_pending(Pending& file, const std::string& target,
                                               PendingSync sync);

/// Closes the file and removes whatever name it has.
void discard_pending(Pending& file);

/// A Pending file discarded when it goes out of scope uncommitted.
class PendingFile {
 public:
  static base::Result<PendingFile, std::string> create(const std::string& target, mode_t mode,
                                                       PendingName name = PendingName::None,
                                                       int dir = AT_FDCWD);
  PendingFile(PendingFile&& other) noexcept
      : m_file(std::move(other.m_file)), m_target(std::move(other.m_target)) {
    other.m_file.fd = -1;
    other.m_file.temp.clear();
  }
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile() { discard_pending(m_file); }

  int fd() const { return m_file.fd; }
  /// True while the file has a name of its own.
  bool visible() const { return !m_file.temp.empty(); }
  const std::string& temp_name() const { return m_file.temp; }
  base::Result<void, std::string> commit(PendingSync sync) {
    return commit_pending(m_file, m_target, sync);
  }

 private:
  PendingFile(Pending file, std::string target)
      : m_file(std::move(file)), m_target(std::move(target)) {}
  Pending m_file;
  std::string m_target;
};

}  // namespace platform::posix
