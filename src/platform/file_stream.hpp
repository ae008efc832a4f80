#pragma once

// Files read and written piece by piece, for contents too large to hold twice in memory, and a
// large buffer for secrets that must be held whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/fs.hpp"

namespace platform {

class HiddenTyping;

/// A file open for reading from its start.
class InputFile {
 public:
  /// Opens `path`. Fails with the system's description (a directory is refused as such). With
  /// PipeWriter::Require a named pipe is not waited for: if no process writes to it, the first
  /// read fails with "pipe has no writer".
  static base::Result<InputFile, std::string> open(const std::string& path,
                                                   PipeWriter pipe = PipeWriter::Await);
  InputFile(InputFile&& other) noexcept
      : m_fd(other.m_fd),
        m_size(other.m_size),
        m_probe_pipe(other.m_probe_pipe),
        m_ended(other.m_ended) {
    other.m_fd = -1;
  }
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  ~InputFile();

  /// The size of a regular file when opened; nothing for pipes and devices.
  std::optional<std::size_t> size() const { return m_size; }
  /// Fills `out` as far as the file goes; fewer bytes only at its end, 0 once it is reached.
  /// The end is remembered: a terminal, whose end of input is one keystroke, is not read again.
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out);
  /// Goes back to the first byte, for a regular file. Fails with the system's description.
  base::Result<void, std::string> rewind();

 private:
  friend class HiddenTyping;  // turns off the echo of a terminal being read
  InputFile(int fd, std::optional<std::size_t> size, bool probe_pipe = false)
      : m_fd(fd), m_size(size), m_probe_pipe(probe_pipe) {}
  int m_fd;
  std::optional<std::size_t> m_size;
  bool m_probe_pipe;  // a pipe opened without waiting, not read yet
  bool m_ended = false;
};

/// A file that takes the place of `path` only when complete: written to a new file in the same
/// directory, then renamed over `path` by commit(). Until then the new file has no name on
/// Linux (elsewhere a name of its own, removed when SIGINT, SIGTERM or SIGHUP end the process);
/// dropped uncommitted, nothing of it remains and `path` is left as it was.
/// On POSIX, a FIFO or a character device at `path` (links followed) is not replaced but opened
/// and written as it is: whoever reads it gets the bytes, and sync() and commit() have nothing
/// to flush or rename.
class AtomicFile {
 public:
  /// Creates the new file, or opens the FIFO or character device at `path`. Fails with the
  /// system's description (a directory at `path`, or one a link there leads to, is refused as
  /// such), or with "it is a socket" or "it is a block device", which nothing is written to.
  static base::Result<AtomicFile, std::string> create(const std::string& path);
  AtomicFile(AtomicFile&& other) noexcept
      : m_fd(other.m_fd),
        m_path(std::move(other.m_path)),
        m_temp(std::move(other.m_temp)),
        m_in_place(other.m_in_place) {
    other.m_fd = -1;
    other.m_temp.clear();
  }
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  base::Result<void, std::string> write(std::string_view bytes);
  /// Flushes what was written to the disk, so that the file can take its place whole.
  base::Result<void, std::string> sync();
  /// Flushes the file to the disk, renames it over the target, then flushes the directory that
  /// holds the new name (on POSIX; Windows writes the rename through).
  base::Result<void, std::string> commit();

 private:
  AtomicFile(int fd, std::string path, std::string temp, bool in_place = false)
      : m_fd(fd), m_path(std::move(path)), m_temp(std::move(temp)), m_in_place(in_place) {}
  int m_fd;
  std::string m_path;
  std::string m_temp;  // the new file's own name while it has one
  bool m_in_place;     // the FIFO or device at the path itself, written as it is
};

/// A temporary file for data too large to hold in memory: owner-only and without a name (on
/// Linux O_TMPFILE in $TMPDIR, else /tmp; elsewhere a file unlinked as soon as it is made, on
/// Windows one deleted when closed), so nothing of it outlives the process. Written to its end,
/// then read from the start as often as needed.
class SpoolFile {
 public:
  /// Fails with the system's description.
  static base::Result<SpoolFile, std::string> create();
  SpoolFile(SpoolFile&& other) noexcept : m_fd(other.m_fd), m_size(other.m_size) {
    other.m_fd = -1;
  }
  SpoolFile& operator=(SpoolFile&&) = delete;
  SpoolFile(const SpoolFile&) = delete;
  ~SpoolFile();

  /// Appends at the end. Fails with the system's description.
  base::Result<void, std::string> write(std::span<const std::uint8_t> bytes);
  /// Goes back to the first byte for reading.
  base::Result<void, std::string> rewind();
  /// Fills `out` as far as the file goes; fewer bytes only at its end.
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out);
  /// The bytes written.
  std::uint64_t size() const { return m_size; }

 private:
  explicit SpoolFile(int fd) : m_fd(fd) {}
  int m_fd;
  std::uint64_t m_size = 0;
};

/// Uninitialised memory for a large secret, from pages of the process's own (huge pages where
/// the system offers them: first touches of ordinary pages dominate the cost of large contents).
/// Overwritten with zeros and returned to the system when dropped.
class LargeBuffer {
 public:
  /// Fails with the system's description when the memory cannot be had.
  static base::Result<LargeBuffer, std::string> allocate(std::size_t size);
  LargeBuffer(LargeBuffer&& other) noexcept
      : m_base(other.m_base),
        m_data(other.m_data),
        m_size(other.m_size),
        m_mapped(other.m_mapped),
        m_used(other.m_used) {
    other.m_base = other.m_data = nullptr;
    other.m_size = other.m_mapped = other.m_used = 0;
  }
  LargeBuffer& operator=(LargeBuffer&&) = delete;
  LargeBuffer(const LargeBuffer&) = delete;
  ~LargeBuffer();

  std::span<std::uint8_t> bytes() { return {m_data, m_size}; }
  /// Records how much of the buffer was written, so that only that much needs wiping.
  void set_used(std::size_t used) { m_used = used; }

 private:
  LargeBuffer(std::uint8_t* base, std::uint8_t* data, std::size_t size, std::size_t mapped)
      : m_base(base), m_data(data), m_size(size), m_mapped(mapped), m_used(size) {}
  std::uint8_t* m_base;  // the start of the mapping, before alignment
  std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_mapped;
  std::size_t m_used;
};

}  // namespace platform
