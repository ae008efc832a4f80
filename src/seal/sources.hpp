#pragma once

// Where content and blobs come from and go to, piece by piece: memory, a file, a pipe, content
// whose start was read ahead, and a blob spooled to a temporary file past a memory limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/file_stream.hpp"
#include "seal/blob.hpp"

namespace seal {

/// Reads content piece by piece for `seal_to_text`.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  /// Fills `out` as far as the content goes; 0 at its end. Fails with the whole message text.
  virtual base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

/// Content held in memory, given out piece by piece.
class MemorySource final : public ContentSource {
 public:
  explicit MemorySource(base::ByteView content) : m_rest(content) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

 private:
  base::ByteView m_rest;
};

/// Gives `held` first, then what `rest` holds: content whose start was read ahead.
class HeldThenRest final : public ContentSource {
 public:
  HeldThenRest(base::ByteView held, ContentSource& rest) : m_held(held), m_rest(rest) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

 private:
  MemorySource m_held;
  ContentSource& m_rest;
};

/// Reads the start of `source` into `held`, at most `most` bytes, in memory that grows only as
/// far as the content goes; what was read is wiped where it was each time it moves to a larger
/// buffer. Gives the bytes read, fewer than `most` only when the source ended. Fails with the
/// source's text.
base::Result<std::size_t, std::string> read_head(ContentSource& source, base::SecretBytes& held,
                                                 std::size_t most);

/// Takes the blob text piece by piece from `seal_to_text`.
class TextSink {
 public:
  virtual ~TextSink() = default;
  /// Fails with the whole message text.
  virtual base::Result<void, std::string> write(std::string_view text) = 0;
};

/// Reads until `out` is full or the source ends.
base::Result<std::size_t, std::string> read_fully(ContentSource& source,
                                                  std::span<std::uint8_t> out);

/// A source that can be read again from its start.
class RereadableSource : public ContentSource {
 public:
  /// Goes back to the first byte. Fails with the whole message text.
  virtual base::Result<void, std::string> rewind() = 0;
  /// An upper bound of the bytes that reading gives.
  virtual std::uint64_t size_at_most() const = 0;
  /// All of the bytes when the source holds them in memory, which the caller may then change
  /// (an opening decrypts them in place); nothing otherwise.
  virtual std::optional<std::span<std::uint8_t>> in_memory() { return std::nullopt; }
};

/// A blob held in memory.
class MemoryBlob final : public RereadableSource {
 public:
  explicit MemoryBlob(std::span<std::uint8_t> blob) : m_blob(blob) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  base::Result<void, std::string> rewind() override;
  std::uint64_t size_at_most() const override { return m_blob.size(); }
  std::optional<std::span<std::uint8_t>> in_memory() override { return m_blob; }

 private:
  std::span<std::uint8_t> m_blob;
  std::size_t m_read = 0;
};

/// Takes a blob piece by piece as it is decoded or received.
class BlobSink {
 public:
  virtual ~BlobSink() = default;
  /// Fails with the whole message text.
  virtual base::Result<void, std::string> write(base::ByteView bytes) = 0;
};

/// A blob kept in memory up to a limit, and what comes beyond it in an unnamed owner-only
/// temporary file (platform::SpoolFile): memory stays bounded whatever the blob's size. The part
/// in memory stays there, which spares the file system a copy of it on the way in and out.
/// Written to its end, then read as a RereadableSource.
class SpooledBlob final : public BlobSink, public RereadableSource {
 public:
  explicit SpooledBlob(std::size_t memory_limit = kOnePassContentBytes + kNonceBytes + kTagBytes)
      : m_limit(memory_limit) {}
  /// Fails with "cannot create a temporary file: " or "cannot write a temporary file: " + the
  /// system's description.
  base::Result<void, std::string> write(base::ByteView bytes) override;
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  base::Result<void, std::string> rewind() override;
  std::uint64_t size_at_most() const override;
  std::optional<std::span<std::uint8_t>> in_memory() override;
  /// Whether the blob went to the temporary file.
  bool spooled() const { return m_spool.has_value(); }
  /// Whether a write of `bytes` more would stay in memory.
  bool stays_in_memory(std::size_t bytes) const { return !m_spool && bytes <= m_limit - m_used; }
  /// The part of the blob held in memory: all of it written so far, unless it was spooled.
  base::ByteView memory_part() {
    return m_memory ? base::ByteView(m_memory->bytes().data(), m_used) : base::ByteView();
  }
  /// Sends what comes from now on to the temporary file: for a blob known to be large before it
  /// arrives.
  base::Result<void, std::string> spool_now();
  /// The blob as written so far, from its start, to `out`; for a caller that must see it again.
  base::Result<void, std::string> replay(BlobSink& out);

 private:
  std::size_t m_limit;
  std::optional<platform::LargeBuffer> m_memory;  // reserved at the limit; pages come as used
  std::size_t m_used = 0;
  std::size_t m_read = 0;
  std::optional<platform::SpoolFile> m_spool;
};

/// Takes content piece by piece as an opening releases it.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  /// Fails with the whole message text.
  virtual base::Result<void, std::string> write(base::ByteView content) = 0;
};

/// Told how far a reading has come (a progress line on a terminal, say).
class ProgressMeter {
 public:
  virtual ~ProgressMeter() = default;
  /// The reading of `total` bytes starts.
  virtual void begin(std::uint64_t total) = 0;
  virtual void advance(std::size_t bytes) = 0;
  /// The reading ended, or the first pass over a rereadable source did.
  virtual void clear() = 0;
};

/// A meter that shows nothing.
class NoProgress final : public ProgressMeter {
 public:
  void begin(std::uint64_t) override {}
  void advance(std::size_t) override {}
  void clear() override {}
};

/// Content read from an opened file (or a pipe, or a terminal); failures name the path.
class FileSource final : public ContentSource {
 public:
  FileSource(platform::InputFile& file, std::string path) : m_file(file), m_path(std::move(path)) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

 private:
  platform::InputFile& m_file;
  std::string m_path;
};

/// Counts what a source gives, towards a meter.
class CountedSource final : public ContentSource {
 public:
  CountedSource(ContentSource& source, ProgressMeter& progress)
      : m_source(source), m_progress(progress) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  /// Bytes given so far.
  std::uint64_t total() const { return m_total; }

 private:
  ContentSource& m_source;
  ProgressMeter& m_progress;
  std::uint64_t m_total = 0;
};

/// The content to seal: a message given in memory, or a file opened by path (a pipe or a
/// terminal included).
struct ContentInput {
  std::optional<MemorySource> memory;
  std::optional<platform::InputFile> file;
  std::optional<FileSource> file_source;
  ContentSource* source = nullptr;
  std::optional<std::uint64_t> size;  // unknown for pipes and terminals
};

/// Opens `message` when given, else the file at `path`: "failed to read '<path>': ...".
base::Result<void, std::string> open_content(ContentInput& content, const std::string* message,
                                             const std::string& path);

/// A blob file read again from its start for each pass over it, with the first pass counted on
/// the meter (the second one writes the content, which may go to the same terminal).
class BlobFile final : public RereadableSource {
 public:
  BlobFile(platform::InputFile& file, std::string path, ProgressMeter& progress);
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  base::Result<void, std::string> rewind() override;
  std::uint64_t size_at_most() const override { return m_file.size().value_or(0); }

 private:
  platform::InputFile& m_file;
  std::string m_path;
  ProgressMeter& m_progress;
  bool m_counting = true;
  bool m_read_any = false;
};

/// A text written to an unnamed temporary file and read back from it.
class SpoolText final : public TextSink, public ContentSource {
 public:
  explicit SpoolText(platform::SpoolFile spool) : m_spool(std::move(spool)) {}
  /// "cannot write a temporary file: ..."
  base::Result<void, std::string> write(std::string_view text) override;
  /// "cannot read a temporary file: ..."
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  base::Result<void, std::string> rewind();
  std::uint64_t size() const { return m_spool.size(); }

 private:
  platform::SpoolFile m_spool;
};

/// Passes content on to another sink and remembers whether any went out.
class WatchedSink final : public ContentSink {
 public:
  explicit WatchedSink(ContentSink& out) : m_out(out) {}
  base::Result<void, std::string> write(base::ByteView content) override {
    m_wrote = m_wrote || !content.empty();
    return m_out.write(content);
  }
  bool wrote() const { return m_wrote; }

 private:
  ContentSink& m_out;
  bool m_wrote = false;
};

}  // namespace seal
