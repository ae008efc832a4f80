/*
 * Tests client address selection behind proxies, address-block parsing and membership, and the
 * per-key token buckets of RateLimiter. client_address takes the peer address, an optional
 * forwarded header and the trusted blocks. The block tests build blocks with parse_cidr and probe
 * them with parse_address and contains. RateLimiter tests pass the clock in milliseconds and read
 * back waits in whole seconds. Each table test runs its cases under SCOPED_TRACE, so a failure
 * names the case that broke.
 */
#include "burnd/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Parses each text into a block and reports any text that fails by name; bare addresses such as
// "::1" are expected to parse as blocks of one address.
std::vector<burnd::Cidr> blocks(const std::vector<std::string>& texts) {
  std::vector<burnd::Cidr> out;
  for (const auto& t : texts) {
    auto c = burnd::parse_cidr(t);
    EXPECT_TRUE(c) << t;
    out.push_back(*c);
  }
  return out;
}

TEST(BurndLimits, ClientAddressBehindProxies) {
  const auto proxies = blocks({"10.0.0.0/8", "::1", "192.168.1.7"});
  const struct {
    const char* name;
    std::string peer;
    std::optional<std::string> forwarded;
    std::vector<burnd::Cidr> trusted;
    std::string client;
  } cases[] = {
      {"no trusted proxy: the header is ignored", "203.0.113.5", "198.51.100.1", {}, "203.0.113.5"},
      {"an untrusted peer's header is ignored", "203.0.113.5", "198.51.100.1", proxies,
       "203.0.113.5"},
      {"the right-most hop", "10.1.2.3", "198.51.100.1", proxies, "198.51.100.1"},
      {"a forged left hop is not taken", "10.1.2.3", "1.1.1.1, 198.51.100.1", proxies,
       "198.51.100.1"},
      {"trusted hops are skipped", "10.1.2.3", "198.51.100.1, 192.168.1.7,10.9.9.9", proxies,
       "198.51.100.1"},
      {"IPv6 peer", "::1", "2001:db8::1", proxies, "2001:db8::1"},
      {"no header", "10.1.2.3", std::nullopt, proxies, "10.1.2.3"},
      {"garbage stops the walk", "10.1.2.3", "198.51.100.1, junk, 10.0.0.2", proxies, "10.0.0.2"},
      {"all hops trusted", "10.1.2.3", "10.0.0.1, 10.0.0.2", proxies, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view points into c.forwarded, which outlives the call because the case array lives for
    // the whole loop.
    const std::optional<std::string_view> header =
        c.forwarded ? std::optional<std::string_view>(*c.forwarded) : std::nullopt;
    EXPECT_EQ(burnd::client_address(c.peer, header, c.trusted), c.client);
  }
}

TEST(BurndLimits, AddressBlocks) {
  const auto v4 = *burnd::parse_cidr("10.0.0.0/8");
  EXPECT_TRUE(burnd::contains(v4, *burnd::parse_address("10.255.0.1")));
  EXPECT_FALSE(burnd::contains(v4, *burnd::parse_address("11.0.0.1")));
  // An IPv4 block never holds an IPv6 address outside the mapped range.
  EXPECT_FALSE(burnd::contains(v4, *burnd::parse_address("::a00:1")));
  // A /33 fixes the top bit of the third group, so 7fff lies inside and 8000 lies outside.
  const auto v6 = *burnd::parse_cidr("2001:db8::/33");
  EXPECT_TRUE(burnd::contains(v6, *burnd::parse_address("2001:db8:7fff::1")));
  EXPECT_FALSE(burnd::contains(v6, *burnd::parse_address("2001:db8:8000::1")));
  const auto all = *burnd::parse_cidr("0.0.0.0/0");
  EXPECT_TRUE(burnd::contains(all, *burnd::parse_address("8.8.8.8")));
  // Rejected in turn: an IPv4 prefix over 32, an IPv6 prefix over 128, a three-part address, an
  // empty prefix, a non-numeric prefix and a bare name.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/x", "host"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(burnd::parse_cidr(bad));
  }
}

TEST(BurndLimits, BucketsRefillOverAMinute) {
  // Two tokens a minute, remembering at most 100 keys; time is in milliseconds.
  burnd::RateLimiter limiter(2, 100);
  EXPECT_FALSE(limiter.take("a", 0));
  EXPECT_FALSE(limiter.take("a", 0));
  // Two a minute: the next token is 30 s away.
  EXPECT_EQ(limiter.take("a", 0), 30u);
  // At 29001 ms, 999 ms are left before the next token, and the wait is rounded up to 1 second
  // rather than down to 0.
  EXPECT_EQ(limiter.take("a", 29001), 1u);
  EXPECT_FALSE(limiter.take("a", 30000));
  // Another address has its own bucket.
  EXPECT_FALSE(limiter.take("b", 30000));
  // Looking does not take.
  EXPECT_EQ(limiter.exhausted("a", 30000), 30u);
  EXPECT_FALSE(limiter.exhausted("b", 30000));
  // The single exhausted() call left b's second token, so this take succeeds and only then is b
  // out.
  EXPECT_FALSE(limiter.take("b", 30000));
  EXPECT_TRUE(limiter.exhausted("b", 30000));
  // A limit of 0 is none.
  burnd::RateLimiter off(0, 1);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(off.take("a", 0));
  }
}

TEST(BurndLimits, MemoryForAddressesIsBounded) {
  // Room for three keys, so the 1000 distinct keys must push all but three out.
  burnd::RateLimiter limiter(1, 3);
  for (int i = 0; i < 1000; ++i) {
    limiter.take("10.0.0." + std::to_string(i), 0);
  }
  EXPECT_EQ(limiter.remembered(), 3u);
  // The least recently seen is forgotten first: "x" stays while others come and go.
  EXPECT_FALSE(limiter.take("x", 0));
  limiter.take("y", 0);
  // A wait comes back, so x was still remembered with an empty bucket; this take also makes x the
  // most recently seen.
  EXPECT_TRUE(limiter.take("x", 0));
  limiter.take("z", 0);
  limiter.take("w", 0);
  // After z and w, a first-in-first-out scheme would have dropped x. Least-recently-seen eviction
  // drops the old 10.0.0.x key and then y, so x is still held.
  EXPECT_TRUE(limiter.take("x", 0));
  EXPECT_EQ(limiter.remembered(), 3u);
}

}  // namespace
