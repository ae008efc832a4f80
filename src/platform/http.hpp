#pragma once

// A blocking HTTP(S) client: one fresh connection per request, verified TLS with the system's
// roots, a time-out chosen per request, no retries and no redirects followed. libcurl is
// loaded only when the first request is made, so offline commands never pay for it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform {

struct HttpResponse {
  int status = 0;
  std::string body;
};

/// When a request gives up waiting.
struct HttpLimits {
  /// A cap over the whole exchange, for replies known to be small (a plain duration converts to
  /// it); zero for none.
  std::chrono::seconds total{0};
  /// Without a cap: the connection (TLS included) must stand within `connect`, and the transfer
  /// then fails once fewer than `stall_bytes` move in any `stall_time` (every such window, as
  /// the program measures it, not an average), or fewer than `floor_bytes` in any `floor_time`:
  /// a transfer that keeps moving is not cut short, yet none lasts for ever at a trickle.
  std::chrono::seconds connect{0};
  long stall_bytes = 0;
  std::chrono::seconds stall_time{0};
  long floor_bytes = 0;
  std::chrono::seconds floor_time{0};

  constexpr HttpLimits(std::chrono::seconds whole) : total(whole) {}  // NOLINT: implicit by design
  static constexpr HttpLimits while_moving(std::chrono::seconds connect, long stall_bytes,
                                           std::chrono::seconds stall_time, long floor_bytes = 0,
                                           std::chrono::seconds floor_time = {}) {
    HttpLimits limits(std::chrono::seconds(0));
    limits.connect = connect;
    limits.stall_bytes = stall_bytes;
    limits.stall_time = stall_time;
    limits.floor_bytes = floor_bytes;
    limits.floor_time = floor_time;
    return limits;
  }
  bool operator==(const HttpLimits&) const = default;
};

/// A request body produced while it is sent, of a size known before the first byte goes out.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  /// The body's size in bytes, announced as its Content-Length.
  virtual std::uint64_t size() const = 0;
  /// Fills `out` with the next bytes of the body and gives how many; 0 only at its end. A
  /// failure ends the request; the body keeps its own description of it for its owner.
  virtual base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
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
  /// with the client's description; any status is a reply. A transfer that stalled under
  /// `limits` fails with "transfer stalled: less than N KiB in T s, after ..." and the bytes it
  /// moved.
  virtual base::Result<HttpResponse, std::string> request(std::string_view method,
                                                          const std::string& url,
                                                          std::string_view body,
                                                          std::string_view content_type,
                                                          const HttpLimits& limits) = 0;
  /// The same with a body read piece by piece while it is sent, so that a large body is never
  /// held whole. Fails like `request`, and also when the body fails to give its bytes. This
  /// default gathers the body and makes one plain request (for clients that need no better).
  virtual base::Result<HttpResponse, std::string> request_streamed(std::string_view method,
                                                                   const std::string& url,
                                                                   HttpBody& body,
                                                                   std::string_view content_type,
                                                                   const HttpLimits& limits);
  /// A GET whose reply body goes to `sink` as it arrives instead of into memory; gives the
  /// status. Fails as `request` does, or with kStoppedBySink. This fallback reads the reply
  /// whole through `request` and hands it over in one piece.
  virtual base::Result<int, std::string> get_streaming(const std::string& url,
                                                       const HttpLimits& limits, ReplySink& sink) {
    auto reply = request("GET", url, "", "", limits);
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

/// The real client, whose requests (streamed ones too) also end as soon as `running` is false
/// (Ctrl+C), failing with "stopped", instead of waiting for a reply or the time-out. `running`
/// must outlive it.
std::unique_ptr<Http> stoppable_http(const std::atomic<bool>& running);

/// Whether the status is in 200 to 299.
inline bool is_success(int status) {
  return status >= 200 && status <= 299;
}

/// "404 Not Found": the code and its registered reason phrase, or "<unknown status code>".
std::string status_text(int status);

}  // namespace platform
