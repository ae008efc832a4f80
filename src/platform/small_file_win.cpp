#include <algorithm>
#include <cerrno>
#include <span>

#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/small_file.hpp"
#include "platform/windows.hpp"

namespace platform {
namespace {

// The text of a room file holds its key: no copy is left behind, whatever happens to it.
class WipedText {
 public:
  explicit WipedText(std::size_t size) : m_text(size, '\0') {}
  ~WipedText() { wipe(std::span<char>(m_text)); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string& text() { return m_text; }
  void grow(std::size_t size) {
    std::string bigger(size, '\0');
    std::copy(m_text.begin(), m_text.end(), bigger.begin());
    wipe(std::span<char>(m_text));
    m_text.swap(bigger);
  }
  std::string take(std::size_t used) const { return std::string(m_text.data(), used); }

 private:
  std::string m_text;
};

std::string too_large(std::size_t limit) {
  return "too large (more than " + std::to_string(limit) + " bytes)";
}

}  // namespace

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
      return base::unexpected(too_large(limit));
    }
    expected = static_cast<std::size_t>(size) + 1;
  } else if (type != FILE_TYPE_PIPE) {
    return base::unexpected(std::string("not a regular file or pipe"));
  }

  WipedText buffer(expected);
  std::string& text = buffer.text();
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > limit) {
        return base::unexpected(too_large(limit));
      }
      buffer.grow(std::min(text.size() * 2, limit + 1));
    }
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - used, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file.get(), text.data() + used, piece, &n, nullptr)) {
      // The writing end of a pipe closed: its end.
      if (::GetLastError() == ERROR_BROKEN_PIPE) {
        break;
      }
      return base::unexpected(win::describe_last_error());
    }
    if (n == 0) {
      break;
    }
    used += n;
  }
  if (used > limit) {
    return base::unexpected(too_large(limit));
  }
  if (type == FILE_TYPE_PIPE && used == 0) {
    return base::unexpected(std::string("pipe has no writer"));
  }
  if (!base::utf8::is_valid(std::string_view(text.data(), used))) {
    return base::unexpected(std::string(kNotUtf8));
  }
  return buffer.take(used);
}

}  // namespace platform
