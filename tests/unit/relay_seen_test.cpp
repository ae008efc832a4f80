#include <gtest/gtest.h>

#include <string>

#include "relay/seen.hpp"
#include "unit/relay_fakes.hpp"

namespace {

using base::Bytes;
using relay_test::bytes_of;

TEST(SeenSet, RemembersEveryDistinctEnvelope) {
  relay::SeenSet seen(platform::os_random());
  std::vector<Bytes> envelopes;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    envelopes.push_back(bytes_of(std::to_string(i)));
  }
  envelopes.push_back({});
  for (const auto& e : envelopes) {
    EXPECT_TRUE(seen.insert(e));
  }
  for (const auto& e : envelopes) {
    EXPECT_FALSE(seen.insert(e));
  }
  EXPECT_EQ(seen.size(), envelopes.size());
}

TEST(RecentDigests, ForgetsTheOldestFirst) {
  relay::RecentDigests recent(3);
  const auto d = [](std::uint8_t n) {
    base::Bytes32 digest{};
    digest[0] = n;
    digest[31] = n;
    return digest;
  };
  EXPECT_TRUE(recent.insert(d(1)));
  EXPECT_TRUE(recent.insert(d(2)));
  EXPECT_FALSE(recent.insert(d(1)));  // a repeat does not make it newer
  EXPECT_TRUE(recent.insert(d(3)));
  EXPECT_TRUE(recent.insert(d(4)));
  EXPECT_FALSE(recent.contains(d(1)));
  EXPECT_TRUE(recent.contains(d(2)) && recent.contains(d(3)) && recent.contains(d(4)));
  EXPECT_TRUE(recent.insert(d(1)));
  EXPECT_FALSE(recent.contains(d(2)));
  EXPECT_EQ(recent.size(), 3u);
}

}  // namespace
