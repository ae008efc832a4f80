#include "seal/blob_input.hpp"

#include <algorithm>
#include <optional>
#include <string>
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

// The failure of a blob file's text that is not canonical, worded as the plain way words it, from
// a verdict on the whole text.
base::Result<void, std::string> text_failure(const TextVerdict::Verdict& verdict,
                                             const std::string& path) {
  if (!verdict.utf8) {
    return base::unexpected("failed to read blob file '" + path +
                            "': " + std::string(platform::kNotUtf8));
  }
  return base::unexpected("invalid blob encoding in file: " + verdict.fault.value_or(""));
}

// The base64url text of a blob, handed to a verdict piece by piece.
class TextToVerdict final : public BlobSink {
 public:
  explicit TextToVerdict(TextVerdict& verdict) : m_verdict(verdict) {}
  base::Result<void, std::string> write(base::ByteView bytes) override {
    TRY(m_encoder.write(bytes));
    m_verdict.feed(m_text);
    m_text.clear();
    return {};
  }
  void finish() {
    m_encoder.finish();
    m_verdict.feed(m_text);
    m_text.clear();
  }

 private:
  TextVerdict& m_verdict;
  std::string m_text;
  TextOfBlob m_encoder{m_text};
};

// No blob text is longer than what `open --url` fetches.
constexpr std::uint64_t kMostTextToWord = std::uint64_t{4} << 30;

// A blob file that cannot be read twice (a pipe, a terminal): its text is decoded as it comes,
// into memory and past the one-pass size into a temporary file, and never held whole. A text
// that is not canonical is put back together (the decoded part encoded again) for a verdict on
// the whole, read on to its end, which words its fault exactly as for a regular file.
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
  // The plain way decodes a text this reader refused only when whitespace beyond ASCII stands at
  // its ends: then it needs the text whole, in memory, as it always did. The rest is kept for
  // that alone: from the start when nothing was decoded before the fault (the whitespace may
  // lead), else only while it is all whitespace. Once it cannot be, it is dropped, so that a
  // folded text, or endless garbage after a blob, costs no memory and no disk.
  std::string rest;
  bool keeping = true;
  const bool fault_leads = !decoder.took_text();
  const auto keep = [&](std::string_view bytes) {
    if (!keeping) {
      return;
    }
    if (!fault_leads && !std::all_of(bytes.begin(), bytes.end(), [](char c) {
          const auto b = static_cast<std::uint8_t>(c);
          return b >= 0x80 || is_blank(b);
        })) {
      keeping = false;
      std::string().swap(rest);
      return;
    }
    rest += bytes;
  };
  TextVerdict verdict(b64::Alphabet::UrlSafe);
  verdict.feed(decoder.leading());
  {
    TextToVerdict encoded(verdict);
    TRY(blob.replay(encoded));
    encoded.finish();
  }
  verdict.feed(decoder.undecoded());
  const std::string blanks(std::size_t{64} << 10, ' ');
  for (std::uint64_t left = decoder.blanks_dropped(); left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, blanks.size()));
    verdict.feed(std::string_view(blanks).substr(0, n));
    left -= n;
  }
  verdict.feed(decoder.after_dropped());
  verdict.feed(decoder.trailing());
  keep(decoder.after_dropped());
  // Endless garbage (a device, a pipe that never ends) is read no further than the largest blob
  // text there is; its fault is worded from what came by then.
  std::uint64_t left = kMostTextToWord;
  while (!verdict.certain()) {
    auto n = file.read(piece);
    if (!n) {
      return read_failure(n.error());
    }
    if (*n == 0 || (!keeping && *n > left)) {
      break;
    }
    left -= std::min<std::uint64_t>(left, *n);
    const std::string_view bytes(reinterpret_cast<const char*>(piece.data()), *n);
    verdict.feed(bytes);
    keep(bytes);
  }
  if (const auto v = verdict.finish(); !v.utf8 || v.fault) {
    return text_failure(v, path);
  }
  if (!keeping) {
    // Not reached: a text with more than whitespace after its fault cannot decode the plain way.
    return base::unexpected(
        std::string("invalid blob encoding in file: the text is not canonical"));
  }
  std::string text = decoder.leading();
  TextOfBlob encoder(text);
  TRY(blob.replay(encoder));
  encoder.finish();
  text += decoder.undecoded();
  text.append(static_cast<std::size_t>(decoder.blanks_dropped()), ' ');
  text += decoder.trailing();  // none when a piece followed the dropped blanks
  text += rest;
  std::string().swap(rest);
  return open_text(std::move(text), path, key, out);
}

// The verdict on a regular file's whole text, read once more in pieces.
base::Result<TextVerdict::Verdict, std::string> verdict_of_file(const std::string& path) {
  auto file = platform::InputFile::open(path, platform::PipeWriter::Require);
  if (!file) {
    return base::unexpected(std::move(file).error());
  }
  TextVerdict verdict(b64::Alphabet::UrlSafe);
  std::vector<std::uint8_t> piece(std::size_t{256} << 10);
  while (!verdict.certain()) {
    TRY_ASSIGN(const std::size_t n, file->read(piece));
    if (n == 0) {
      return verdict.finish();
    }
    verdict.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), n));
  }
  return verdict.finish();
}

}  // namespace

// A regular file is decoded as it is read, once per pass; anything else as a stream. The fault of
// a text that is not canonical is worded from a verdict on the whole, read once more in pieces.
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
    // Worded from a second reading in pieces; only a text the plain way decodes after all
    // (whitespace beyond ASCII at its ends) goes on to be read whole.
    const auto verdict = verdict_of_file(path);
    if (!verdict) {
      return base::unexpected("failed to read blob file '" + path + "': " + verdict.error());
    }
    if (!verdict->utf8 || verdict->fault) {
      return text_failure(*verdict, path);
    }
  }
  return open_text(platform::read_text_file(path, platform::PipeWriter::Require), path, key, out);
}

}  // namespace seal
