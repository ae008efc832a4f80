#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/portable.hpp"
#include "platform/small_file.hpp"
#include "platform/windows.hpp"

namespace platform {

base::Result<std::string, std::string> read_small_text_file(const std::string& path,
                                                            std::size_t limit) {
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(describe_os_error(EINVAL));
  }
  auto wide = win::widen(path);
  if (!wide) {
    return base::unexpected(std::move(wide).error());
  }
  // Opening never waits on Windows: a pipe without a server is simply not found.
  const win::Handle file(::CreateFileW(
      wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    return base::unexpected(win::describe_last_error());
  }
  const DWORD type = ::GetFileType(file.get());
  std::size_t expected = 4096;
  if (type == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
      return base::unexpected(win::describe_last_error());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::unexpected(describe_os_error(EISDIR));
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) {
      return base::unexpected(portable::too_large(limit));
    }
    expected = static_cast<std::size_t>(size) + 1;
  } else if (type != FILE_TYPE_PIPE) {
    return base::unexpected(std::string("not a regular file or pipe"));
  }

  const auto read_some = [&](char* into,
                             std::size_t room) -> base::Result<std::size_t, std::string> {
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file.get(), into, piece, &n, nullptr)) {
      // The writing end of a pipe closed: its end.
      if (::GetLastError() == ERROR_BROKEN_PIPE) {
        return 0;
      }
      return base::unexpected(win::describe_last_error());
    }
    return n;
  };
  auto text = portable::read_bounded_text(expected, limit, read_some);
  if (text && type == FILE_TYPE_PIPE && text->empty()) {
    return base::unexpected(std::string("pipe has no writer"));
  }
  return text;
}

base::Result<std::string, LimitedReadError> read_file_limited(const std::string& path,
                                                              std::size_t limit) {
  const auto failed = [](std::string description) {
    return base::unexpected(LimitedReadError(std::move(description)));
  };
  if (path.find('\0') != std::string::npos) {
    return failed(describe_os_error(EINVAL));
  }
  auto wide = win::widen(path);
  if (!wide) {
    return failed(std::move(wide).error());
  }
  // Opening never waits on Windows: a pipe without a server is simply not found.
  const win::Handle file(::CreateFileW(
      wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) {
    return failed(win::describe_last_error());
  }
  const DWORD type = ::GetFileType(file.get());
  std::size_t first_size = 4096;
  if (type == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
      return failed(win::describe_last_error());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return failed(describe_os_error(EISDIR));
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > limit) {
      return base::unexpected(LimitedReadError(TooLarge{size, true}));
    }
    first_size = static_cast<std::size_t>(size) + 1;
  }
  bool anything = false;
  const auto read_some = [&](char* into,
                             std::size_t room) -> base::Result<std::size_t, std::string> {
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(room, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file.get(), into, piece, &n, nullptr)) {
      // The writing end of a pipe closed: its end.
      if (::GetLastError() == ERROR_BROKEN_PIPE) {
        n = 0;
      } else {
        return base::unexpected(win::describe_last_error());
      }
    }
    if (n == 0 && !anything && type == FILE_TYPE_PIPE) {
      return base::unexpected(std::string("pipe has no writer"));
    }
    anything = anything || n > 0;
    return n;
  };
  const auto past = type == FILE_TYPE_PIPE ? portable::PastLimit::Count : portable::PastLimit::Stop;
  return portable::read_limited(first_size, limit, past, read_some);
}

}  // namespace platform
