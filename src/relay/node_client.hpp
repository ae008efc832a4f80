#pragma once

// The client of a Waku node's REST relay interface, over an injected Http: publish, subscribe
// and poll, the content topic of a room's traffic and the escaping of a path segment. No keys
// and no loop: what travels here is already sealed.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace relay {

/// "/orvane/1/" + topic_hex + "/proto"; the argument is not checked.
std::string content_topic(std::string_view topic_hex);

/// `text` percent-encoded as one path segment: every byte but A-Z, a-z, 0-9, "-", ".", "_" and
/// "~" becomes "%" and two uppercase hex digits.
std::string encode_path_segment(std::string_view text);

/// Publishes one payload on `topic`. Fails with "Waku relay POST failed: " when no reply
/// arrives, or "Waku relay returned " + status + ": " + body for a status outside 2xx.
base::Result<void, std::string> waku_send(platform::Http& http, std::string_view relay_url,
                                          std::string_view topic, base::ByteView payload);

/// Asks the node to relay `topic`. Fails with "Waku relay subscription POST failed: " or
/// "Waku relay subscription returned " + status + ": " + body.
base::Result<void, std::string> waku_subscribe(platform::Http& http, std::string_view relay_url,
                                               std::string_view topic);

/// A poll that failed: the message, and the status the node answered with (0 when no reply came
/// or a 2xx reply could not be read).
struct PollFailure {
  std::string message;
  int status = 0;
};

/// The subscription of waku_subscribe, failing with the same messages and with the node's
/// status kept beside them.
base::Result<void, PollFailure> subscribe_with_status(platform::Http& http,
                                                      std::string_view relay_url,
                                                      std::string_view topic);

/// The body of the node's 2xx reply to a poll of `topic`. Fails as waku_receive does before it
/// reads the body, with the node's status kept beside the message.
base::Result<std::string, PollFailure> waku_poll(platform::Http& http, std::string_view relay_url,
                                                 std::string_view topic);

/// The payloads the node holds for `topic`, in the order of its reply. Fails with
/// "Waku relay GET failed: ", "Waku relay returned " + status + ": " + body, or the failure of
/// parse_waku_messages.
base::Result<std::vector<base::Bytes>, std::string> waku_receive(platform::Http& http,
                                                                 std::string_view relay_url,
                                                                 std::string_view topic);

/// The payloads of a poll reply: a JSON array whose elements carry standard base64 in `payload`
/// (or `Payload` when `payload` is absent); other elements are skipped. A reply of `null`, which
/// some nodes send when they hold nothing, is an empty list. Anything else fails with
/// "failed to parse Waku response: " + the reader's description.
base::Result<std::vector<base::Bytes>, std::string> parse_waku_messages(std::string_view body);

/// The same, handing each payload to `take` as it is read instead of collecting them: a reply of
/// millions of tiny elements costs its text and one element at a time. The whole reply is
/// checked first, so that on a failure nothing has been handed over. `take` answers false to
/// stop the reading there.
base::Result<void, std::string> read_waku_messages(std::string_view body,
                                                   const std::function<bool(base::Bytes&&)>& take);

}  // namespace relay
