#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_posix.hpp"
#include "platform/fs.hpp"
#include "platform/portable.hpp"
#include "platform/small_file.hpp"

namespace platform {

namespace {

// A file opened for a bounded read without waiting for a pipe's writer: its descriptor (the
// caller's to close), what it is, and the probe that finds a pipe nobody writes to. A directory
// is refused as such.
struct Opened {
  int fd;
  struct stat st;
  posix::PipeProbe probe;
};

base::Result<Opened, std::string> open_bounded(const std::string& path) {
  auto opened = posix::open_for_reading(path, PipeWriter::Require);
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
  return Opened{fd.release(), st, opened->probe};
}

}  // namespace

base::Result<std::string, std::string> read_small_text_file(const std::string& path,
                                                            std::size_t limit) {
  auto opened = open_bounded(path);
  if (!opened) {
    return base::unexpected(std::move(opened).error());
  }
  const posix::Fd fd(opened->fd);
  const struct stat& st = opened->st;
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > limit) {
    return base::unexpected(portable::too_large(limit));
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return base::unexpected(std::string("not a regular file or pipe"));
  }
  // An empty room file is not what the user meant either, so a pipe at its end before anything
  // was written counts as one without a writer.
  posix::PipeProbe& probe = opened->probe;
  const auto read_some = [&](char* into, std::size_t room) {
    return probe.read_some(fd.get(), into, room);
  };
  return portable::read_bounded_text(
      S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 4096, limit, read_some);
}

base::Result<std::string, LimitedReadError> read_file_limited(const std::string& path,
                                                              std::size_t limit) {
  const auto failed = [](std::string description) {
    return base::unexpected(LimitedReadError(std::move(description)));
  };
  auto opened = open_bounded(path);
  if (!opened) {
    return failed(std::move(opened).error());
  }
  const posix::Fd fd(opened->fd);
  const struct stat& st = opened->st;
  std::size_t first_size = 4096;
  if (S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) {
      return base::unexpected(LimitedReadError(TooLarge{size, true}));
    }
    first_size = static_cast<std::size_t>(size) + 1;
  }
  posix::PipeProbe& probe = opened->probe;
  const auto read_some = [&](char* into, std::size_t room) {
    return probe.read_some(fd.get(), into, room);
  };
  // A pipe's writer decides where it ends; a device (a terminal aside) may never end.
  const auto past = S_ISFIFO(st.st_mode) ? portable::PastLimit::Count : portable::PastLimit::Stop;
  return portable::read_limited(first_size, limit, past, read_some);
}

}  // namespace platform
