#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/small_file.hpp"

namespace platform {
namespace {

using posix::Fd;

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
  // Opening a named pipe for reading waits for a writer unless the open is non-blocking.
  const Fd fd(posix::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return base::unexpected(describe_os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::unexpected(describe_os_error(EISDIR));
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
    return base::unexpected(too_large(limit));
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return base::unexpected(std::string("not a regular file or pipe"));
  }

  WipedText buffer(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
  std::string& text = buffer.text();
  std::size_t used = 0;
  if (S_ISFIFO(st.st_mode)) {
    // A pipe at its end before anything was written has no writer: reading it blocking would
    // not wait, but an empty room file is not what the user meant either.
    const ssize_t n = posix::read_retrying(fd.get(), text.data(), text.size());
    if (n == 0) {
      return base::unexpected(std::string("pipe has no writer"));
    }
    if (n < 0 && errno != EAGAIN) {
      return base::unexpected(describe_os_error(errno));
    }
    used = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // From here on a writer is there: wait for what it sends, up to its end.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  for (;;) {
    if (used == text.size()) {
      if (text.size() > limit) {
        return base::unexpected(too_large(limit));
      }
      buffer.grow(std::min(text.size() * 2, limit + 1));
    }
    const ssize_t n = posix::read_retrying(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      return base::unexpected(describe_os_error(errno));
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) {
    return base::unexpected(too_large(limit));
  }
  if (!base::utf8::is_valid(std::string_view(text.data(), used))) {
    return base::unexpected(std::string(kNotUtf8));
  }
  return buffer.take(used);
}

}  // namespace platform
