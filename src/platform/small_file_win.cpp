/*
 * Windows side of the bounded reads. open_bounded opens the path without waiting, notes its type
 * and, for a disk file, its size, and refuses a directory; read_piece does one ReadFile and treats
 * a closed pipe as its end. Each public reader refuses a disk file over the limit before reading
 * anything, picks the first buffer size, and hands read_piece to a portable helper. A pipe that
 * gives nothing at all is reported as having no writer: read_small_text_file checks after the
 * whole read, read_file_limited at its first empty read.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/fs.hpp"
#include "platform/portable.hpp"
#include "platform/small_file.hpp"
#include "platform/windows.hpp"

namespace platform {

namespace {

// A file opened for a bounded read (opening never waits on Windows: a pipe without a server is
// simply not found): its handle (the caller's to close), its type and, on disk, its size. A
// directory is refused as such.
struct Opened {
  HANDLE handle;
  DWORD type;
  std::uint64_t size;  // disk files only
};

base::Result<Opened, std::string> open_bounded(const std::string& path) {
  // A NUL inside the name would cut the wide string short at c_str(), so a shorter path would be
  // opened; it is refused as EINVAL instead.
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(describe_os_error(EINVAL));
  }
  auto wide = win::widen(path);
  if (!wide) {
    return base::unexpected(std::move(wide).error());
  }
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory, so a directory reaches the
  // attribute check below and fails as EISDIR rather than with an access error.
  win::Handle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    return base::unexpected(win::describe_last_error());
  }
  // Only a disk file gets a size; pipes and character devices keep 0, which the callers do not
  // look at.
  const DWORD type = ::GetFileType(file.get());
  std::uint64_t size = 0;
  if (type == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
      return base::unexpected(win::describe_last_error());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::unexpected(describe_os_error(EISDIR));
    }
    // For example, nFileSizeHigh 1 and nFileSizeLow 16 give 4294967312 bytes.
    size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  return Opened{file.release(), type, size};
}

// One ReadFile of at most `room` bytes; a pipe whose writing end closed reads as its end.
base::Result<std::size_t, std::string> read_piece(HANDLE file, char* into, std::size_t room) {
  // ReadFile takes a DWORD count, so one call asks for at most 1u << 30 bytes; a larger room is
  // filled over several calls.
  const auto piece = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
  DWORD n = 0;
  if (!::ReadFile(file, into, piece, &n, nullptr)) {
    // Returning 0 lets the read loop end normally when the writer has gone.
    if (::GetLastError() == ERROR_BROKEN_PIPE) {
      return 0;
    }
    return base::unexpected(win::describe_last_error());
  }
  return n;
}

}  // namespace

base::Result<std::string, std::string> read_small_text_file(const std::string& path,
                                                            std::size_t limit) {
  auto opened = open_bounded(path);
  if (!opened) {
    return base::unexpected(std::move(opened).error());
  }
  const win::Handle file(opened->handle);
  const DWORD type = opened->type;
  std::size_t expected = 4096;
  if (type == FILE_TYPE_DISK) {
    if (opened->size > limit) {
      return base::unexpected(portable::too_large(limit));
    }
    // One byte beyond the known size, so a 10-byte file starts with room for 11 and the read can
    // find its end, or notice that it grew.
    expected = static_cast<std::size_t>(opened->size) + 1;
  } else if (type != FILE_TYPE_PIPE) {
    return base::unexpected(std::string("not a regular file or pipe"));
  }

  const auto read_some = [&](char* into, std::size_t room) {
    return read_piece(file.get(), into, room);
  };
  auto text = portable::read_bounded_text(expected, limit, read_some);
  // Checked only after a successful read: a pipe whose writer closed before writing anything reads
  // as empty text.
  if (text && type == FILE_TYPE_PIPE && text->empty()) {
    return base::unexpected(std::string("pipe has no writer"));
  }
  return text;
}

base::Result<std::string, LimitedReadError> read_file_limited(const std::string& path,
                                                              std::size_t limit) {
  auto opened = open_bounded(path);
  if (!opened) {
    return base::unexpected(LimitedReadError(std::move(opened).error()));
  }
  const win::Handle file(opened->handle);
  const DWORD type = opened->type;
  std::size_t first_size = 4096;
  if (type == FILE_TYPE_DISK) {
    if (opened->size > limit) {
      return base::unexpected(LimitedReadError(TooLarge{opened->size, true}));
    }
    first_size = static_cast<std::size_t>(opened->size) + 1;
  }
  // Only a pipe whose very first read gives its end counts as writerless; an end after some bytes
  // is the normal end.
  bool anything = false;
  const auto read_some = [&](char* into,
                             std::size_t room) -> base::Result<std::size_t, std::string> {
    auto n = read_piece(file.get(), into, room);
    if (n && *n == 0 && !anything && type == FILE_TYPE_PIPE) {
      return base::unexpected(std::string("pipe has no writer"));
    }
    anything = anything || (n && *n > 0);
    return n;
  };
  // A pipe past the limit is read on and counted to report its exact size; a device is stopped at
  // limit + 1 bytes.
  const auto past = type == FILE_TYPE_PIPE ? portable::PastLimit::Count : portable::PastLimit::Stop;
  return portable::read_limited(first_size, limit, past, read_some);
}

}  // namespace platform
