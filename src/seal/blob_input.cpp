#include "seal/blob_input.hpp"

#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"
#include "seal/blob_text.hpp"
#include "seal/opener.hpp"

namespace seal {
namespace {

namespace b64 = base::b64;

// The plain way through a blob file's text, which words every fault of the text itself.
base::Result<void, std::string> open_text(const base::Result<std::string, std::string>& text,
                                          const std::string& path, base::ByteView key,
                                          ContentSink& out) {
  if (!text) {
    return base::unexpected("failed to read blob file '" + path + "': " + text.error());
  }
  auto decoded = b64::decode(base::utf8::trim(*text), b64::Alphabet::UrlSafe);
  if (!decoded) {
    return base::unexpected("invalid blob encoding in file: " + decoded.error());
  }
  MemoryBlob blob(*decoded);
  return open_blob(blob, key, out);
}

// A blob file that cannot be read twice (a pipe, a terminal): its text is decoded as it comes,
// into memory and past the one-pass size into a temporary file, and never held whole. A text
// that is not canonical is put back together (the decoded part encoded again) and read on to
// its end, so that its fault is worded exactly as for a regular file.
base::Result<void, std::string> open_stream(platform::InputFile& file, const std::string& path,
                                            base::ByteView key, ContentSink& out) {
  SpooledBlob blob;
  // The tag is checked as the blob arrives, which spares a large one a pass over the spool.
  std::optional<FirstPass> first_pass;
  BlobSink* sink = &blob;
  if (key.size() == kKeyBytes) {
    sink = &first_pass.emplace(blob, key);
  }
  TextDecoder decoder(b64::Alphabet::UrlSafe, Blanks::AtEnds, *sink);
  std::vector<std::uint8_t> piece(std::size_t{256} << 10);
  const auto read_failure = [&path](const std::string& why) {
    return base::unexpected("failed to read blob file '" + path + "': " + why);
  };
  for (;;) {
    auto n = file.read(piece);
    if (!n) {
      return read_failure(n.error());
    }
    auto decoded =
        *n == 0 ? decoder.finish()
                : decoder.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), *n));
    if (!decoded) {
      if (decoder.fault().empty()) {
        return base::unexpected(std::move(decoded).error());
      }
      break;
    }
    if (*n == 0) {
      const auto checked = first_pass ? first_pass->finish() : std::nullopt;
      return open_blob(blob, key, out, kOnePassContentBytes, checked ? &*checked : nullptr);
    }
  }
  std::string text = decoder.leading();
  TextOfBlob encoder(text);
  TRY(blob.replay(encoder));
  encoder.finish();
  text += decoder.undecoded();
  text += decoder.trailing();
  for (;;) {
    auto n = file.read(piece);
    if (!n) {
      return read_failure(n.error());
    }
    if (*n == 0) {
      break;
    }
    text.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  if (!base::utf8::is_valid(text)) {
    return read_failure(std::string(platform::kNotUtf8));
  }
  return open_text(std::move(text), path, key, out);
}

}  // namespace

// A regular file is decoded as it is read, once per pass; anything else as a stream. A text that
// is not canonical takes the plain way, which words its fault.
base::Result<void, std::string> open_blob_file(const std::string& path, base::ByteView key,
                                               ContentSink& out, ProgressMeter& progress) {
  auto file = platform::InputFile::open(path, platform::PipeWriter::Require);
  if (file && !file->size()) {
    return open_stream(*file, path, key, out);
  }
  if (file && *file->size() > 0) {
    BlobFile text(*file, path, progress);
    BlobTextReader blob(text);
    WatchedSink watched(out);
    auto opened = open_blob(blob, key, watched);
    if (opened || !blob.not_canonical() || watched.wrote()) {
      return opened;
    }
  }
  return open_text(platform::read_text_file(path, platform::PipeWriter::Require), path, key, out);
}

}  // namespace seal
