#include "cli/seal_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/secret.hpp"
#include "base/terminal_text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "cli/hints.hpp"
#include "platform/crypto.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "platform/terminal.hpp"
#include "seal/seal.hpp"

namespace cli {

namespace {

namespace b64 = base::b64;
using base::SecretText;

base::SecretText key_text(const base::Secret32& key) {
  return SecretText(b64::encode(key.bytes(), b64::Alphabet::UrlSafe));
}

// Prints a line holding the key, leaving no copy of it behind.
Outcome print_secret(const SecretText& line) {
  return print_out(line.view());
}

class FileSource final : public seal::ContentSource {
 public:
  FileSource(platform::InputFile& file, std::string path) : m_file(file), m_path(std::move(path)) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    auto n = m_file.read(out);
    if (!n) {
      return base::unexpected("failed to read '" + m_path + "': " + n.error());
    }
    return *n;
  }

 private:
  platform::InputFile& m_file;
  std::string m_path;
};

// Content over this size shows how far sealing or opening has come, on a terminal.
constexpr std::uint64_t kProgressFrom = std::uint64_t{64} << 20;

// One line on standard error, rewritten in place as the work advances and cleared before the
// result: "Sealing: 42% of 1000 MiB".
class Progress {
 public:
  Progress(std::string_view verb, std::uint64_t total, bool quiet)
      : m_verb(verb),
        m_total(total),
        m_on(!quiet && total > kProgressFrom && platform::is_terminal(platform::StdStream::Err)) {
    advance(0);  // shown from the start, whatever size the first piece read has
  }
  ~Progress() { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void advance(std::size_t n) {
    if (!m_on) {
      return;
    }
    m_done += n;
    const std::uint64_t percent = std::min<std::uint64_t>(100, m_done * 100 / m_total);
    if (percent == m_shown) {
      return;
    }
    m_shown = percent;
    m_line =
        m_verb + ": " + std::to_string(percent) + "% of " + std::to_string(m_total >> 20) + " MiB";
    print_err("\r" + m_line);
  }
  void clear() {
    if (m_on && !m_line.empty()) {
      std::string out(1, '\r');
      out.append(m_line.size(), ' ').push_back('\r');
      print_err(out);
      m_line.clear();
    }
  }

 private:
  std::string m_verb;
  std::uint64_t m_total;
  bool m_on;
  std::uint64_t m_done = 0;
  std::uint64_t m_shown = 101;  // nothing shown yet
  std::string m_line;
};

// Counts what a source gives towards its progress line.
class CountedSource final : public seal::ContentSource {
 public:
  CountedSource(seal::ContentSource& source, Progress& progress)
      : m_source(source), m_progress(progress) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    auto n = m_source.read(out);
    if (n) {
      m_progress.advance(*n);
      m_total += *n;
    }
    return n;
  }
  /// Bytes given so far.
  std::uint64_t total() const { return m_total; }

 private:
  seal::ContentSource& m_source;
  Progress& m_progress;
  std::uint64_t m_total = 0;
};

class StdoutSink final : public seal::TextSink {
 public:
  base::Result<void, std::string> write(std::string_view text) override { return print_out(text); }
};

class FileSink final : public seal::TextSink {
 public:
  FileSink(platform::AtomicFile file, std::string path)
      : m_file(std::move(file)), m_path(std::move(path)) {}
  base::Result<void, std::string> write(std::string_view text) override {
    return described(m_file.write(text));
  }
  base::Result<void, std::string> sync() { return described(m_file.sync()); }
  base::Result<void, std::string> commit() { return described(m_file.commit()); }

 private:
  base::Result<void, std::string> described(base::Result<void, std::string> r) const {
    if (!r) {
      return base::unexpected("failed to write '" + m_path + "': " + r.error());
    }
    return {};
  }
  platform::AtomicFile m_file;
  std::string m_path;
};

// A blob file read again from its start for each pass over it, with the progress of the first
// pass on a terminal (the second one writes the content, which may go to the same terminal).
class BlobFile final : public seal::RereadableSource {
 public:
  BlobFile(platform::InputFile& file, std::string path, bool quiet)
      : m_file(file),
        m_path(std::move(path)),
        m_progress("Opening", file.size().value_or(0), quiet) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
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
  base::Result<void, std::string> rewind() override {
    if (m_read_any) {
      m_progress.clear();
      m_counting = false;
    }
    if (auto r = m_file.rewind(); !r) {
      return base::unexpected("failed to read blob file '" + m_path + "': " + r.error());
    }
    return {};
  }
  std::uint64_t size_at_most() const override { return m_file.size().value_or(0); }

 private:
  platform::InputFile& m_file;
  std::string m_path;
  Progress m_progress;
  bool m_counting = true;
  bool m_read_any = false;
};

// Opened content on its way to standard output. A terminal gets it in the program's notation
// for outside text, with a character that a piece cuts in two held back for the next piece so
// that it is not shown as two ill-formed halves; pipes and files get the bytes as they are.
class ContentOutput final : public seal::ContentSink {
 public:
  explicit ContentOutput(bool terminal) : m_terminal(terminal) {}
  ContentOutput(const ContentOutput&) = delete;
  ContentOutput& operator=(const ContentOutput&) = delete;
  ~ContentOutput() override { platform::wipe(std::span<char>(m_held)); }

  base::Result<void, std::string> write(base::ByteView content) override {
    m_wrote = m_wrote || !content.empty();
    if (!m_terminal) {
      return print_out(base::as_text(content));
    }
    m_held.append(base::as_text(content));
    const std::size_t cut = m_held.size() - incomplete_tail(m_held);
    auto printed = show(std::string_view(m_held).substr(0, cut));
    platform::wipe(std::span<char>(m_held.data(), cut));
    m_held.erase(0, cut);
    return printed;
  }
  /// Shows what was held back; the content is complete.
  Outcome finish() {
    auto printed = show(m_held);
    platform::wipe(std::span<char>(m_held));
    m_held.clear();
    return printed;
  }
  bool wrote() const { return m_wrote; }

 private:
  static Outcome show(std::string_view text) {
    if (text.empty()) {
      return {};
    }
    std::string shown = base::terminal::visible(text, base::terminal::TextShape::Message);
    auto printed = print_out(shown);
    platform::wipe(std::span<char>(shown));
    return printed;
  }
  // Bytes at the end of `text` that begin a UTF-8 character without finishing it.
  static std::size_t incomplete_tail(std::string_view text) {
    for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
      const auto b = static_cast<std::uint8_t>(text[text.size() - k]);
      if (b < 0x80) {
        return 0;
      }
      if (b >= 0xc0) {
        const std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        return length > k ? k : 0;
      }
    }
    return 0;
  }
  bool m_terminal;
  bool m_wrote = false;
  std::string m_held;
};

// Base64url text of a blob given in pieces of any size.
class TextOfBlob final : public seal::BlobSink {
 public:
  explicit TextOfBlob(std::string& out) : m_out(out) {}
  base::Result<void, std::string> write(base::ByteView bytes) override {
    m_carry.insert(m_carry.end(), bytes.begin(), bytes.end());
    const std::size_t whole = m_carry.size() / 3 * 3;
    append(base::ByteView(m_carry.data(), whole));
    m_carry.erase(m_carry.begin(), m_carry.begin() + static_cast<std::ptrdiff_t>(whole));
    return {};
  }
  void finish() {
    append(m_carry);
    m_carry.clear();
  }

 private:
  void append(base::ByteView bytes) {
    const std::size_t at = m_out.size();
    m_out.resize(at + b64::encoded_size(bytes.size()));
    b64::encode_into(bytes, m_out.data() + at, b64::Alphabet::UrlSafe);
  }
  std::string& m_out;
  base::Bytes m_carry;
};

// The plain way through a blob file's text, which words every fault of the text itself.
Outcome open_text(const base::Result<std::string, std::string>& text, const std::string& path,
                  base::ByteView key, ContentOutput& output) {
  if (!text) {
    return base::unexpected("failed to read blob file '" + path + "': " + text.error());
  }
  auto decoded = b64::decode(base::utf8::trim(*text), b64::Alphabet::UrlSafe);
  if (!decoded) {
    return base::unexpected("invalid blob encoding in file: " + decoded.error());
  }
  seal::MemoryBlob blob(*decoded);
  TRY(seal::open_blob(blob, key, output));
  return output.finish();
}

// A blob file that cannot be read twice (a pipe, a terminal): its text is decoded as it comes,
// into memory and past the one-pass size into a temporary file, and never held whole. A text
// that is not canonical is put back together (the decoded part encoded again) and read on to
// its end, so that its fault is worded exactly as for a regular file.
Outcome open_stream(platform::InputFile& file, const std::string& path, base::ByteView key,
                    ContentOutput& output) {
  seal::SpooledBlob blob;
  // The tag is checked as the blob arrives, which spares a large one a pass over the spool.
  std::optional<seal::FirstPass> first_pass;
  seal::BlobSink* sink = &blob;
  if (key.size() == seal::kKeyBytes) {
    sink = &first_pass.emplace(blob, key);
  }
  seal::TextDecoder decoder(b64::Alphabet::UrlSafe, seal::Blanks::AtEnds, *sink);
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
      TRY(seal::open_blob(blob, key, output, seal::kOnePassContentBytes,
                          checked ? &*checked : nullptr));
      return output.finish();
    }
  }
  std::string text = decoder.leading();
  TextOfBlob encoder(text);
  TRY(blob.replay(encoder));
  encoder.finish();
  text += decoder.undecoded();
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
  return open_text(std::move(text), path, key, output);
}

// A blob file: a regular file is decoded as it is read, once per pass; anything else as a
// stream. A text that is not canonical takes the plain way, which words its fault.
Outcome open_file(const std::string& path, base::ByteView key, bool quiet, ContentOutput& output) {
  auto file = platform::InputFile::open(path, platform::PipeWriter::Require);
  if (file && !file->size()) {
    return open_stream(*file, path, key, output);
  }
  if (file && *file->size() > 0) {
    BlobFile text(*file, path, quiet);
    seal::BlobTextReader blob(text);
    auto opened = seal::open_blob(blob, key, output);
    if (opened) {
      return output.finish();
    }
    if (!blob.not_canonical() || output.wrote()) {
      return opened;
    }
  }
  return open_text(platform::read_text_file(path, platform::PipeWriter::Require), path, key,
                   output);
}

}  // namespace

namespace {

// Where the content comes from, opened and ready to be read piece by piece.
struct Content {
  std::optional<seal::MemorySource> memory;
  std::optional<platform::InputFile> file;
  std::optional<FileSource> file_source;
  seal::ContentSource* source = nullptr;
  std::optional<std::uint64_t> size;  // unknown for pipes and terminals
};

base::Result<void, std::string> open_content(Content& content, const std::string* message,
                                             const std::string& path) {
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
  content.source = &content.file_source.emplace(*content.file, path);
  content.size = content.file->size();
  return {};
}

// Reads the content as `read` asks, with what a person typing it needs: a prompt, and no echo
// of the secret on the screen (given back whatever way the reading ends).
template <class Read>
auto reading_content(Content& content, Read read) {
  std::optional<platform::HiddenTyping> hidden;
  if (content.file) {
    hidden.emplace(*content.file);
    if (hidden->active()) {
      print_err(std::string("Type the secret, then ") + platform::kEndOfInputKeys + "\n");
    }
  }
  return read();
}

// A person at a terminal is told when there was nothing to seal (typically Ctrl+D pressed at
// once); scripts see the same bytes as ever.
void warn_if_empty(std::uint64_t sealed, bool quiet) {
  if (sealed == 0 && !quiet && platform::is_terminal(platform::StdStream::Err)) {
    print_err("orvane-elite: warning: the sealed content is empty (0 bytes)\n");
  }
}

// Content of unknown size (a pipe or a terminal) up to this much is held in memory before the
// upload, whose length must be announced first; past it, the content's blob is sealed into a
// temporary file (its ciphertext, never the content) and sent from there, so that memory stays
// bounded however much comes.
constexpr std::size_t kHeldForUpload = std::size_t{16} << 20;

// Counts what a content of unknown size gives, and refuses it once more has come than can be
// fetched back.
class Uploadable final : public seal::ContentSource {
 public:
  explicit Uploadable(seal::ContentSource& source) : m_source(source) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    TRY_ASSIGN(const std::size_t n, m_source.read(out));
    m_count += n;
    if (m_count > seal::max_upload_content()) {
      return base::unexpected(
          seal::check_uploadable(seal::max_upload_content(), seal::SizeKnown::AtLeast).error());
    }
    return n;
  }
  std::uint64_t count() const { return m_count; }

 private:
  seal::ContentSource& m_source;
  std::uint64_t m_count = 0;
};

// The blob's text, written to and read back from the temporary file.
class SpoolText final : public seal::TextSink, public seal::ContentSource {
 public:
  explicit SpoolText(platform::SpoolFile spool) : m_spool(std::move(spool)) {}
  base::Result<void, std::string> write(std::string_view text) override {
    if (auto r = m_spool.write(base::as_bytes(text)); !r) {
      return base::unexpected("cannot write a temporary file: " + r.error());
    }
    return {};
  }
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    auto n = m_spool.read(out);
    if (!n) {
      return base::unexpected("cannot read a temporary file: " + n.error());
    }
    return n;
  }
  base::Result<void, std::string> rewind() {
    if (auto r = m_spool.rewind(); !r) {
      return base::unexpected("cannot read a temporary file: " + r.error());
    }
    return {};
  }
  std::uint64_t size() const { return m_spool.size(); }

 private:
  platform::SpoolFile m_spool;
};

// Seals and uploads content whose size shows only as it is read; gives the upload and the
// content's size.
base::Result<std::pair<seal::Uploaded, std::uint64_t>, std::string> upload_unknown_size(
    seal::ContentSource& source, const std::string& server, std::uint64_t ttl) {
  base::SecretBytes head;
  TRY_ASSIGN(const std::size_t head_bytes, seal::read_head(source, head, kHeldForUpload + 1));
  const base::ByteView held = head.view().first(head_bytes);
  if (head_bytes <= kHeldForUpload) {
    seal::MemorySource memory(held);
    TRY_ASSIGN(seal::Uploaded uploaded,
               seal::seal_and_upload(platform::system_http(), server, memory, head_bytes, ttl,
                                     platform::os_random()));
    return std::pair(std::move(uploaded), std::uint64_t{head_bytes});
  }
  auto spool = platform::SpoolFile::create();
  if (!spool) {
    return base::unexpected("cannot create a temporary file: " + spool.error());
  }
  SpoolText text(std::move(spool).value());
  seal::HeldThenRest rest(held, source);
  Uploadable content(rest);
  TRY_ASSIGN(base::Secret32 key, seal::seal_to_text(content, text, platform::os_random()));
  TRY(text.rewind());
  TRY_ASSIGN(std::string id,
             seal::upload_blob_text(platform::system_http(), server, text, text.size(), ttl));
  return std::pair(seal::Uploaded{std::move(id), std::move(key)}, content.count());
}

}  // namespace

Outcome cmd_seal(Args args) {
  platform::reserve_standard_streams();
  const bool quiet = has_flag(args, "--quiet");
  const auto message = flag_value(args, "--message");
  std::string path;
  if (!message) {
    auto file = flag_value(args, "--file");
    if (!file) {
      return base::unexpected(std::string("seal requires --message <text> or --file <path>"));
    }
    path = std::move(file).value();
  }
  std::uint64_t ttl = seal::kDefaultTtlSeconds;
  if (const auto value = flag_value(args, "--ttl")) {
    ttl = seal::parse_ttl(*value);
  }
  const auto server = flag_value(args, "--upload");
  std::optional<std::string> output;
  if (auto value = flag_value(args, "--output"); value && !server) {
    output = std::move(value).value();
  }
  // Checked before anything is read: sealing a file into itself would replace the only copy of
  // the content with a blob, and leave no key if the key could not be shown.
  if (output && !message && platform::same_file(path, *output)) {
    return base::unexpected("failed to write '" + *output + "': it is the same file as --file '" +
                            path + "', whose content the blob would replace");
  }
  if (server) {
    TRY(seal::check_server_url(*server));
  }

  Content content;
  TRY(open_content(content, message ? &message.value() : nullptr, path));
  if (server && content.size) {
    TRY(seal::check_uploadable(*content.size));
  }
  Progress progress("Sealing", content.size.value_or(0), quiet);
  CountedSource counted(*content.source, progress);

  if (server) {
    // The upload announces its length first: content of unknown size is held, or sealed into a
    // temporary file, before the request.
    const auto upload = [&](seal::ContentSource& source, std::uint64_t size) {
      return hints::request_checked(hints::Server::BurnServer, *server,
                                    seal::seal_and_upload(platform::system_http(), *server, source,
                                                          size, ttl, platform::os_random()));
    };
    std::uint64_t size = content.size.value_or(0);
    base::Result<seal::Uploaded, std::string> sent = base::unexpected(std::string());
    if (content.size) {
      sent = reading_content(content, [&] { return upload(counted, size); });
    } else {
      auto unknown =
          reading_content(content, [&] { return upload_unknown_size(counted, *server, ttl); });
      if (unknown) {
        size = unknown->second;
        sent = std::move(unknown->first);
      } else {
        sent = base::unexpected(std::move(unknown).error());
      }
      sent = hints::request_checked(hints::Server::BurnServer, *server, std::move(sent));
    }
    TRY_ASSIGN(const seal::Uploaded uploaded, std::move(sent));
    progress.clear();
    const std::string url = seal::retrieval_url(*server, uploaded.id);
    const SecretText key = key_text(uploaded.key);
    TRY(print_secret(SecretText(url + "\n" + key.text() + "\n")));
    if (!quiet) {
      print_err(
          "---\nBlob uploaded. Retrieval URL printed on line 1.\nKey printed on line 2 (share "
          "separately).\nRecipient can retrieve once. After first retrieval, the blob is "
          "destroyed.\n");
    }
    warn_if_empty(size, quiet);
    return {};
  }

  if (output) {
    auto file = platform::AtomicFile::create(*output);
    if (!file) {
      return base::unexpected("failed to write '" + *output + "': " + file.error());
    }
    FileSink sink(std::move(file).value(), *output);
    TRY_ASSIGN(const base::Secret32 key, reading_content(content, [&] {
                 return seal::seal_to_text(counted, sink, platform::os_random());
               }));
    TRY(sink.sync());
    progress.clear();
    // The key goes out before the blob takes its place: a blob whose key could not be shown
    // must not replace anything.
    const SecretText text = key_text(key);
    TRY(print_secret(SecretText(text.text() + "\n")));
    TRY(sink.commit());
    if (!quiet) {
      print_err("Sealed blob written to: " + *output + "\n");
      print_err("---\nKey printed on line 1 (share via secure out-of-band channel).\n");
    }
    warn_if_empty(counted.total(), quiet);
    return {};
  }

  StdoutSink sink;
  TRY_ASSIGN(const base::Secret32 key, reading_content(content, [&] {
               return seal::seal_to_text(counted, sink, platform::os_random());
             }));
  progress.clear();
  const SecretText text = key_text(key);
  TRY(print_secret(SecretText("\n" + text.text() + "\n")));
  if (!quiet) {
    print_err(
        "---\nBlob printed on line 1. Key printed on line 2.\nShare the blob via any channel. "
        "Share the key separately via a secure channel.\n");
  }
  warn_if_empty(counted.total(), quiet);
  return {};
}

Outcome cmd_open(Args args) {
  TRY_ASSIGN(std::string key_value, flag_value(args, "--key"));
  const SecretText key_input(std::move(key_value));
  auto decoded_key = b64::decode(key_input.view(), b64::Alphabet::UrlSafe);
  if (!decoded_key) {
    return base::unexpected("invalid key encoding: " + decoded_key.error());
  }
  base::SecretBytes key(std::move(decoded_key).value());

  ContentOutput output(platform::is_terminal(platform::StdStream::Out));
  Outcome opened;
  if (const auto url = flag_value(args, "--url")) {
    seal::SpooledBlob blob;
    std::optional<seal::FirstPass> first_pass;
    if (key.bytes().size() == seal::kKeyBytes) {
      first_pass.emplace(blob, key.bytes());
    }
    TRY(hints::request_checked(hints::Server::BurnServer, *url,
                               seal::download_blob_to(platform::system_http(), *url, blob,
                                                      first_pass ? &*first_pass : nullptr)));
    const auto checked = first_pass ? first_pass->finish() : std::nullopt;
    opened = seal::open_blob(blob, key.bytes(), output, seal::kOnePassContentBytes,
                             checked ? &*checked : nullptr);
    if (opened) {
      opened = output.finish();
    }
  } else if (const auto value = flag_value(args, "--blob")) {
    if (auto inline_blob = b64::decode(*value, b64::Alphabet::UrlSafe)) {
      seal::MemoryBlob blob(*inline_blob);
      opened = seal::open_blob(blob, key.bytes(), output);
      if (opened) {
        opened = output.finish();
      }
    } else if (platform::exists(*value)) {
      opened = open_file(*value, key.bytes(), has_flag(args, "--quiet"), output);
    } else {
      return base::unexpected(
          std::string("--blob must be a base64url string or a path to a file containing one"));
    }
  } else {
    return base::unexpected(
        std::string("open requires --blob <base64url_or_path> or --url <retrieval_url>"));
  }
  key.wipe();
  return opened;
}

}  // namespace cli
