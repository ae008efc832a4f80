#pragma once

// The wire the client speaks, as the server reads it: what a request means, which status it
// gets, and the bodies of the replies. Pure: no store, no sockets, no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace burnd {

inline constexpr std::string_view kStorePath = "/store/v2/burn_secret";

/// The characters of an id: 16 random bytes in base64url without padding.
inline constexpr std::size_t kIdChars = 22;

enum class Route {
  upload,    // POST /store/v2/burn_secret
  retrieve,  // GET or HEAD /store/v2/burn_secret/ID
  not_found,
  not_allowed,  // a known path with a method it does not take
};

struct RouteMatch {
  Route route;
  /// The id's text for `retrieve`; a path whose last segment is no id is `not_found`, so that
  /// no store is asked about it.
  std::string_view id;
};

/// What `method` on `path` (without a query) asks for.
RouteMatch match_route(std::string_view method, std::string_view path);

/// Whether `text` is an id this server could have given: 22 characters of A-Z a-z 0-9 - _.
bool is_id(std::string_view text);

/// The route's name for logs and metrics: never the id.
std::string_view route_label(Route route);

/// A good upload: the blob (decoded) and how long it may wait for its reader.
struct Upload {
  base::Bytes blob;
  std::uint64_t ttl_seconds = 0;
};

/// Reads an upload body: a JSON object of exactly "ciphertext" (canonical standard base64 with
/// padding, not empty) and "ttl_seconds" (an integer from 1 to `max_ttl`). Fails with the
/// sentence the uploader is shown.
base::Result<Upload, std::string> parse_upload(std::string_view body, std::uint64_t max_ttl);

/// The headers of a retrieval that tell a person's own client from a browser or a link
/// expander. Absent headers are nullopt.
struct RetrievalHeaders {
  std::optional<std::string_view> user_agent;
  std::optional<std::string_view> accept;
  std::optional<std::string_view> range;
  std::optional<std::string_view> sec_fetch_mode;
  std::optional<std::string_view> sec_fetch_dest;
  std::optional<std::string_view> sec_purpose;
  std::optional<std::string_view> purpose;
  std::optional<std::string_view> x_moz;
};

/// Why a retrieval looks like a preview (a browser's prefetch, a chat or mail tool expanding a
/// link) rather than the person's client: such a request must not burn the blob. Nothing when
/// it looks like a client.
std::optional<std::string_view> preview_reason(const RetrievalHeaders& headers);

/// {"error":"<sentence>"}.
std::string error_body(std::string_view sentence);

/// {"id":"<id>","expires_at":"<RFC 3339, UTC>"}.
std::string created_body(std::string_view id, std::int64_t expires_at);

/// {"ciphertext":"<standard base64 of blob>"}.
std::string retrieved_body(base::ByteView blob);

/// `text` in single quotes, for messages about what a person typed.
std::string quote(std::string_view text);

/// `seconds` since the epoch as 2026-12-15T06:00:00Z.
std::string rfc3339(std::int64_t seconds);

}  // namespace burnd
