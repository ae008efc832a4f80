#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "platform/fd_posix.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"
#include "platform/pending_file_posix.hpp"

namespace platform {

base::Result<InputFile, std::string> InputFile::open(const std::string& path, PipeWriter pipe) {
  auto opened = posix::open_for_reading(path, pipe);
  if (!opened) {
    return base::unexpected(std::move(opened).error());
  }
  posix::Fd fd(opened->fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::unexpected(describe_os_error(EISDIR));
  }
  std::optional<std::size_t> size;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<std::size_t>(st.st_size);
  }
#ifdef F_SETPIPE_SZ
  // A larger pipe lets the writer run further ahead: fewer reads and fewer switches between the
  // two processes for a large input. Advice only; the system may refuse it.
  if (S_ISFIFO(st.st_mode)) {
    (void)::fcntl(fd.get(), F_SETPIPE_SZ, 1 << 20);
  }
#endif
  return InputFile(fd.release(), size, pipe == PipeWriter::Require && S_ISFIFO(st.st_mode));
}

InputFile::~InputFile() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

base::Result<std::size_t, std::string> InputFile::read(std::span<std::uint8_t> out) {
  if (out.empty() || m_ended) {
    return 0;
  }
  posix::PipeProbe probe(m_probe_pipe);
  m_probe_pipe = false;
  auto n = probe.read_full(m_fd, out.data(), out.size());
  m_ended = n && *n < out.size();
  return n;
}

base::Result<void, std::string> InputFile::rewind() {
  if (::lseek(m_fd, 0, SEEK_SET) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  // Read again from the start: the end met by the last pass is no end now.
  m_ended = false;
  return {};
}

base::Result<SpoolFile, std::string> SpoolFile::create() {
  std::string dir = get_env("TMPDIR").value_or("");
  if (dir.empty()) {
    dir = "/tmp";
  }
  int fd = -1;
#ifdef O_TMPFILE
  fd = posix::open_retrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  // File systems without O_TMPFILE: a fresh name that lives only until the unlink below.
  if (fd < 0) {
    std::string name = dir + "/spool-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      return base::unexpected(describe_os_error(errno));
    }
    (void)::unlink(name.c_str());
  }
  return SpoolFile(fd);
}

SpoolFile::~SpoolFile() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

base::Result<void, std::string> SpoolFile::write(std::span<const std::uint8_t> bytes) {
  TRY(posix::write_all(
      m_fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  m_size += bytes.size();
  return {};
}

base::Result<void, std::string> SpoolFile::rewind() {
  if (::lseek(m_fd, 0, SEEK_SET) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

base::Result<std::size_t, std::string> SpoolFile::read(std::span<std::uint8_t> out) {
  return posix::read_full(m_fd, out.data(), out.size());
}

base::Result<AtomicFile, std::string> AtomicFile::create(const std::string& path) {
  // Refused at once rather than after the whole content has been written.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::unexpected(describe_os_error(EISDIR));
  }
  // What the path leads to, links followed. A FIFO's reader or a device would be cut off from
  // the output if a regular file took their place (and a link to one would be replaced by a
  // file); they are written as they are. Nothing is written to a socket or a block device.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return base::unexpected(describe_os_error(EISDIR));
    }
    if (S_ISSOCK(st.st_mode)) {
      return base::unexpected(std::string("it is a socket"));
    }
    if (S_ISBLK(st.st_mode)) {
      return base::unexpected(std::string("it is a block device"));
    }
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      posix::Fd fd(posix::open_retrying(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
      if (!fd.valid()) {
        return base::unexpected(describe_os_error(errno));
      }
      // What was opened is checked again: a regular file put there since must not be written
      // through.
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0) {
        return base::unexpected(describe_os_error(errno));
      }
      if (!S_ISFIFO(opened.st_mode) && !S_ISCHR(opened.st_mode)) {
        return base::unexpected(std::string("it was replaced while it was opened"));
      }
      return AtomicFile(fd.release(), path, std::string(), true);
    }
  }
  // The mode a plain create would give.
  auto file = posix::create_pending(path, 0666);
  if (!file) {
    return base::unexpected(std::move(file).error());
  }
  return AtomicFile(file->fd, path, std::move(file->temp));
}

AtomicFile::~AtomicFile() {
  posix::Pending file{m_fd, std::move(m_temp)};
  posix::discard_pending(file);
}

base::Result<void, std::string> AtomicFile::write(std::string_view bytes) {
  return posix::write_all(m_fd, bytes);
}

base::Result<void, std::string> AtomicFile::sync() {
  if (m_in_place) {
    return {};  // a FIFO or a device keeps nothing to flush
  }
  if (posix::fsync_retrying(m_fd) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

base::Result<void, std::string> AtomicFile::commit() {
  if (m_in_place) {
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      return base::unexpected(describe_os_error(errno));
    }
    return {};
  }
  posix::Pending file{m_fd, std::move(m_temp)};
  m_fd = -1;
  m_temp.clear();
  if (auto placed = posix::commit_pending(file, m_path, posix::PendingSync::Yes); !placed) {
    return placed;
  }
  // The new name is durable only once its directory is. Some file systems cannot sync a
  // directory (EINVAL); their renames are as durable as they get.
  const posix::Fd dir(posix::open_retrying(posix::directory_of(m_path).c_str(),
                                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || (posix::fsync_retrying(dir.get()) != 0 && errno != EINVAL)) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

base::Result<LargeBuffer, std::string> LargeBuffer::allocate(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // Less than a huge page takes ordinary pages: a small blob touches one, which costs less than
  // the zeroing of a whole huge page at its first touch. More gets room to align the start to a
  // huge page; mmap itself only promises ordinary page alignment.
  const bool huge = size >= kHugePage;
  const std::size_t mapped =
      huge ? (size + 2 * kHugePage - 1) / kHugePage * kHugePage : std::max<std::size_t>(size, 1);
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return base::unexpected(describe_os_error(errno));
  }
  auto* base_address = static_cast<std::uint8_t*>(p);
  const auto address = reinterpret_cast<std::uintptr_t>(base_address);
  const std::size_t skip = huge ? (kHugePage - address % kHugePage) % kHugePage : 0;
  if (huge) {
    // Advice only: without huge pages the buffer works the same, just slower to fill.
    (void)::madvise(base_address + skip, mapped - skip, MADV_HUGEPAGE);
  }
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
