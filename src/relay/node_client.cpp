/*
 * Builds the requests of a Waku node's REST relay interface and reads its replies, all through the
 * injected Http. Publishing and subscribing POST JSON to fixed paths under the relay URL with its
 * trailing slashes removed. Polling GETs the publish path followed by the percent-encoded topic.
 * Failures keep the node's status beside the message where a caller may need it. A poll reply is
 * read twice: once to check the whole text, then again to decode and hand over each payload, so a
 * malformed reply hands over nothing.
 */
#include "relay/node_client.hpp"

#include <chrono>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace relay {

namespace json = base::json;
namespace b64 = base::b64;

namespace {

constexpr auto kPostTimeout = std::chrono::seconds(15);
constexpr auto kGetTimeout = std::chrono::seconds(10);
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPublishPath = "/relay/v1/auto/messages";
constexpr std::string_view kSubscribePath = "/relay/v1/auto/subscriptions";

// A node's reply body is quoted, but only its start: a hostile node can send megabytes.
std::string refusal(std::string_view prefix, const platform::HttpResponse& response) {
  return std::string(prefix) + platform::status_text(response.status) + ": " +
         base::utf8::lossy(base::terminal::shorten_quote(response.body));
}

}  // namespace

std::string content_topic(std::string_view topic_hex) {
  return "/orvane/1/" + std::string(topic_hex) + "/proto";
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte becomes at most three characters, so this reserve covers the worst case and the loop
  // never reallocates.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one; for example '/' (0x2F) becomes "%2F" and a
      // space (0x20) becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

base::Result<void, PollFailure> subscribe_with_status(platform::Http& http,
                                                      std::string_view relay_url,
                                                      std::string_view topic) {
  // The subscription body is a JSON array that holds the topic as its only string, such as
  // ["/orvane/1/ab/proto"].
  std::string body = "[";
  json::write_string(body, topic);
  body.push_back(']');
  const std::string url =
      std::string(base::without_trailing_slashes(relay_url)) + std::string(kSubscribePath);
  auto reply = http.request("POST", url, body, kJson, kPostTimeout);
  // No reply came at all, so the PollFailure keeps its default status of 0; only a reply outside
  // 2xx carries a real status.
  if (!reply) {
    return base::unexpected(PollFailure{"Waku relay subscription POST failed: " + reply.error()});
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(
        PollFailure{refusal("Waku relay subscription returned ", *reply), reply->status});
  }
  return {};
}

base::Result<void, std::string> waku_send(platform::Http& http, std::string_view relay_url,
                                          std::string_view topic, base::ByteView payload) {
  std::string body = R"({"contentTopic":)";
  json::write_string(body, topic);
  body.append(R"(,"payload":")");
  // The base64 text is written straight into the body: the body is first grown by exactly the
  // encoded length, and encode_into then fills that space just after the opening quote of
  // "payload".
  const std::size_t at = body.size();
  body.resize(at + b64::encoded_size(payload.size()));
  b64::encode_into(payload, body.data() + at, b64::Alphabet::Standard);
  body.append(R"("})");
  const std::string url =
      std::string(base::without_trailing_slashes(relay_url)) + std::string(kPublishPath);
  auto reply = http.request("POST", url, body, kJson, kPostTimeout);
  if (!reply) {
    return base::unexpected("Waku relay POST failed: " + reply.error());
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(refusal("Waku relay returned ", *reply));
  }
  return {};
}

base::Result<void, std::string> waku_subscribe(platform::Http& http, std::string_view relay_url,
                                               std::string_view topic) {
  // Only the message survives here; the status that subscribe_with_status keeps is dropped for
  // callers that need just the text.
  auto subscribed = subscribe_with_status(http, relay_url, topic);
  if (!subscribed) {
    return base::unexpected(std::move(subscribed.error().message));
  }
  return {};
}

base::Result<std::string, PollFailure> waku_poll(platform::Http& http, std::string_view relay_url,
                                                 std::string_view topic) {
  const std::string url = std::string(base::without_trailing_slashes(relay_url)) +
                          std::string(kPublishPath) + "/" + encode_path_segment(topic);
  // A GET sends no body and no content type.
  auto reply = http.request("GET", url, "", "", kGetTimeout);
  if (!reply) {
    return base::unexpected(PollFailure{"Waku relay GET failed: " + reply.error()});
  }
  if (!platform::is_success(reply->status)) {
    return base::unexpected(PollFailure{refusal("Waku relay returned ", *reply), reply->status});
  }
  return std::move(reply->body);
}

base::Result<std::vector<base::Bytes>, std::string> waku_receive(platform::Http& http,
                                                                 std::string_view relay_url,
                                                                 std::string_view topic) {
  // As in waku_subscribe, the status of a failed poll is dropped and only its message is passed
  // on.
  auto body = waku_poll(http, relay_url, topic);
  if (!body) {
    return base::unexpected(std::move(body.error().message));
  }
  return parse_waku_messages(*body);
}

base::Result<std::vector<base::Bytes>, std::string> parse_waku_messages(std::string_view body) {
  std::vector<base::Bytes> payloads;
  // The callback always answers true, so every payload is collected in reply order. A failure
  // returns early, and because the check comes first, nothing has been collected by then.
  TRY(read_waku_messages(body, [&payloads](base::Bytes&& payload) {
    payloads.push_back(std::move(payload));
    return true;
  }));
  return payloads;
}

base::Result<void, std::string> read_waku_messages(std::string_view body,
                                                   const std::function<bool(base::Bytes&&)>& take) {
  constexpr std::string_view kPrefix = "failed to parse Waku response: ";
  // The first reading only checks: its elements are dropped as soon as they are read.
  const std::function<bool(json::Value &&)> drop = [](json::Value&&) { return true; };
  // In this pass only the validity of the text and the type of the top-level value matter. Each
  // element is freed as soon as it is read, so memory never holds more than one element.
  auto checked = json::parse_elements(body, json::Utf8::Check, drop);
  if (!checked) {
    return base::unexpected(std::string(kPrefix) + checked.error());
  }
  const json::Value& reply = *checked;
  // A node written in Go marshals its empty list as `null`.
  if (reply.is_null()) {
    return {};
  }
  if (!reply.is_array()) {
    // Placed as the reader places type errors: containers at their opening bracket, scalars
    // after their last byte.
    const bool container = reply.is_object();
    return base::unexpected(std::string(kPrefix) + "invalid type: " + json::describe(reply) +
                            ", expected a sequence" +
                            json::position_suffix(body, container ? reply.begin() : reply.end()));
  }
  const std::function<bool(json::Value &&)> hand_over = [&take](json::Value&& element) {
    // "payload" is preferred, and "Payload" is read only when it is absent.
    const json::Value* payload = element.find("payload");
    if (payload == nullptr) {
      payload = element.find("Payload");
    }
    // An element with no payload, or with a payload that is not a string, is skipped, and reading
    // goes on.
    if (payload == nullptr || !payload->is_string()) {
      return true;
    }
    auto bytes = b64::decode(payload->as_string(), b64::Alphabet::Standard);
    // A payload that is not valid standard base64 is skipped in the same way. Otherwise the answer
    // of `take` decides whether reading continues.
    return !bytes || take(std::move(bytes).value());
  };
  // The text is known to be sound now: the second reading cannot fail.
  TRY(json::parse_elements(body, json::Utf8::Trusted, hand_over));
  return {};
}

}  // namespace relay
