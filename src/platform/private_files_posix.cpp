#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/pending_file_posix.hpp"
#include "platform/portable.hpp"
#include "platform/private_files.hpp"

namespace platform {

namespace {

using portable::Mkdir;

constexpr std::string_view kSeparators = "/";

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

using posix::directory_of;
using posix::Fd;
using posix::fsync_retrying;
using posix::open_retrying;
using posix::write_all;

// mkdir applies the umask, which may take bits from the owner too; the mode is then set on the
// directory itself (never through a link that replaced it) so that it ends up exactly 0700.
base::Result<void, std::string> set_private_dir_mode(const std::string& path) {
  const Fd fd(open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  if ((st.st_mode & 07777) != kPrivateDirMode && ::fchmod(fd.get(), kPrivateDirMode) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

// One attempt at one directory; `error` is set unless it is Done.
Mkdir mkdir_private(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), kPrivateDirMode) == 0) {
    auto fixed = set_private_dir_mode(path);
    if (!fixed) {
      error = std::move(fixed).error();
      return Mkdir::Failed;
    }
    return Mkdir::Done;
  }
  const int mkdir_errno = errno;
  error = describe_os_error(mkdir_errno);
  if (mkdir_errno == ENOENT) {
    return Mkdir::MissingParent;
  }
  // Whatever mkdir said, an existing directory (there before, made meanwhile by another
  // process, or a link to one) is what was asked for, and is left as it is.
  return is_directory(path) ? Mkdir::Done : Mkdir::Failed;
}

ReplaceError write_failure(int error_number) {
  return ReplaceError{ReplaceStage::WriteTemp, describe_os_error(error_number)};
}

// Why the file found at the temporary name must not be written, or nothing.
std::optional<std::string> refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) {
    return "refusing a temporary file that is not a regular file";
  }
  if (st.st_nlink > 1) {
    return "refusing a temporary file with " + std::to_string(st.st_nlink) + " links";
  }
  if (st.st_uid != ::geteuid()) {
    return "refusing a temporary file owned by another user";
  }
  return std::nullopt;
}

// Opens the temporary file and takes its lock. A writer that waited for the lock may find that
// the file it locked has meanwhile been renamed onto the record by the previous holder; it then
// starts again on whatever now stands at the temporary name, so that it never writes into the
// record itself.
base::Result<int, ReplaceError> open_locked_temp(const std::string& tmp_path) {
  for (;;) {
    // No link is followed and no FIFO can block the open: the temporary name must be ours.
    Fd fd(open_retrying(tmp_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        kPrivateFileMode));
    if (!fd.valid()) {
      return base::unexpected(write_failure(errno));
    }
    int rc = 0;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      return base::unexpected(write_failure(errno));
    }
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) {
      return base::unexpected(write_failure(errno));
    }
    struct stat named {};
    if (::lstat(tmp_path.c_str(), &named) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      return base::unexpected(write_failure(errno));
    }
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;
    }
    // Whatever stands at the name must be a file of this user's that nothing else names: a hard
    // link planted there would carry the record's secrets out of the store, and another user's
    // file would stay readable to that user. Nothing is changed in such a file, not even its
    // mode.
    if (auto refused = refusal(held)) {
      return base::unexpected(ReplaceError{ReplaceStage::WriteTemp, std::move(*refused)});
    }
    // A temporary file left by an earlier failed save may carry other modes.
    if ((held.st_mode & 07777) != kPrivateFileMode && ::fchmod(fd.get(), kPrivateFileMode) != 0) {
      return base::unexpected(write_failure(errno));
    }
    if (::ftruncate(fd.get(), 0) != 0) {
      return base::unexpected(write_failure(errno));
    }
    // The caller now owns the descriptor and with it the lock.
    return fd.release();
  }
}

// The rules of privacy_of on a file's status.
std::optional<NotPrivate> exposure(const struct stat& st) {
  const auto mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  const auto owner = static_cast<std::uint32_t>(st.st_uid);
  if (st.st_uid != ::geteuid()) {
    return NotPrivate{NotPrivate::Why::OtherOwner, owner, mode};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return NotPrivate{NotPrivate::Why::WritableByOthers, owner, mode};
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<NotPrivate>, std::string> privacy_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return std::optional<NotPrivate>();
    }
    return base::unexpected(describe_os_error(errno));
  }
  return exposure(st);
}

base::Result<std::string, PrivateReadError> read_private_file(const std::string& path,
                                                              std::size_t limit) {
  const auto failed = [](std::string description) {
    return base::unexpected(PrivateReadError(std::move(description)));
  };
  // Without O_NONBLOCK a named pipe planted at the name would hold the open until a writer came.
  const Fd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return failed(describe_os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return failed(describe_os_error(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return failed("not a regular file");
  }
  if (auto exposed = exposure(st)) {
    return base::unexpected(PrivateReadError(*exposed));
  }
  if (static_cast<std::uintmax_t>(st.st_size) > limit) {
    return failed(portable::too_large(limit));
  }
  auto text = portable::read_bounded_text(
      static_cast<std::size_t>(st.st_size) + 1, limit,
      [&fd](char* into, std::size_t room) -> base::Result<std::size_t, std::string> {
        const ssize_t n = posix::read_retrying(fd.get(), into, room);
        if (n < 0) {
          return base::unexpected(describe_os_error(errno));
        }
        return static_cast<std::size_t>(n);
      });
  if (!text) {
    return failed(std::move(text).error());
  }
  return std::move(text).value();
}

base::Result<std::optional<std::uint32_t>, std::string> restrict_to_owner(const std::string& path) {
  const Fd fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::unexpected(std::string("not a regular file"));
  }
  const auto mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  if ((mode & 077) == 0) {
    return std::optional<std::uint32_t>();
  }
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return std::optional<std::uint32_t>(mode);
}

base::Result<void, std::string> create_directories_private(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  return portable::create_tree(path, kSeparators, mkdir_private);
}

base::Result<void, ReplaceError> atomic_replace_private(const std::string& path,
                                                        const std::string& tmp_path,
                                                        std::string_view bytes) {
  auto opened = open_locked_temp(tmp_path);
  if (!opened) {
    return base::unexpected(std::move(opened).error());
  }
  const Fd fd(*opened);
  if (auto w = write_all(fd.get(), bytes); !w) {
    return base::unexpected(ReplaceError{ReplaceStage::WriteTemp, std::move(w).error()});
  }
  // The record may be the only copy of a room key: its bytes must be on disk before the rename
  // makes them the record, or a crash could leave an empty file under the final name.
  if (fsync_retrying(fd.get()) != 0) {
    return base::unexpected(write_failure(errno));
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    const int rename_errno = errno;
    ::unlink(tmp_path.c_str());
    return base::unexpected(ReplaceError{ReplaceStage::Rename, describe_os_error(rename_errno)});
  }
  const Fd dir(open_retrying(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems cannot sync a directory (EINVAL); their renames are as durable as they get.
  if (!dir.valid() || (fsync_retrying(dir.get()) != 0 && errno != EINVAL)) {
    return base::unexpected(ReplaceError{ReplaceStage::SyncDir, describe_os_error(errno)});
  }
  return {};
}

base::Result<std::vector<std::string>, std::string> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return base::unexpected(describe_os_error(errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // A read error ends the listing as the end of the directory does.
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

}  // namespace platform
