#include "seal/burn_download.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "seal/blob_text.hpp"
#include "seal/burn_client.hpp"

namespace seal {
namespace {

namespace b64 = base::b64;
namespace json = base::json;

constexpr std::string_view kBurned =
    "blob not found or already retrieved (burn-after-read: destroyed after first retrieval)";
constexpr json::FieldShape kDownloadResponseFields[] = {{"ciphertext", json::Kind::String}};
constexpr json::RecordShape kDownloadResponse{"DownloadResponse", kDownloadResponseFields};

}  // namespace

namespace {

// The blob a whole retrieval reply holds: its `ciphertext` member, in standard base64.
base::Result<base::Bytes, std::string> blob_of_reply(std::string_view body) {
  auto parsed = json::parse_struct(body, kDownloadResponse, json::Utf8::Check);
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

}  // namespace

base::Result<base::Bytes, std::string> download_blob(platform::Http& http, const std::string& url) {
  auto reply = http.request("GET", url, "", "", kServerLimits);
  if (!reply) {
    return base::unexpected("download failed: " + reply.error());
  }
  if (reply->status == 404 || reply->status == 410) {
    return base::unexpected(std::string(kBurned));
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(server_refusal(*reply));
  }
  return blob_of_reply(reply->body);
}

namespace {

// Where the string value of the top-level `ciphertext` member starts (just past its opening
// quote) in the first part of a reply, or the string of the record's array form. Nothing
// when that part ends first, the value is not a string, or the key is written with escapes;
// the full check of the reply afterwards words any real fault.
std::optional<std::size_t> ciphertext_value_start(std::string_view t) {
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) {
      ++i;
    }
  };
  const auto skip_string = [&] {  // at the opening quote
    for (++i; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  const auto skip_value = [&] {
    if (i < t.size() && t[i] == '"') {
      return skip_string();
    }
    if (i < t.size() && (t[i] == '{' || t[i] == '[')) {
      int depth = 0;
      while (i < t.size()) {
        if (t[i] == '"') {
          if (!skip_string()) {
            return false;
          }
          continue;
        }
        depth += (t[i] == '{' || t[i] == '[') ? 1 : (t[i] == '}' || t[i] == ']') ? -1 : 0;
        ++i;
        if (depth == 0) {
          return true;
        }
      }
      return false;
    }
    while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == std::string_view::npos) {
      ++i;
    }
    return i < t.size();
  };
  skip_blanks();
  // The record's array form: its one field, the string itself.
  if (i < t.size() && t[i] == '[') {
    ++i;
    skip_blanks();
    if (i < t.size() && t[i] == '"') {
      return i + 1;
    }
    return std::nullopt;
  }
  if (i >= t.size() || t[i] != '{') {
    return std::nullopt;
  }
  ++i;
  for (;;) {
    skip_blanks();
    if (i >= t.size() || t[i] != '"') {
      return std::nullopt;
    }
    const std::size_t key_start = i + 1;
    if (!skip_string()) {
      return std::nullopt;
    }
    const std::string_view key = t.substr(key_start, i - 1 - key_start);
    skip_blanks();
    if (i >= t.size() || t[i] != ':') {
      return std::nullopt;
    }
    ++i;
    skip_blanks();
    if (key == "ciphertext") {
      if (i < t.size() && t[i] == '"') {
        return i + 1;
      }
      return std::nullopt;
    }
    if (!skip_value()) {
      return std::nullopt;
    }
    skip_blanks();
    if (i >= t.size() || t[i] != ',') {
      return std::nullopt;
    }
    ++i;
  }
}

// Receives a retrieval reply: whole while it is small, then with the blob text decoded into the
// spool as it arrives and only the JSON around it kept.
class DownloadSink final : public platform::ReplySink {
 public:
  DownloadSink(SpooledBlob& spool, BlobSink& out) : m_spool(spool), m_out(out) {}

  bool take(int status, std::string_view piece) override {
    m_status = status;
    if (status == 404 || status == 410) {
      return false;  // the body is not read
    }
    if (!platform::is_success(status)) {
      return keep(piece, "reply body");
    }
    if (m_stage == Stage::Whole) {
      if (!keep(piece, "reply body")) {
        return false;
      }
      if (m_body.size() <= kWholeReplyBytes) {
        return true;
      }
      return start_streaming();
    }
    return stream(piece);
  }

  base::Result<void, std::string> finish(base::Result<int, std::string> sent) {
    if (!m_error.empty()) {
      return base::unexpected(m_error);
    }
    if (m_status == 404 || m_status == 410 || (sent && (*sent == 404 || *sent == 410))) {
      return base::unexpected(std::string(kBurned));
    }
    if (!sent) {
      return base::unexpected("download failed: " + sent.error());
    }
    m_status = *sent;
    if (!platform::is_success(m_status)) {
      return base::unexpected(server_refusal(platform::HttpResponse{m_status, std::move(m_body)}));
    }
    if (m_stage == Stage::Whole) {
      TRY_ASSIGN(const base::Bytes blob, blob_of_reply(m_body));
      return m_out.write(blob);
    }
    if (m_stage != Stage::After) {
      return base::unexpected(
          std::string("invalid server response: the reply ends inside `ciphertext`"));
    }
    // The reply with the blob text left out must still be a valid reply, whose `ciphertext` is
    // the string that was decoded.
    const std::string rest = m_body + "\"" + m_after;
    auto parsed = json::parse_struct(rest, kDownloadResponse, json::Utf8::Check);
    if (!parsed) {
      return base::unexpected("invalid server response: " + parsed.error());
    }
    if (json::field(*parsed, kDownloadResponse, "ciphertext").begin() + 1 != m_body.size()) {
      return base::unexpected(
          std::string("invalid server response: `ciphertext` is not the member decoded"));
    }
    return {};
  }

 private:
  enum class Stage { Whole, Value, After };

  bool keep(std::string_view piece, const char* what) {
    if (piece.size() > kMaxKeptBytes - m_body.size()) {
      m_error = std::string("download failed: ") + what + " larger than " +
                std::to_string(kMaxKeptBytes) + " bytes";
      return false;
    }
    m_body.append(piece);
    return true;
  }

  bool fail(std::string error) {
    m_error = std::move(error);
    return false;
  }

  bool start_streaming() {
    const auto start = ciphertext_value_start(m_body);
    if (!start) {
      return fail("invalid server response: no `ciphertext` string within the first " +
                  std::to_string(kWholeReplyBytes) + " bytes of a larger reply");
    }
    if (auto r = m_spool.spool_now(); !r) {
      return fail(std::move(r).error());
    }
    m_stage = Stage::Value;
    std::string text = m_body.substr(*start);
    m_body.resize(*start);
    m_body.shrink_to_fit();
    return stream(text);
  }

  bool stream(std::string_view piece) {
    if (m_stage == Stage::After) {
      if (piece.size() > kMaxKeptBytes - m_after.size()) {
        return fail("download failed: reply body larger than " + std::to_string(kMaxKeptBytes) +
                    " bytes after `ciphertext`");
      }
      m_after.append(piece);
      return true;
    }
    const std::size_t quote = piece.find('"');
    const std::string_view text = piece.substr(0, quote);
    m_text_bytes += text.size();
    if (m_text_bytes > kMaxDownloadBlobText) {
      return fail("download failed: blob text larger than " + std::to_string(kMaxDownloadBlobText) +
                  " bytes");
    }
    if (!decoded(m_decoder.feed(text))) {
      return false;
    }
    if (quote == std::string_view::npos) {
      return true;
    }
    if (!decoded(m_decoder.finish())) {
      return false;
    }
    m_stage = Stage::After;
    return stream(piece.substr(quote + 1));
  }

  bool decoded(base::Result<void, std::string> r) {
    if (r) {
      return true;
    }
    if (!m_decoder.fault().empty()) {
      return fail("invalid ciphertext encoding: " + m_decoder.fault());
    }
    return fail(std::move(r).error());
  }

  // What is kept of a reply besides the blob text: the old cap of a whole reply.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;

  SpooledBlob& m_spool;
  BlobSink& m_out;  // the spool, or what passes the bytes on to it
  TextDecoder m_decoder{b64::Alphabet::Standard, Blanks::None, m_out};
  int m_status = 0;
  Stage m_stage = Stage::Whole;
  std::string m_body;   // the whole reply, or what came before the blob text
  std::string m_after;  // what came after the blob text
  std::uint64_t m_text_bytes = 0;
  std::string m_error;
};

}  // namespace

base::Result<void, std::string> download_blob_to(platform::Http& http, const std::string& url,
                                                 SpooledBlob& out, BlobSink* via) {
  DownloadSink sink(out, via != nullptr ? *via : out);
  auto sent = http.get_streaming(url, kServerLimits, sink);
  return sink.finish(std::move(sent));
}

}  // namespace seal
