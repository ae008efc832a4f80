/*
 * Implements the content sources and blob sinks: readers over memory, files and temporary spool
 * files, a reader that fills a span, and a head reader with a growing buffer. SpooledBlob keeps
 * writes in a buffer reserved at its limit until one would not fit, or until spool_now is called.
 * From then on every write goes to the spool file. Reads give the memory part and then the file,
 * so a blob is written to its end before it is read. BlobFile counts only the first pass over a
 * file on the meter.
 */
#include "seal/sources.hpp"

#include <algorithm>
#include <cstring>

#include "base/try.hpp"
#include "platform/crypto.hpp"

namespace seal {

// Reads until `out` is full or the source ends.
base::Result<std::size_t, std::string> read_fully(ContentSource& source,
                                                  std::span<std::uint8_t> out) {
  std::size_t used = 0;
  while (used < out.size()) {
    TRY_ASSIGN(const std::size_t n, source.read(out.subspan(used)));
    // A source may give less than asked, so the loop keeps reading; 0 is the source's end, not an
    // error.
    if (n == 0) {
      break;
    }
    used += n;
  }
  return used;
}

base::Result<std::size_t, std::string> MemoryBlob::read(std::span<std::uint8_t> out) {
  // m_read never passes the blob's size, so the subtraction cannot wrap, and reading at the end
  // gives 0.
  const std::size_t n = std::min(out.size(), m_blob.size() - m_read);
  std::copy_n(m_blob.begin() + static_cast<std::ptrdiff_t>(m_read), n, out.begin());
  m_read += n;
  return n;
}

base::Result<void, std::string> MemoryBlob::rewind() {
  m_read = 0;
  return {};
}

base::Result<void, std::string> SpooledBlob::spool_now() {
  if (m_spool) {
    return {};
  }
  auto spool = platform::SpoolFile::create();
  if (!spool) {
    return base::unexpected("cannot create a temporary file: " + spool.error());
  }
  m_spool.emplace(std::move(spool).value());
  return {};
}

base::Result<void, std::string> SpooledBlob::write(base::ByteView bytes) {
  // Once a write does not fit, it goes to the file along with every later write. The memory keeps
  // what it already holds. With a limit of 100 and 90 bytes used, a 20-byte write goes wholly to
  // the file.
  if (stays_in_memory(bytes.size())) {
    if (!m_memory) {
      // The buffer is allocated at the full limit on the first in-memory write, so later writes up
      // to the limit never reallocate.
      auto memory = platform::LargeBuffer::allocate(m_limit);
      if (!memory) {
        return base::unexpected("out of memory: " + memory.error());
      }
      m_memory.emplace(std::move(memory).value());
      m_memory->set_used(0);
    }
    std::copy(bytes.begin(), bytes.end(),
              m_memory->bytes().begin() + static_cast<std::ptrdiff_t>(m_used));
    m_used += bytes.size();
    m_memory->set_used(m_used);
    return {};
  }
  TRY(spool_now());
  if (auto r = m_spool->write(bytes); !r) {
    return base::unexpected("cannot write a temporary file: " + r.error());
  }
  return {};
}

base::Result<std::size_t, std::string> SpooledBlob::read(std::span<std::uint8_t> out) {
  // m_used counts only the bytes held in memory, so these are always given before any byte of the
  // file.
  if (m_read < m_used) {
    const std::size_t n = std::min(out.size(), m_used - m_read);
    std::copy_n(m_memory->bytes().begin() + static_cast<std::ptrdiff_t>(m_read), n, out.begin());
    m_read += n;
    return n;
  }
  // Never spooled and the memory part is read: the blob's end.
  if (!m_spool) {
    return 0;
  }
  auto n = m_spool->read(out);
  if (!n) {
    return base::unexpected("cannot read a temporary file: " + n.error());
  }
  return *n;
}

base::Result<void, std::string> SpooledBlob::rewind() {
  // Both cursors go back because a read drains the memory part before the file.
  m_read = 0;
  if (m_spool) {
    if (auto r = m_spool->rewind(); !r) {
      return base::unexpected("cannot read a temporary file: " + r.error());
    }
  }
  return {};
}

std::uint64_t SpooledBlob::size_at_most() const {
  return m_used + (m_spool ? m_spool->size() : 0);
}

std::optional<std::span<std::uint8_t>> SpooledBlob::in_memory() {
  // A spooled blob is split between memory and the file, so no single span holds it. An empty span
  // means nothing was written.
  if (m_spool) {
    return std::nullopt;
  }
  if (!m_memory) {
    return std::span<std::uint8_t>();
  }
  return m_memory->bytes().first(m_used);
}

base::Result<void, std::string> SpooledBlob::replay(BlobSink& out) {
  if (!m_spool) {
    // A blob held in memory goes out in one write, and an empty blob writes nothing.
    return m_memory ? out.write(m_memory->bytes().first(m_used))
                    : base::Result<void, std::string>{};
  }
  // This moves the read position: after replay it stands at the blob's end.
  TRY(rewind());
  std::vector<std::uint8_t> piece(kPassPiece);
  for (;;) {
    TRY_ASSIGN(const std::size_t n, read(piece));
    if (n == 0) {
      return {};
    }
    TRY(out.write(base::ByteView(piece.data(), n)));
  }
}

base::Result<std::size_t, std::string> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), m_rest.size());
  std::copy_n(m_rest.begin(), n, out.begin());
  m_rest = m_rest.subspan(n);
  return n;
}

base::Result<std::size_t, std::string> HeldThenRest::read(std::span<std::uint8_t> out) {
  TRY_ASSIGN(const std::size_t n, m_held.read(out));
  // The held bytes come first; only once they give 0 is the rest read. An empty `held` passes
  // straight through.
  return n > 0 ? n : m_rest.read(out);
}

base::Result<std::size_t, std::string> read_head(ContentSource& source, base::SecretBytes& held,
                                                 std::size_t most) {
  // Most contents are a few bytes, and fresh memory costs more to touch than they take to seal:
  // the buffer starts small.
  std::size_t used = 0;
  // Room starts at 16 KiB, or `most` if that is smaller, and quadruples up to `most`. With `most`
  // of 300 KiB, the rooms are 16, 64, 256 and 300 KiB. A 20-byte source stops at the first room
  // with 20.
  for (std::size_t room = std::min<std::size_t>(std::size_t{16} << 10, most);;
       room = std::min(room * 4, most)) {
    base::SecretBytes larger{base::Bytes(room)};
    std::copy_n(held.bytes().begin(), used, larger.mutable_bytes().begin());
    held = std::move(larger);  // wipes the bytes where they were
    TRY_ASSIGN(const std::size_t n,
               read_fully(source, std::span(held.mutable_bytes()).subspan(used, room - used)));
    used += n;
    // A room left unfilled means the source ended. A room equal to `most` is the cap, even if more
    // content follows.
    if (used < room || room == most) {
      return used;
    }
  }
}

base::Result<std::size_t, std::string> FileSource::read(std::span<std::uint8_t> out) {
  auto n = m_file.read(out);
  if (!n) {
    return base::unexpected("failed to read '" + m_path + "': " + n.error());
  }
  return *n;
}

base::Result<std::size_t, std::string> CountedSource::read(std::span<std::uint8_t> out) {
  auto n = m_source.read(out);
  if (n) {
    // Only successful reads are counted, and a failure passes through unchanged.
    m_progress.advance(*n);
    m_total += *n;
  }
  return n;
}

base::Result<void, std::string> open_content(ContentInput& content, const std::string* message,
                                             const std::string& path) {
  // A given message takes precedence, and `path` is then ignored.
  if (message) {
    content.source = &content.memory.emplace(base::as_bytes(*message));
    content.size = message->size();
    return {};
  }
  auto file = platform::InputFile::open(path);
  if (!file) {
    return base::unexpected("failed to read '" + path + "': " + file.error());
  }
  content.file.emplace(std::move(file).value());
  // `source` points into `content`'s own members, so `content` must stay where it is while the
  // source is in use.
  content.source = &content.file_source.emplace(*content.file, path);
  content.size = content.file->size();
  return {};
}

BlobFile::BlobFile(platform::InputFile& file, std::string path, ProgressMeter& progress)
    : m_file(file), m_path(std::move(path)), m_progress(progress) {
  // A file of unknown size (a pipe, say) starts the meter at 0.
  m_progress.begin(file.size().value_or(0));
}

base::Result<std::size_t, std::string> BlobFile::read(std::span<std::uint8_t> out) {
  auto n = m_file.read(out);
  if (!n) {
    return base::unexpected("failed to read blob file '" + m_path + "': " + n.error());
  }
  if (m_counting) {
    m_progress.advance(*n);
  }
  m_read_any = m_read_any || *n > 0;
  return *n;
}

base::Result<void, std::string> BlobFile::rewind() {
  // Rewinding after any byte was read ends the counted pass. A rewind before any read leaves the
  // first pass still to be counted.
  if (m_read_any) {
    m_progress.clear();
    m_counting = false;
  }
  if (auto r = m_file.rewind(); !r) {
    return base::unexpected("failed to read blob file '" + m_path + "': " + r.error());
  }
  return {};
}

base::Result<void, std::string> SpoolText::write(std::string_view text) {
  if (auto r = m_spool.write(base::as_bytes(text)); !r) {
    return base::unexpected("cannot write a temporary file: " + r.error());
  }
  return {};
}

base::Result<std::size_t, std::string> SpoolText::read(std::span<std::uint8_t> out) {
  auto n = m_spool.read(out);
  if (!n) {
    return base::unexpected("cannot read a temporary file: " + n.error());
  }
  return n;
}

base::Result<void, std::string> SpoolText::rewind() {
  if (auto r = m_spool.rewind(); !r) {
    return base::unexpected("cannot read a temporary file: " + r.error());
  }
  return {};
}

}  // namespace seal
