#include "cli/seal_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.hpp"
#include "base/secret.hpp"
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

// The blob of a file of base64url text, decoded as it is read when it is plain canonical text;
// nothing when it is not (the caller then reads it the plain way, which words any failure).
std::optional<seal::DecodedBlob> read_blob_file_fast(const std::string& path, bool quiet) {
  auto file = platform::InputFile::open(path, platform::PipeWriter::Require);
  if (!file || !file->size()) {
    return std::nullopt;
  }
  const std::size_t size = *file->size();
  FileSource source(*file, path);
  // Reading and decoding the text is the long part of opening a large blob.
  Progress progress("Opening", size, quiet);
  CountedSource counted(source, progress);
  return seal::decode_blob_text(counted, size);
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

// Content of unknown size (a pipe) is held in memory, as far as an upload can take it: its
// size must be known before the request announces it.
base::Result<SecretText, std::string> read_for_upload(seal::ContentSource& source) {
  // One byte more than can be uploaded tells that the content is too large.
  const std::uint64_t limit = seal::max_upload_content() + 1;
  std::string held;
  for (;;) {
    if (held.size() == held.capacity()) {
      // Grown by hand, so that no copy of the content is left behind unwiped.
      std::string larger;
      larger.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          limit, std::max<std::size_t>(held.capacity() * 2, std::size_t{1} << 20))));
      larger.assign(held);
      platform::wipe(held.data(), held.size());
      held.swap(larger);
    }
    const std::size_t at = held.size();
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(held.capacity() - at, limit - at));
    held.resize(at + room);
    auto n = source.read(std::span(reinterpret_cast<std::uint8_t*>(held.data()) + at, room));
    held.resize(at + (n ? *n : 0));
    if (!n || held.size() == limit) {
      platform::wipe(held.data(), held.size());
      TRY(n);
      return base::unexpected(seal::check_uploadable(limit - 1, seal::SizeKnown::AtLeast).error());
    }
    if (*n < room) {
      return SecretText(std::move(held));
    }
  }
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
    // The upload announces its length first, so content of unknown size is gathered first.
    const auto upload = [&](seal::ContentSource& source, std::uint64_t size) {
      return hints::request_checked(
          hints::Server::BurnServer, *server,
          seal::seal_and_upload(platform::system_http(), *server, source, size, ttl,
                                platform::os_random()));
    };
    SecretText gathered;
    std::optional<seal::MemorySource> gathered_source;
    std::uint64_t size = content.size.value_or(0);
    base::Result<seal::Uploaded, std::string> sent = base::unexpected(std::string());
    if (content.size) {
      sent = reading_content(content, [&] { return upload(counted, size); });
    } else {
      TRY_ASSIGN(gathered, reading_content(content, [&] { return read_for_upload(counted); }));
      size = gathered.view().size();
      sent = upload(gathered_source.emplace(base::as_bytes(gathered.view())), size);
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

  // The blob lives in one of these, and is decrypted where it lies.
  base::Bytes small_blob;
  std::optional<platform::LargeBuffer> large_blob;
  std::span<std::uint8_t> blob;
  if (const auto url = flag_value(args, "--url")) {
    TRY_ASSIGN(small_blob,
               hints::request_checked(hints::Server::BurnServer, *url,
                                      seal::download_blob(platform::system_http(), *url)));
    blob = small_blob;
  } else if (const auto value = flag_value(args, "--blob")) {
    if (auto inline_blob = b64::decode(*value, b64::Alphabet::UrlSafe)) {
      small_blob = std::move(inline_blob).value();
      blob = small_blob;
    } else if (platform::exists(*value)) {
      if (auto fast = read_blob_file_fast(*value, has_flag(args, "--quiet"))) {
        blob = fast->buffer.bytes().first(fast->size);
        large_blob.emplace(std::move(fast->buffer));
      } else {
        auto text = platform::read_text_file(*value, platform::PipeWriter::Require);
        if (!text) {
          return base::unexpected("failed to read blob file '" + *value + "': " + text.error());
        }
        auto from_file = b64::decode(base::utf8::trim(*text), b64::Alphabet::UrlSafe);
        if (!from_file) {
          return base::unexpected("invalid blob encoding in file: " + from_file.error());
        }
        small_blob = std::move(from_file).value();
        blob = small_blob;
      }
    } else {
      return base::unexpected(
          std::string("--blob must be a base64url string or a path to a file containing one"));
    }
  } else {
    return base::unexpected(
        std::string("open requires --blob <base64url_or_path> or --url <retrieval_url>"));
  }

  auto content = seal::open_in_place(blob, key.bytes());
  key.wipe();
  if (!content) {
    return base::unexpected(std::move(content).error());
  }
  // Valid UTF-8 or not, the bytes go out unchanged and a failed write is reported the same way.
  auto printed = print_out(base::as_text(*content));
  platform::wipe(*content);
  if (large_blob) {
    large_blob->set_used(0);  // just wiped: a large content is not worth a second pass
  }
  return printed;
}

}  // namespace cli
