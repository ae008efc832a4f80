#include "seal/seal.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/file_stream.hpp"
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

// The server's reply body is quoted, but only its start: a hostile server can send megabytes.
std::string server_refusal(const platform::HttpResponse& reply) {
  return "server returned " + platform::status_text(reply.status) + ": " +
         base::utf8::lossy(base::terminal::shorten_quote(reply.body));
}

constexpr std::size_t kMaxIdBytes = 256;

bool is_plain_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

bool is_blank(std::uint8_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

}  // namespace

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

base::Result<base::Secret32, std::string> seal_to_text(ContentSource& source, TextSink& sink,
                                                       platform::RandomSource& random) {
  base::Secret32 key;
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
  const std::string url =
      std::string(base::without_trailing_slashes(server_url)) + std::string(kStorePath);
  auto reply =
      http.request("POST", url, upload_body(blob, ttl_seconds), "application/json", kServerTimeout);
  if (!reply) {
    return base::unexpected("upload failed: " + reply.error());
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(server_refusal(*reply));
  }
  auto parsed = json::parse_struct(reply->body, kUploadResponse, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected("invalid server response: " + parsed.error());
  }
  std::string id = json::field_text(*parsed, kUploadResponse, "id");
  // The identifier goes into the printed retrieval URL unencoded, on the line before the key:
  // anything but a plain path segment could break the URL or forge a line of output.
  if (!is_plain_identifier(id)) {
    return base::unexpected(std::string("invalid server response: `id` must be 1 to ") +
                            std::to_string(kMaxIdBytes) + " characters of A-Z a-z 0-9 - . _ ~");
  }
  return id;
}

base::Result<base::Bytes, std::string> download_blob(platform::Http& http, const std::string& url) {
  auto reply = http.request("GET", url, "", "", kServerTimeout);
  if (!reply) {
    return base::unexpected("download failed: " + reply.error());
  }
  if (reply->status == 404 || reply->status == 410) {
    return base::unexpected(std::string(kBurned));
  }
  if (!platform::is_success(reply->status)) {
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

std::optional<DecodedBlob> decode_blob_text(ContentSource& source, std::size_t text_size) {
  // Enough held back from each piece to hold the last quad, with its padding, and the blanks
  // that commonly follow it; longer runs of trailing blanks take the plain way.
  constexpr std::size_t kHeldBack = 64;
  constexpr std::size_t kPiece = std::size_t{256} << 10;

  if (text_size == 0) {
    return std::nullopt;
  }
  auto buffer = platform::LargeBuffer::allocate(b64::decoded_size_max(text_size));
  if (!buffer) {
    return std::nullopt;
  }
  const std::span<std::uint8_t> out = buffer->bytes();
  std::vector<std::uint8_t> text(kHeldBack + 3 + kPiece);
  std::size_t pending = 0;  // text carried over at the front of `text`
  std::size_t written = 0;
  bool started = false;  // leading blanks passed
  for (;;) {
    const auto n = source.read(std::span(text).subspan(pending, kPiece));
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
  return DecodedBlob{std::move(buffer).value(), written};
}

base::Result<std::size_t, std::string> MemorySource::read(std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), m_rest.size());
  std::copy_n(m_rest.begin(), n, out.begin());
  m_rest = m_rest.subspan(n);
  return n;
}

std::string retrieval_url(std::string_view server_url, std::string_view id) {
  return std::string(base::without_trailing_slashes(server_url)) + std::string(kStorePath) + "/" +
         std::string(id);
}

}  // namespace seal
