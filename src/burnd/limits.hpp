#pragma once

// Per-client limits: token buckets per client address, held in a bounded LRU, and the rule that
// finds the client's address behind trusted proxies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace burnd {

/// An address block: an IPv4 address is held as its IPv4-mapped IPv6 form.
struct Cidr {
  std::array<std::uint8_t, 16> address{};
  unsigned prefix = 128;
};

/// The 16 bytes of an IPv4 or IPv6 address text (IPv4 as ::ffff:a.b.c.d); nothing when it is
/// neither.
std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text);

/// "10.0.0.0/8", "::1/128" or a bare address (a block of one).
base::Result<Cidr, std::string> parse_cidr(std::string_view text);

bool contains(const Cidr& block, const std::array<std::uint8_t, 16>& address);

/// The client's address: the peer's, unless the peer is a trusted proxy; then the right-most
/// hop of `forwarded_for` (X-Forwarded-For) that is not itself a trusted proxy. A hop that is
/// no address ends the walk there (it is what the client wrote). Without trusted proxies the
/// header is ignored, since anyone can send it.
std::string client_address(std::string_view peer, std::optional<std::string_view> forwarded_for,
                           const std::vector<Cidr>& trusted);

/// Token buckets of `per_minute` tokens, refilled evenly over a minute, one per address; at
/// most `max_addresses` are remembered, the least recently seen forgotten first (a forgotten
/// address starts again with a full bucket). Safe from many threads.
class RateLimiter {
 public:
  RateLimiter(std::uint32_t per_minute, std::size_t max_addresses);

  /// Takes one token for `address` at `now_ms` (a steady clock in milliseconds). Nothing when
  /// granted; else the seconds until a token is back (for Retry-After, at least 1). A limit of
  /// 0 grants everything.
  std::optional<std::uint32_t> take(const std::string& address, std::int64_t now_ms);

  /// Like `take`, but only looks: the wait when no token is left, taking none.
  std::optional<std::uint32_t> exhausted(const std::string& address, std::int64_t now_ms);

  std::size_t remembered() const;

 private:
  std::optional<std::uint32_t> use(const std::string& address, std::int64_t now_ms, double cost);
  struct Bucket {
    double tokens;
    std::int64_t updated_ms;
    std::list<std::string>::iterator order;
  };
  std::uint32_t m_per_minute;
  std::size_t m_max_addresses;
  mutable std::mutex m_mutex;
  std::list<std::string> m_order;  // most recently seen first
  std::unordered_map<std::string, Bucket> m_buckets;
};

}  // namespace burnd
