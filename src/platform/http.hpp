#pragma once

// A blocking HTTP(S) client: one fresh connection per request, verified TLS with the system's
// roots, a time-out over the whole exchange, no retries and no redirects followed. libcurl is
// loaded only when the first request is made, so offline commands never pay for it.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform {

struct HttpResponse {
  int status = 0;
  std::string body;
};

/// Takes a reply body piece by piece as it arrives.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  /// Takes the next piece of the body of a reply with `status`; false stops the transfer.
  virtual bool take(int status, std::string_view piece) = 0;
};

/// The failure of a streamed request that its sink stopped.
inline constexpr std::string_view kStoppedBySink = "transfer stopped by the receiver";

class Http {
 public:
  virtual ~Http() = default;
  /// Makes one request. `content_type` empty means no Content-Type header (and, for GET, no
  /// body). Fails only when no reply arrives (bad URL, connection or TLS failure, time-out),
  /// with the client's description; any status is a reply.
  virtual base::Result<HttpResponse, std::string> request(std::string_view method,
                                                          const std::string& url,
                                                          std::string_view body,
                                                          std::string_view content_type,
                                                          std::chrono::seconds timeout) = 0;
  /// A GET whose reply body goes to `sink` as it arrives instead of into memory; gives the
  /// status. Fails as `request` does, or with kStoppedBySink. This fallback reads the reply
  /// whole through `request` and hands it over in one piece.
  virtual base::Result<int, std::string> get_streaming(const std::string& url,
                                                       std::chrono::seconds timeout,
                                                       ReplySink& sink) {
    auto reply = request("GET", url, "", "", timeout);
    if (!reply) {
      return base::unexpected(std::move(reply).error());
    }
    if (!reply->body.empty() && !sink.take(reply->status, reply->body)) {
      return base::unexpected(std::string(kStoppedBySink));
    }
    return reply->status;
  }
};

/// The real client (libcurl).
Http& system_http();

/// Whether the status is in 200 to 299.
inline bool is_success(int status) {
  return status >= 200 && status <= 299;
}

/// "404 Not Found": the code and its registered reason phrase, or "<unknown status code>".
std::string status_text(int status);

}  // namespace platform
