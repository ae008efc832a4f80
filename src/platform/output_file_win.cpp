#include <algorithm>
#include <cerrno>
#include <optional>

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
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A link (wine shows the host's symbolic links this way too), even a dangling one.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return base::unexpected(std::string("not a regular file"));
    }
    // A directory cannot be opened for writing; say what it is rather than "access denied".
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::unexpected(describe_os_error(EISDIR));
    }
  }
  // OPEN_REPARSE_POINT: a link planted under the name is opened itself, never followed; and
  // nothing is truncated before the checks below have passed.
  const win::Handle file(
      ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return base::unexpected(win::describe_last_error());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return base::unexpected(std::string("not a regular file"));
  }
  if (!::SetEndOfFile(file.get())) {
    return base::unexpected(win::describe_last_error());
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), data.data() + done, piece, &written, nullptr)) {
      return base::unexpected(win::describe_last_error());
    }
    done += written;
  }
  return {};
}

}  // namespace platform
