#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/portable.hpp"
#include "platform/windows.hpp"

namespace platform {

namespace {

// Reads to the end. A regular file is read into a buffer of its size; a pipe whose writer has
// gone reports ERROR_BROKEN_PIPE, which is its end of file.
base::Result<std::string, std::string> read_handle(HANDLE handle) {
  std::size_t expected = 0;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info)) {
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::unexpected(describe_os_error(EISDIR));
    }
    expected = (static_cast<std::size_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  std::string data;
  data.resize(expected > 0 ? expected + 1 : 64 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      data.resize(data.size() * 2);
    }
    constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
    const DWORD want = static_cast<DWORD>(std::min(data.size() - used, kMaxPiece));
    DWORD got = 0;
    if (!::ReadFile(handle, data.data() + used, want, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        break;
      }
      return base::unexpected(win::describe_error(error));
    }
    if (got == 0) {
      break;
    }
    used += got;
  }
  data.resize(used);
  return data;
}

// Opens an existing entry for reading, links followed. Directories open too (that is what
// FILE_FLAG_BACKUP_SEMANTICS allows), so that callers can tell them apart from missing files.
HANDLE open_existing(const std::wstring& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Whether a path names something, and whether that is a directory.
struct Entry {
  bool exists = false;
  bool directory = false;
};

Entry entry_of(const std::string& path) {
  auto wide = win::widen(path);
  if (!wide || path.find('\0') != std::string::npos) {
    return {};
  }
  const win::Handle handle(open_existing(*wide, 0));
  if (!handle.valid()) {
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    // Devices and pipes have no file information; they exist all the same.
    return {true, false};
  }
  return {true, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

// Standard output and error: a console takes UTF-16 (the bytes would be shown in its code
// page), anything else (a pipe, a file) takes the bytes unchanged.
base::Result<void, std::string> write_std(DWORD which, std::string_view bytes) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return base::unexpected(describe_os_error(EBADF));
  }
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = base::utf8::is_valid(bytes)
                                  ? win::widen(bytes).value()
                                  : win::widen(base::utf8::lossy(bytes)).value();
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16 * 1024));
      if (!::WriteConsoleW(handle, rest.data(), piece, &written, nullptr)) {
        return base::unexpected(win::describe_last_error());
      }
      rest.remove_prefix(written);
    }
    return {};
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle, bytes.data(), piece, &written, nullptr)) {
      return base::unexpected(win::describe_last_error());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

base::Result<std::string, std::string> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(describe_os_error(EINVAL));
  }
  auto wide = win::widen(path);
  if (!wide) {
    return base::unexpected(std::move(wide).error());
  }
  const win::Handle handle(open_existing(*wide, GENERIC_READ));
  if (!handle.valid()) {
    return base::unexpected(win::describe_last_error());
  }
  return read_handle(handle.get());
}

base::Result<std::string, std::string> read_text_file(const std::string& path,
                                                      PipeWriter /*pipe*/) {
  return portable::require_utf8(read_file(path));
}

base::Result<std::string, std::string> read_stdin_text() {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
    return base::unexpected(describe_os_error(EBADF));
  }
  return portable::require_utf8(read_handle(handle));
}

std::optional<std::string_view> last_path_component(std::string_view path) {
  // "C:name" is "name" in the working directory of drive C.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  return portable::last_component(path, "/\\");
}

bool is_directory(const std::string& path) {
  return entry_of(path).directory;
}

bool exists(const std::string& path) {
  return entry_of(path).exists;
}

EntryKind entry_kind(const std::string& path) {
  const Entry entry = entry_of(path);
  if (entry.exists) {
    return entry.directory ? EntryKind::Directory : EntryKind::Other;
  }
  // A link whose target is gone still has attributes of its own.
  auto wide = win::widen(path);
  if (wide && path.find('\0') == std::string::npos &&
      ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES) {
    return EntryKind::DanglingLink;
  }
  return EntryKind::None;
}

namespace {

// The volume and file index of an existing file or directory, links followed.
std::optional<BY_HANDLE_FILE_INFORMATION> identity_of(const std::string& path) {
  auto wide = win::widen(path);
  if (!wide) {
    return std::nullopt;
  }
  const HANDLE handle = ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) {
    return std::nullopt;
  }
  return info;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  const auto ia = identity_of(a);
  const auto ib = identity_of(b);
  return ia && ib && ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber &&
         ia->nFileIndexHigh == ib->nFileIndexHigh && ia->nFileIndexLow == ib->nFileIndexLow;
}

void reserve_standard_streams() {}

std::optional<std::string> stdout_file_readable_by_others() {
  return std::nullopt;
}

base::Result<void, std::string> write_stdout(std::string_view bytes) {
  return write_std(STD_OUTPUT_HANDLE, bytes);
}
base::Result<void, std::string> write_stderr(std::string_view bytes) {
  return write_std(STD_ERROR_HANDLE, bytes);
}

std::optional<std::string> get_env(const char* name) {
  auto wide_name = win::widen(name);
  if (!wide_name) {
    return std::nullopt;
  }
  // The wide environment holds every character; the narrow one only those of the code page.
  const DWORD needed = ::GetEnvironmentVariableW(wide_name->c_str(), nullptr, 0);
  if (needed == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return std::string();
  }
  std::wstring value(needed, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), needed);
  value.resize(length);
  return win::narrow(value);
}

}  // namespace platform
