#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crypto.hpp"
#include "platform/fd_posix.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"

namespace platform {

base::Result<InputFile, std::string> InputFile::open(const std::string& path) {
  const int fd = posix::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::unexpected(describe_os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return base::unexpected(describe_os_error(error));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return base::unexpected(describe_os_error(EISDIR));
  }
  std::optional<std::size_t> size;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<std::size_t>(st.st_size);
  }
  return InputFile(fd, size);
}

InputFile::~InputFile() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

base::Result<std::size_t, std::string> InputFile::read(std::span<std::uint8_t> out) {
  return posix::read_full(m_fd, out.data(), out.size());
}

base::Result<AtomicFile, std::string> AtomicFile::create(const std::string& path) {
  std::string temp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::unexpected(describe_os_error(errno));
  }
  // mkostemp makes the file private; give it the mode a plain create would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return base::unexpected(describe_os_error(error));
  }
  return AtomicFile(fd, path, std::move(temp));
}

AtomicFile::~AtomicFile() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
  if (!m_temp.empty()) {
    ::unlink(m_temp.c_str());
  }
}

base::Result<void, std::string> AtomicFile::write(std::string_view bytes) {
  return posix::write_all(m_fd, bytes);
}

base::Result<void, std::string> AtomicFile::commit() {
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  if (::rename(m_temp.c_str(), m_path.c_str()) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  m_temp.clear();
  return {};
}

base::Result<LargeBuffer, std::string> LargeBuffer::allocate(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // Room to align the start to a huge page; mmap itself only promises ordinary page alignment.
  const std::size_t mapped =
      size == 0 ? kHugePage : (size + 2 * kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return base::unexpected(describe_os_error(errno));
  }
  auto* base_address = static_cast<std::uint8_t*>(p);
  const auto address = reinterpret_cast<std::uintptr_t>(base_address);
  const std::size_t skip = (kHugePage - address % kHugePage) % kHugePage;
  // Advice only: without huge pages the buffer works the same, just slower to fill.
  (void)::madvise(base_address + skip, mapped - skip, MADV_HUGEPAGE);
  // Secrets stay out of core dumps.
  (void)::madvise(base_address, mapped, MADV_DONTDUMP);
  return LargeBuffer(base_address, base_address + skip, size, mapped);
}

LargeBuffer::~LargeBuffer() {
  if (m_data != nullptr) {
    wipe(m_data, m_used);
    ::munmap(m_base, m_mapped);
  }
}

}  // namespace platform
