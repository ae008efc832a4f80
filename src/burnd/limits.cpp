/*
 * Reads addresses and address blocks, finds the client's address behind trusted proxies, and keeps
 * per-address token buckets. Every address is held as 16 bytes, with IPv4 in IPv4-mapped form, so
 * a single prefix test in contains covers both families. RateLimiter keeps one mutex over a map of
 * buckets and a recency list; each bucket stores its own position in the list, so a hit moves to
 * the front in constant time and eviction drops the list's tail.
 */
#include "burnd/limits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "burnd/wire.hpp"

namespace burnd {

std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text) {
  // Brackets come with IPv6 in some proxies' headers.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // 45 characters is the longest textual IPv6 address. The copy supplies the NUL terminator that
  // inet_pton needs.
  if (text.empty() || text.size() > 45) {
    return std::nullopt;
  }
  const std::string copy(text);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

base::Result<Cidr, std::string> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  const auto address = parse_address(address_text);
  if (!address) {
    return base::unexpected(quote(text) + " is no address or address block");
  }
  const bool v4 = address_text.find(':') == std::string_view::npos;
  Cidr block{*address, 128};
  if (slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    unsigned prefix = 0;
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::unexpected(quote(text) + " has no prefix length after '/'");
    }
    for (const char c : bits) {
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > (v4 ? 32U : 128U)) {
      return base::unexpected(quote(text) + " has a prefix longer than its address");
    }
    block.prefix = v4 ? prefix + 96 : prefix;
  }
  return block;
}

bool contains(const Cidr& block, const std::array<std::uint8_t, 16>& address) {
  // Compares the first `prefix` bits, one byte at a time. With prefix 104, bytes 0..12 are
  // compared in full and then the loop stops.
  unsigned bits = block.prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8U);
    // Masks the top `take` bits of the byte: take 3 gives 0xe0, and take 8 gives 0xff.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((block.address[i] & mask) != (address[i] & mask)) {
      return false;
    }
    bits -= take;
  }
  return true;
}

namespace {

bool is_trusted(std::string_view text, const std::vector<Cidr>& trusted) {
  const auto address = parse_address(text);
  return address && std::any_of(trusted.begin(), trusted.end(),
                                [&](const Cidr& c) { return contains(c, *address); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string client_address(std::string_view peer, std::optional<std::string_view> forwarded_for,
                           const std::vector<Cidr>& trusted) {
  // Unless the peer itself is trusted, the header is ignored and the peer's own text is returned
  // as is.
  if (trusted.empty() || !forwarded_for || !is_trusted(peer, trusted)) {
    return std::string(peer);
  }
  std::string_view hops = *forwarded_for;
  std::string client(peer);
  while (!hops.empty()) {
    const std::size_t comma = hops.rfind(',');
    const std::string_view hop =
        trim(comma == std::string_view::npos ? hops : hops.substr(comma + 1));
    hops = comma == std::string_view::npos ? std::string_view() : hops.substr(0, comma);
    // An empty hop, as after a trailing comma, also fails to parse and ends the walk.
    if (!parse_address(hop)) {
      // Whatever stands left of a hop that is no address was written by the client.
      return client;
    }
    client = std::string(hop);
    if (!is_trusted(hop, trusted)) {
      return client;
    }
  }
  return client;
}

RateLimiter::RateLimiter(std::uint32_t per_minute, std::size_t max_addresses)
    : m_per_minute(per_minute), m_max_addresses(std::max<std::size_t>(max_addresses, 1)) {}

std::optional<std::uint32_t> RateLimiter::take(const std::string& address, std::int64_t now_ms) {
  return use(address, now_ms, 1.0);
}

std::optional<std::uint32_t> RateLimiter::exhausted(const std::string& address,
                                                    std::int64_t now_ms) {
  return use(address, now_ms, 0.0);
}

// `cost` is 1 for take and 0 for exhausted. Even a zero-cost look refills the bucket, creates it
// if needed and marks the address as recently seen.
std::optional<std::uint32_t> RateLimiter::use(const std::string& address, std::int64_t now_ms,
                                              double cost) {
  if (m_per_minute == 0) {
    return std::nullopt;
  }
  const double capacity = m_per_minute;
  std::lock_guard lock(m_mutex);
  auto it = m_buckets.find(address);
  if (it == m_buckets.end()) {
    if (m_buckets.size() >= m_max_addresses) {
      // The map entry is erased first, using the key held at the list's tail, and only then is
      // that list node removed.
      m_buckets.erase(m_order.back());
      m_order.pop_back();
    }
    m_order.push_front(address);
    // A new address starts with a full bucket.
    it = m_buckets.emplace(address, Bucket{capacity, now_ms, m_order.begin()}).first;
  } else {
    m_order.splice(m_order.begin(), m_order, it->second.order);
  }
  Bucket& b = it->second;
  // Refills in proportion to the time passed. At 60 per minute, 500 ms adds 0.5 tokens, capped at
  // the capacity. A negative elapsed time adds nothing.
  const auto elapsed = static_cast<double>(std::max<std::int64_t>(now_ms - b.updated_ms, 0));
  b.tokens = std::min(capacity, b.tokens + elapsed * capacity / 60000.0);
  b.updated_ms = now_ms;
  if (b.tokens >= 1.0) {
    // A token is taken only when at least one whole token is there, so the count never drops below
    // 0.
    b.tokens -= cost;
    return std::nullopt;
  }
  // The time until one whole token is back. At 60 per minute with 0.25 tokens left, that is 750
  // ms, which rounds up to 1 second. Since tokens are at least 0, the wait is at most
  // 60000/capacity ms, so at most 60 seconds.
  const double wait_ms = (1.0 - b.tokens) * 60000.0 / capacity;
  return static_cast<std::uint32_t>(std::max(1.0, std::ceil(wait_ms / 1000.0)));
}

std::size_t RateLimiter::remembered() const {
  std::lock_guard lock(m_mutex);
  return m_buckets.size();
}

}  // namespace burnd
