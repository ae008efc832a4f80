#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/try.hpp"
#include "platform/fs.hpp"
#include "platform/output_file.hpp"
#include "platform/windows.hpp"

namespace platform {
namespace {

// Device names that Windows resolves in any directory, with or without an extension: "NUL"
// and "nul.txt" are the null device, not files. The superscript digits count as digits here.
bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') {
    stem.remove_suffix(1);
  }
  std::string upper;
  for (const char c : stem) {
    upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  const std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

// Why Windows cannot hold `name` as a file name as given, or nothing. Such a name would be
// changed on the way (trailing dots and blanks are dropped), open a device, or name a stream
// of another file ("a:b"); the write must fail instead.
std::optional<std::string> windows_name_fault(std::string_view name) {
  if (name == "." || name == "..") {
    return std::nullopt;  // the directory itself: the open reports it as such
  }
  for (const char c : name) {
    if ((c >= 1 && c <= 31) || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
      return "file name contains a character Windows does not allow";
    }
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return "file name ends with a dot or a blank, which Windows drops";
  }
  if (is_reserved_device_name(name)) {
    return "file name is a Windows device name";
  }
  return std::nullopt;
}

// The last component of a path; both separators count.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<void, std::string> write_file_no_follow(const std::string& path, base::ByteView data) {
  // The name would end at the NUL and name another file.
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(std::string("file name contains a NUL byte"));
  }
  if (auto fault = windows_name_fault(last_component(path))) {
    return base::unexpected(std::move(*fault));
  }
  auto wide = win::widen(path);
  if (!wide) {
    return base::unexpected(std::move(wide).error());
  }
  // The move below would replace a link as it replaces a file; what the name stands for is
  // refused first, in the words an open of it would have used.
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A link (wine shows the host's symbolic links this way too), even a dangling one.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return base::unexpected(std::string("not a regular file"));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::unexpected(describe_os_error(EISDIR));
    }
  }
  // A fresh file of our own beside the target, taken with CREATE_NEW so that nothing planted
  // there is reused.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  TRY_ASSIGN(const win::NewFile created,
             win::create_new_file(
                 8, [&](const std::string& hex) { return win::widen(dir + "\\.tmp-" + hex); },
                 GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL));
  const std::wstring& wide_temp = created.name;
  win::Handle file(created.handle);
  const auto fail = [&](std::string description) -> base::Result<void, std::string> {
    file.close();
    ::DeleteFileW(wide_temp.c_str());
    return base::unexpected(std::move(description));
  };
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data() + done, piece, &written, nullptr)) {
      return fail(win::describe_last_error());
    }
    done += written;
  }
  if (!::FlushFileBuffers(file.get())) {
    return fail(win::describe_last_error());
  }
  file.close();
  // A reader that has the target open (a virus scanner, an indexer) can hold up its replacement
  // for a moment, so a refusal is tried again briefly.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(wide_temp.c_str(), wide->c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    const DWORD code = ::GetLastError();
    if (attempt >= 100 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) {
      return fail(win::describe_error(code));
    }
    ::Sleep(10);
  }
}

base::Result<OutputDirectory, std::string> OutputDirectory::open(const std::string& path) {
  auto wide = win::widen(path);
  if (!wide) {
    return base::unexpected(std::move(wide).error());
  }
  // Without delete sharing nobody can rename or remove the directory while it is held, so its
  // path keeps naming the directory that was opened.
  const HANDLE handle =
      ::CreateFileW(wide->c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return base::unexpected(win::describe_last_error());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(handle);
    return base::unexpected(describe_os_error(ENOTDIR));
  }
  return OutputDirectory(path, reinterpret_cast<std::intptr_t>(handle));
}

OutputDirectory::OutputDirectory(OutputDirectory&& other) noexcept
    : m_path(std::move(other.m_path)), m_handle(other.m_handle) {
  other.m_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

OutputDirectory::~OutputDirectory() {
  if (reinterpret_cast<HANDLE>(m_handle) != INVALID_HANDLE_VALUE) {
    ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
  }
}

base::Result<void, std::string> OutputDirectory::write_file(const std::string& name,
                                                            base::ByteView data) const {
  // A name with a separator would reach into another directory.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) {
    return base::unexpected(describe_os_error(EINVAL));
  }
  return write_file_no_follow(m_path + "\\" + name, data);
}

base::Result<void, std::string> OutputDirectory::probe() const {
  TRY_ASSIGN(const win::NewFile created,
             win::create_new_file(
                 8, [&](const std::string& hex) { return win::widen(m_path + "\\.probe-" + hex); },
                 GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE));
  ::CloseHandle(created.handle);
  return {};
}

bool OutputDirectory::still_in_place() const {
  auto wide = win::widen(m_path);
  if (!wide) {
    return false;
  }
  const win::Handle here(::CreateFileW(
      wide->c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  return here.get() != INVALID_HANDLE_VALUE &&
         ::GetFileInformationByHandle(reinterpret_cast<HANDLE>(m_handle), &a) &&
         ::GetFileInformationByHandle(here.get(), &b) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace platform
