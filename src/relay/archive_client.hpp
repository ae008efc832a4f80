#pragma once

// The client of a Waku node's REST store interface, the node's message archive: the request for
// one page of a topic's archived messages and the reading of its reply. When to ask, and for
// which window, is catch_up's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/http.hpp"

namespace relay {

/// Messages asked for per page: the most an nwaku node gives.
inline constexpr std::size_t kHistoryPageSize = 100;
/// The longest page read. A page of 100 of the largest messages a node relays (150 KiB each,
/// base64 in JSON) stays below it.
inline constexpr std::size_t kMaxHistoryPageBytes = std::size_t{24} << 20;

/// One archived message as the archive gave it.
struct ArchivedMessage {
  base::Bytes payload;
  std::string content_topic;
  std::uint64_t timestamp_ns = 0;  // 0 when the archive gave none or an odd one
  bool odd_stamp = false;          // it gave one of 0, below 0 or not a whole number
};

/// A page of the archive: its messages are handed over one at a time while it is read.
struct HistoryPage {
  std::size_t messages = 0;           // elements read, whatever their content
  std::optional<std::string> cursor;  // absent on the last page
};

/// Why a page could not be had: no reply (status 0), a status outside 2xx, or a reply that is
/// not an archive page (status 200 then, with `unreadable` set).
struct HistoryFailure {
  std::string message;
  int status = 0;
  bool unreadable = false;
  bool too_long = false;  // unreadable because longer than kMaxHistoryPageBytes
};

/// The request for one page of `topic`'s archive between two times in nanoseconds, oldest
/// first, from the page after `cursor` when there is one.
std::string history_url(std::string_view relay_url, std::string_view topic, std::uint64_t start_ns,
                        std::uint64_t end_ns, const std::optional<std::string>& cursor);

/// Reads one page: {"messages":[{"message":{"payload":..,"contentTopic":..,"timestamp":..}},..],
/// "paginationCursor":".."}. Each element with a message whose payload is standard base64 is
/// handed to `take` in order; `take` answers false to stop there. A statusCode other than 200
/// in the body counts as the node's status.
base::Result<HistoryPage, HistoryFailure> read_history_page(
    std::string_view body, const std::function<bool(ArchivedMessage&&)>& take);

/// Asks the node for one page and reads it as read_history_page does. A reply longer than
/// kMaxHistoryPageBytes is not read beyond that and fails as unreadable.
base::Result<HistoryPage, HistoryFailure> fetch_history_page(
    platform::Http& http, std::string_view relay_url, std::string_view topic,
    std::uint64_t start_ns, std::uint64_t end_ns, const std::optional<std::string>& cursor,
    const std::function<bool(ArchivedMessage&&)>& take);

}  // namespace relay
