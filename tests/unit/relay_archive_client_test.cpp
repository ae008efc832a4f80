#include <gtest/gtest.h>

#include <string>

#include "relay/archive_client.hpp"
#include "unit/relay_fakes.hpp"

namespace {

using relay_test::kTopic;
using relay_test::page;

// A page larger than a page can be is not read beyond the bound.
TEST(HistoryPage, ALongReplyIsRefused) {
  relay_test::FakeHttp http;
  http.queue_ok(std::string(relay::kMaxHistoryPageBytes + 1, ' '));
  const auto r = relay::fetch_history_page(http, "http://n", kTopic, 0, 1, std::nullopt,
                                           [](relay::ArchivedMessage&&) { return true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().unreadable);
  EXPECT_EQ(r.error().message, "the archive sent a page of more than 24 MiB");
}

}  // namespace
