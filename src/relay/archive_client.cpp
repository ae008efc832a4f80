/*
 * Requests one page of a topic's archived messages from a node's REST store route and turns the
 * JSON reply into messages handed to a callback one at a time. `history_url` builds the query.
 * `fetch_history_page` streams the reply into a size-capped PageSink and then passes the body to
 * `read_history_page`. Failures come back as HistoryFailure, with status 0 for no reply, the HTTP
 * or in-body status for a refusal, and status 200 with `unreadable` set for a body that is not a
 * page.
 */
#include "relay/archive_client.hpp"

#include <chrono>
#include <utility>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "relay/node_client.hpp"

namespace relay {

namespace json = base::json;
namespace b64 = base::b64;

namespace {

// Applies to each page request on its own, not to the whole paging.
constexpr auto kHistoryTimeout = std::chrono::seconds(15);
constexpr std::string_view kStorePath = "/store/v3/messages";

// A query value: the same escaping as a path segment, which leaves no "&", "=" or "+" as such.
std::string query_value(std::string_view text) {
  return encode_path_segment(text);
}

// Status 200 because the HTTP exchange itself succeeded; only the body failed to be a page.
HistoryFailure unreadable(std::string message) {
  return HistoryFailure{std::move(message), 200, true};
}

// Collects a reply, refusing to hold more than a page may be.
class PageSink final : public platform::ReplySink {
 public:
  bool take(int status, std::string_view piece) override {
    m_status = status;
    // Compared by subtraction so that the sum cannot overflow. `m_body` never grows past the cap,
    // so the subtraction cannot wrap either. Returning false stops the reply from being read
    // further.
    if (piece.size() > kMaxHistoryPageBytes - m_body.size()) {
      m_too_long = true;
      return false;
    }
    m_body.append(piece);
    return true;
  }
  std::string& body() { return m_body; }
  bool too_long() const { return m_too_long; }

 private:
  int m_status = 0;
  std::string m_body;
  bool m_too_long = false;
};

}  // namespace

std::string history_url(std::string_view relay_url, std::string_view topic, std::uint64_t start_ns,
                        std::uint64_t end_ns, const std::optional<std::string>& cursor) {
  // Trailing slashes are removed first so the store path is not joined with a doubled slash.
  std::string url = std::string(base::without_trailing_slashes(relay_url));
  url.append(kStorePath)
      .append("?contentTopics=")
      .append(query_value(topic))
      .append("&includeData=true&startTime=")
      .append(std::to_string(start_ns))
      .append("&endTime=")
      .append(std::to_string(end_ns))
      .append("&pageSize=")
      .append(std::to_string(kHistoryPageSize))
      .append("&ascending=true");
  if (cursor) {
    url.append("&cursor=").append(query_value(*cursor));
  }
  return url;
}

base::Result<HistoryPage, HistoryFailure> read_history_page(
    std::string_view body, const std::function<bool(ArchivedMessage&&)>& take) {
  // The reply must be valid UTF-8 as well as valid JSON.
  auto parsed = json::parse(body, json::Utf8::Check);
  if (!parsed) {
    return base::unexpected(unreadable("the archive's reply is not JSON: " + parsed.error()));
  }
  const json::Value& page = *parsed;
  if (!page.is_object()) {
    return base::unexpected(unreadable("the archive's reply is not an object"));
  }
  if (const json::Value* code = page.find("statusCode");
      code != nullptr && code->type() == json::Type::UInt && code->as_uint() != 200) {
    const json::Value* desc = page.find("statusDesc");
    // The node's own description is shortened and made lossless-safe UTF-8 before it can reach a
    // terminal.
    const std::string text = desc != nullptr && desc->is_string() ? desc->as_string() : "";
    const int status = code->as_uint() < 1000 ? static_cast<int>(code->as_uint()) : 0;
    return base::unexpected(
        HistoryFailure{platform::status_text(status) + ": " +
                           base::utf8::lossy(base::terminal::shorten_quote(text)),
                       status});
  }
  HistoryPage result;
  if (const json::Value* cursor = page.find("paginationCursor");
      cursor != nullptr && cursor->is_string() && !cursor->as_string().empty()) {
    result.cursor = cursor->as_string();
  }
  const json::Value* messages = page.find("messages");
  // A missing or null list is a page with no messages, not a failure.
  if (messages == nullptr || messages->is_null()) {
    return result;
  }
  if (!messages->is_array()) {
    return base::unexpected(unreadable("the archive's reply holds no list of messages"));
  }
  for (const json::Value& element : messages->as_array()) {
    // Counted before any skip, so `messages` counts every element, including those dropped below
    // for a missing or undecodable payload.
    ++result.messages;
    const json::Value* message = element.find("message");
    if (message == nullptr) {
      continue;
    }
    const json::Value* payload = message->find("payload");
    if (payload == nullptr || !payload->is_string()) {
      continue;
    }
    auto bytes = b64::decode(payload->as_string(), b64::Alphabet::Standard);
    if (!bytes) {
      continue;
    }
    ArchivedMessage archived{std::move(bytes).value(), {}, 0};
    if (const json::Value* topic = message->find("contentTopic");
        topic != nullptr && topic->is_string()) {
      archived.content_topic = topic->as_string();
    }
    if (const json::Value* stamp = message->find("timestamp"); stamp != nullptr) {
      // A missing timestamp leaves both fields at their defaults; a zero, negative or fractional
      // one sets only `odd_stamp`.
      if (stamp->type() == json::Type::UInt && stamp->as_uint() != 0) {
        archived.timestamp_ns = stamp->as_uint();
      } else {
        archived.odd_stamp = true;
      }
    }
    if (!take(std::move(archived))) {
      // The page still succeeds, with the count and cursor read so far.
      break;
    }
  }
  return result;
}

base::Result<HistoryPage, HistoryFailure> fetch_history_page(
    platform::Http& http, std::string_view relay_url, std::string_view topic,
    std::uint64_t start_ns, std::uint64_t end_ns, const std::optional<std::string>& cursor,
    const std::function<bool(ArchivedMessage&&)>& take) {
  PageSink sink;
  auto status = http.get_streaming(history_url(relay_url, topic, start_ns, end_ns, cursor),
                                   kHistoryTimeout, sink);
  // Checked before the status, so a page cut off at the cap is always reported as too long,
  // whatever the transfer itself returned.
  if (sink.too_long()) {
    HistoryFailure failure = unreadable("the archive sent a page of more than " +
                                        std::to_string(kMaxHistoryPageBytes >> 20) + " MiB");
    failure.too_long = true;
    return base::unexpected(std::move(failure));
  }
  if (!status) {
    // Leaves the status at 0, which marks a failure with no reply.
    return base::unexpected(HistoryFailure{"Waku store GET failed: " + status.error()});
  }
  if (!platform::is_success(*status)) {
    std::string text = platform::status_text(*status);
    const std::string said = base::utf8::lossy(base::terminal::shorten_quote(sink.body()));
    if (!said.empty()) {
      text.append(": ").append(said);
    }
    return base::unexpected(HistoryFailure{std::move(text), *status});
  }
  return read_history_page(sink.body(), take);
}

}  // namespace relay
