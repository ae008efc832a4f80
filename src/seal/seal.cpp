#include "seal/seal.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"
#include "platform/xchacha.hpp"

namespace seal {
namespace {

namespace b64 = base::b64;
namespace json = base::json;

constexpr std::chrono::seconds kServerTimeout{30};
constexpr std::string_view kStorePath = "/store/v2/burn_secret";
constexpr std::string_view kDecryptionFailed =
    "decryption failed: wrong key, corrupted blob, or tampered ciphertext";
constexpr std::string_view kBurned =
    "blob not found or already retrieved (burn-after-read: destroyed after first retrieval)";

constexpr json::FieldShape kUploadResponseFields[] = {{"id", json::Kind::String}};
constexpr json::RecordShape kUploadResponse{"UploadResponse", kUploadResponseFields};
constexpr json::FieldShape kDownloadResponseFields[] = {{"ciphertext", json::Kind::String}};
constexpr json::RecordShape kDownloadResponse{"DownloadResponse", kDownloadResponseFields};

// Content is sealed in pieces of this size: small enough to stay in the processor's caches
// between reading, encrypting, encoding and writing.
constexpr std::size_t kSealPiece = std::size_t{256} << 10;

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return url;
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

std::string server_refusal(const platform::HttpResponse& reply) {
  return "server returned " + platform::status_text(reply.status) + ": " +
         base::utf8::lossy(reply.body);
}

// A text that holds a secret (a key in base64url), zeroed when it goes out of scope.
class SecretText {
 public:
  explicit SecretText(std::string text) : m_text(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { platform::wipe(std::span<char>(m_text)); }
  std::string& text() { return m_text; }

 private:
  std::string m_text;
};

// Decoded key bytes, zeroed when they go out of scope.
class SecretBytes {
 public:
  explicit SecretBytes(base::Bytes bytes) : m_bytes(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }
  const base::Bytes& bytes() const { return m_bytes; }
  void wipe() { platform::wipe(m_bytes); }

 private:
  base::Bytes m_bytes;
};

SecretText key_text(const SealKey& key) {
  return SecretText(b64::encode(key.bytes(), b64::Alphabet::UrlSafe));
}

// Prints a line holding the key, leaving no copy of it behind.
cli::Outcome print_secret(SecretText line) {
  return cli::print_out(line.text());
}

class MemorySource final : public ContentSource {
 public:
  explicit MemorySource(base::ByteView content) : m_rest(content) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), m_rest.size());
    std::copy_n(m_rest.begin(), n, out.begin());
    m_rest = m_rest.subspan(n);
    return n;
  }

 private:
  base::ByteView m_rest;
};

class FileSource final : public ContentSource {
 public:
  FileSource(platform::InputFile file, std::string path)
      : m_file(std::move(file)), m_path(std::move(path)) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    auto n = m_file.read(out);
    if (!n) {
      return base::unexpected("failed to read '" + m_path + "': " + n.error());
    }
    return *n;
  }

 private:
  platform::InputFile m_file;
  std::string m_path;
};

class StdoutSink final : public TextSink {
 public:
  base::Result<void, std::string> write(std::string_view text) override {
    return cli::print_out(text);
  }
};

class FileSink final : public TextSink {
 public:
  FileSink(platform::AtomicFile file, std::string path)
      : m_file(std::move(file)), m_path(std::move(path)) {}
  base::Result<void, std::string> write(std::string_view text) override {
    return described(m_file.write(text));
  }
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

bool is_blank(std::uint8_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

// The blob held by a file of base64url text, decoded as it is read into a buffer that then holds
// only the blob: a large blob is never held twice, nor as text. Gives nothing whenever the file
// is anything but blanks, canonical base64url and blanks (or cannot be read, or changes size);
// the caller then reads it the plain way, which also words any failure.
std::optional<std::pair<platform::LargeBuffer, std::size_t>> read_blob_file_fast(
    const std::string& path) {
  // Enough held back from each piece to hold the last quad, with its padding, and the blanks
  // that commonly follow it; longer runs of trailing blanks take the plain way.
  constexpr std::size_t kHeldBack = 64;
  constexpr std::size_t kPiece = std::size_t{256} << 10;

  auto file = platform::InputFile::open(path);
  if (!file || !file->size() || *file->size() == 0) {
    return std::nullopt;
  }
  auto buffer = platform::LargeBuffer::allocate(b64::decoded_size_max(*file->size()));
  if (!buffer) {
    return std::nullopt;
  }
  const std::span<std::uint8_t> out = buffer->bytes();
  std::vector<std::uint8_t> text(kHeldBack + 3 + kPiece);
  std::size_t pending = 0;  // text carried over at the front of `text`
  std::size_t written = 0;
  bool started = false;  // leading blanks passed
  for (;;) {
    const auto n = file->read(std::span(text).subspan(pending, kPiece));
    if (!n) {
      return std::nullopt;
    }
    if (*n == 0) {
      break;
    }
    std::size_t begin = 0;
    const std::size_t end = pending + *n;
    if (!started) {
      while (begin < end && is_blank(text[begin])) {
        ++begin;
      }
      started = begin < end;
    }
    const std::size_t available = end - begin;
    const std::size_t decodable =
        available > kHeldBack ? (available - kHeldBack) / 4 * 4 : std::size_t{0};
    if (decodable > 0) {
      if (b64::decoded_size_max(decodable) > out.size() - written) {
        return std::nullopt;
      }
      const std::string_view piece(reinterpret_cast<const char*>(text.data() + begin), decodable);
      const auto got = b64::decode_into(piece, out.data() + written, b64::Alphabet::UrlSafe);
      // Fewer bytes than whole quads give means padding before the end: not canonical.
      if (!got || *got != decodable / 4 * 3) {
        return std::nullopt;
      }
      written += *got;
    }
    pending = available - decodable;
    std::memmove(text.data(), text.data() + begin + decodable, pending);
  }
  while (pending > 0 && is_blank(text[pending - 1])) {
    --pending;
  }
  if (pending == 0 || b64::decoded_size_max(pending) > out.size() - written) {
    return std::nullopt;
  }
  const std::string_view last(reinterpret_cast<const char*>(text.data()), pending);
  const auto got = b64::decode_into(last, out.data() + written, b64::Alphabet::UrlSafe);
  if (!got) {
    return std::nullopt;
  }
  written += *got;
  buffer->set_used(written);
  return std::pair(std::move(buffer).value(), written);
}

}  // namespace

SealKey::SealKey(SealKey&& other) noexcept : m_bytes(other.m_bytes) {
  platform::wipe(other.m_bytes);
}

SealKey& SealKey::operator=(SealKey&& other) noexcept {
  if (this != &other) {
    m_bytes = other.m_bytes;
    platform::wipe(other.m_bytes);
  }
  return *this;
}

SealKey::~SealKey() {
  platform::wipe(m_bytes);
}

base::Result<SealResult, std::string> seal(base::ByteView content, platform::RandomSource& random) {
  SealResult result;
  random.fill(result.key.mutable_bytes());
  std::array<std::uint8_t, kNonceBytes> nonce{};
  random.fill(nonce);
  auto sealer = platform::XChaChaSealer::start(result.key.bytes(), nonce);
  if (!sealer) {
    return base::unexpected("encryption failed: " + sealer.error());
  }
  result.blob.resize(kNonceBytes + content.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), result.blob.begin());
  if (auto r = sealer->update(content, result.blob.data() + kNonceBytes); !r) {
    return base::unexpected("encryption failed: " + r.error());
  }
  auto tag = sealer->finish();
  if (!tag) {
    return base::unexpected("encryption failed: " + tag.error());
  }
  std::copy(tag->begin(), tag->end(), result.blob.end() - kTagBytes);
  return result;
}

base::Result<SealResult, std::string> seal(base::ByteView content) {
  return seal(content, platform::os_random());
}

base::Result<std::span<std::uint8_t>, std::string> open_in_place(std::span<std::uint8_t> blob,
                                                                 base::ByteView key) {
  if (key.size() != kKeyBytes) {
    return base::unexpected("invalid key length: expected " + std::to_string(kKeyBytes) +
                            " bytes, got " + std::to_string(key.size()));
  }
  if (blob.size() < kNonceBytes) {
    return base::unexpected("blob too short: expected at least " + std::to_string(kNonceBytes) +
                            " bytes (nonce), got " + std::to_string(blob.size()));
  }
  if (blob.size() < kNonceBytes + kTagBytes) {
    return base::unexpected(std::string(kDecryptionFailed));
  }
  const std::span<std::uint8_t> content =
      blob.subspan(kNonceBytes, blob.size() - kNonceBytes - kTagBytes);
  const auto opened = platform::xchacha20poly1305_open_in_place(
      std::span<const std::uint8_t, kKeyBytes>(key.data(), kKeyBytes),
      std::span<const std::uint8_t, kNonceBytes>(blob.data(), kNonceBytes), {}, content,
      std::span<const std::uint8_t, kTagBytes>(blob.data() + blob.size() - kTagBytes, kTagBytes));
  if (!opened) {
    if (opened.error() == platform::kAuthenticationFailed) {
      return base::unexpected(std::string(kDecryptionFailed));
    }
    return base::unexpected("decryption failed: " + opened.error());
  }
  return content;
}

base::Result<base::Bytes, std::string> open(base::ByteView blob, base::ByteView key) {
  base::Bytes work(blob.begin(), blob.end());
  auto content = open_in_place(work, key);
  if (!content) {
    return base::unexpected(std::move(content).error());
  }
  work.erase(work.begin(), work.begin() + kNonceBytes);
  work.resize(content->size());
  return work;
}

base::Result<SealKey, std::string> seal_to_text(ContentSource& source, TextSink& sink,
                                                platform::RandomSource& random) {
  SealKey key;
  random.fill(key.mutable_bytes());
  std::array<std::uint8_t, kNonceBytes> nonce{};
  random.fill(nonce);
  auto sealer = platform::XChaChaSealer::start(key.bytes(), nonce);
  if (!sealer) {
    return base::unexpected("encryption failed: " + sealer.error());
  }
  // Base64 turns 3 bytes into 4 characters, so up to 2 bytes of each piece wait for the next;
  // the first piece is the nonce and the last one ends with the tag.
  std::vector<std::uint8_t> bytes(2 + std::max(kSealPiece, kNonceBytes) + kTagBytes);
  std::string text(b64::encoded_size(bytes.size()), '\0');
  const auto emit = [&](std::size_t held, bool last) -> base::Result<std::size_t, std::string> {
    const std::size_t whole = last ? held : held / 3 * 3;
    b64::encode_into(base::ByteView(bytes.data(), whole), text.data(), b64::Alphabet::UrlSafe);
    TRY(sink.write(std::string_view(text.data(), b64::encoded_size(whole))));
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(whole),
              bytes.begin() + static_cast<std::ptrdiff_t>(held), bytes.begin());
    return held - whole;
  };
  // Content is encrypted where it was read, so only a failure can leave plaintext behind.
  const auto wipe_content = [&] { platform::wipe(bytes); };

  std::copy(nonce.begin(), nonce.end(), bytes.begin());
  auto held = emit(kNonceBytes, false);
  for (;;) {
    if (!held) {
      wipe_content();
      return base::unexpected(std::move(held).error());
    }
    auto n = source.read(std::span(bytes).subspan(*held, kSealPiece));
    if (!n) {
      wipe_content();
      return base::unexpected(std::move(n).error());
    }
    if (*n == 0) {
      break;
    }
    std::uint8_t* piece = bytes.data() + *held;
    if (auto r = sealer->update(base::ByteView(piece, *n), piece); !r) {
      wipe_content();
      return base::unexpected("encryption failed: " + r.error());
    }
    held = emit(*held + *n, false);
  }
  auto tag = sealer->finish();
  if (!tag) {
    return base::unexpected("encryption failed: " + tag.error());
  }
  std::copy(tag->begin(), tag->end(), bytes.begin() + static_cast<std::ptrdiff_t>(*held));
  TRY(emit(*held + kTagBytes, true));
  return key;
}

std::string upload_body(base::ByteView blob, std::uint64_t ttl_seconds) {
  // Base64 needs no JSON escaping, so the body is assembled directly: a large blob is then
  // encoded once, into its place.
  constexpr std::string_view kHead = R"({"ciphertext":")";
  constexpr std::string_view kMiddle = R"(","ttl_seconds":)";
  const std::string ttl = std::to_string(ttl_seconds);
  std::string body;
  body.reserve(kHead.size() + b64::encoded_size(blob.size()) + kMiddle.size() + ttl.size() + 1);
  body += kHead;
  body.resize(body.size() + b64::encoded_size(blob.size()));
  b64::encode_into(blob, body.data() + kHead.size(), b64::Alphabet::Standard);
  body += kMiddle;
  body += ttl;
  body += '}';
  return body;
}

base::Result<std::string, std::string> upload_blob(platform::Http& http,
                                                   std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds) {
  const std::string url = std::string(trim_trailing_slashes(server_url)) + std::string(kStorePath);
  auto reply =
      http.request("POST", url, upload_body(blob, ttl_seconds), "application/json", kServerTimeout);
  if (!reply) {
    return base::unexpected("upload failed: " + reply.error());
  }
  if (!is_success(reply->status)) {
    return base::unexpected(server_refusal(*reply));
  }
  auto parsed = json::parse_struct(reply->body, kUploadResponse, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("invalid server response: " + parsed.error());
  }
  return json::field_text(*parsed, kUploadResponse, "id");
}

base::Result<std::string, std::string> upload_blob(std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds) {
  return upload_blob(platform::system_http(), server_url, blob, ttl_seconds);
}

base::Result<base::Bytes, std::string> download_blob(platform::Http& http, const std::string& url) {
  auto reply = http.request("GET", url, "", "", kServerTimeout);
  if (!reply) {
    return base::unexpected("download failed: " + reply.error());
  }
  if (reply->status == 404 || reply->status == 410) {
    return base::unexpected(std::string(kBurned));
  }
  if (!is_success(reply->status)) {
    return base::unexpected(server_refusal(*reply));
  }
  auto parsed = json::parse_struct(reply->body, kDownloadResponse, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("invalid server response: " + parsed.error());
  }
  auto blob = b64::decode(json::field_text(*parsed, kDownloadResponse, "ciphertext"),
                          b64::Alphabet::Standard);
  if (!blob) {
    return base::unexpected("invalid ciphertext encoding: " + blob.error());
  }
  return std::move(blob).value();
}

base::Result<base::Bytes, std::string> download_blob(const std::string& url) {
  return download_blob(platform::system_http(), url);
}

std::uint64_t parse_ttl(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return kDefaultTtlSeconds;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return kDefaultTtlSeconds;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return kDefaultTtlSeconds;
    }
    value = value * 10 + digit;
  }
  return value;
}

cli::Outcome cmd_seal(cli::Args args) {
  const bool quiet = cli::has_flag(args, "--quiet");
  const auto message = cli::flag_value(args, "--message");
  std::string path;
  if (!message) {
    auto file = cli::flag_value(args, "--file");
    if (!file) {
      return base::unexpected(std::string("seal requires --message <text> or --file <path>"));
    }
    path = std::move(file).value();
  }
  std::uint64_t ttl = kDefaultTtlSeconds;
  if (const auto value = cli::flag_value(args, "--ttl")) {
    ttl = parse_ttl(*value);
  }
  const auto read_failure = [&path](const std::string& why) {
    return base::unexpected("failed to read '" + path + "': " + why);
  };

  if (const auto server = cli::flag_value(args, "--upload")) {
    // The server takes the blob in one request, so the content is held whole here.
    std::string content;
    if (message) {
      content = *message;
    } else {
      auto read = platform::read_file(path);
      if (!read) {
        return read_failure(read.error());
      }
      content = std::move(read).value();
    }
    auto sealed = seal(base::as_bytes(content));
    platform::wipe(std::span<char>(content));
    if (!sealed) {
      return base::unexpected(std::move(sealed).error());
    }
    TRY_ASSIGN(const std::string id, upload_blob(*server, sealed->blob, ttl));
    const std::string url =
        std::string(trim_trailing_slashes(*server)) + std::string(kStorePath) + "/" + id;
    SecretText key = key_text(sealed->key);
    TRY(print_secret(SecretText(url + "\n" + key.text() + "\n")));
    if (!quiet) {
      cli::print_err(
          "---\nBlob uploaded. Retrieval URL printed on line 1.\nKey printed on line 2 (share "
          "separately).\nRecipient can retrieve once. After first retrieval, the blob is "
          "destroyed.\n");
    }
    return {};
  }

  // Print and file modes stream the content, so that its size does not set the memory needed.
  std::optional<MemorySource> memory_source;
  std::optional<FileSource> file_source;
  ContentSource* source = nullptr;
  if (message) {
    source = &memory_source.emplace(base::as_bytes(*message));
  } else {
    auto file = platform::InputFile::open(path);
    if (!file) {
      return read_failure(file.error());
    }
    source = &file_source.emplace(std::move(file).value(), path);
  }

  if (const auto output = cli::flag_value(args, "--output")) {
    auto file = platform::AtomicFile::create(*output);
    if (!file) {
      return base::unexpected("failed to write '" + *output + "': " + file.error());
    }
    FileSink sink(std::move(file).value(), *output);
    TRY_ASSIGN(const SealKey key, seal_to_text(*source, sink, platform::os_random()));
    TRY(sink.commit());
    if (!quiet) {
      cli::print_err("Sealed blob written to: " + *output + "\n");
    }
    SecretText text = key_text(key);
    TRY(print_secret(SecretText(text.text() + "\n")));
    if (!quiet) {
      cli::print_err("---\nKey printed on line 1 (share via secure out-of-band channel).\n");
    }
    return {};
  }

  StdoutSink sink;
  TRY_ASSIGN(const SealKey key, seal_to_text(*source, sink, platform::os_random()));
  SecretText text = key_text(key);
  TRY(print_secret(SecretText("\n" + text.text() + "\n")));
  if (!quiet) {
    cli::print_err(
        "---\nBlob printed on line 1. Key printed on line 2.\nShare the blob via any channel. "
        "Share the key separately via a secure channel.\n");
  }
  return {};
}

cli::Outcome cmd_open(cli::Args args) {
  TRY_ASSIGN(std::string key_value, cli::flag_value(args, "--key"));
  SecretText key_input(std::move(key_value));
  auto decoded_key = b64::decode(key_input.text(), b64::Alphabet::UrlSafe);
  if (!decoded_key) {
    return base::unexpected("invalid key encoding: " + decoded_key.error());
  }
  SecretBytes key(std::move(decoded_key).value());

  // The blob lives in one of these, and is decrypted where it lies.
  base::Bytes small_blob;
  std::optional<platform::LargeBuffer> large_blob;
  std::span<std::uint8_t> blob;
  if (const auto url = cli::flag_value(args, "--url")) {
    TRY_ASSIGN(small_blob, download_blob(*url));
    blob = small_blob;
  } else if (const auto value = cli::flag_value(args, "--blob")) {
    if (auto inline_blob = b64::decode(*value, b64::Alphabet::UrlSafe)) {
      small_blob = std::move(inline_blob).value();
      blob = small_blob;
    } else if (platform::exists(*value)) {
      if (auto fast = read_blob_file_fast(*value)) {
        blob = fast->first.bytes().first(fast->second);
        large_blob.emplace(std::move(fast->first));
      } else {
        auto text = platform::read_text_file(*value);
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

  auto content = open_in_place(blob, key.bytes());
  key.wipe();
  if (!content) {
    return base::unexpected(std::move(content).error());
  }
  // Valid UTF-8 or not, the bytes go out unchanged and a failed write is reported the same way.
  auto printed = cli::print_out(base::as_text(*content));
  platform::wipe(*content);
  if (large_blob) {
    large_blob->set_used(0);  // just wiped: a large content is not worth a second pass
  }
  return printed;
}

}  // namespace seal
