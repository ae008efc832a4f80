#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "relay/catch_up.hpp"
#include "relay/last_run.hpp"
#include "relay/receive_loop.hpp"
#include "unit/relay_fakes.hpp"

namespace {

using base::Bytes;
using relay_test::archived;
using relay_test::bytes_of;
using relay_test::kNow;
using relay_test::kTopic;
using relay_test::page;
using relay_test::poll_of;
using relay_test::room_key;
using relay_test::ScriptedLoop;
using relay_test::sealed;

// What one run kept, the next reads: the mark is the newest sending time handled, the digests
// answer for the envelopes handled and for no other, and only under the same room's key.
TEST(LastRun, KeptTextIsReadBackUnderTheSameKeyOnly) {
  const Bytes a = sealed("a");
  const Bytes b = sealed("b");
  const Bytes other = sealed("c");
  relay::LastRun first(room_key());
  EXPECT_FALSE(first.mark());
  EXPECT_FALSE(first.changed());
  first.add(a, kNow, kNow - 3600);
  first.add(b, kNow, std::nullopt);  // live: handled now
  EXPECT_TRUE(first.changed());
  const std::string text = first.text(kNow);
  EXPECT_FALSE(first.changed());

  relay::LastRun second(room_key());
  ASSERT_TRUE(second.read(text));
  EXPECT_EQ(second.mark(), std::optional<std::uint64_t>(kNow));
  EXPECT_TRUE(second.handled(a));
  EXPECT_TRUE(second.handled(b));
  EXPECT_FALSE(second.handled(other));
  EXPECT_FALSE(second.changed());

  base::Bytes32 k = relay_test::key_of(2);
  relay::LastRun stranger{relay::Secret32(k)};
  ASSERT_TRUE(stranger.read(text));
  EXPECT_FALSE(stranger.handled(a));
  // The text holds times and digests, not the envelopes.
  const std::string envelope_hex = base::hex::encode(a);
  EXPECT_EQ(text.find(envelope_hex.substr(0, 32)), std::string::npos);
}

// Bounded: digests handled more than 90 days ago go, and beyond 200,000 the oldest go first.
TEST(LastRun, DigestsAreBoundedByAgeAndCount) {
  relay::LastRun last(room_key());
  const Bytes old = sealed("old");
  last.add(old, kNow - relay::kLastRunKeptSeconds - 1, std::nullopt);
  const Bytes kept = sealed("kept");
  last.add(kept, kNow - relay::kLastRunKeptSeconds, std::nullopt);
  relay::LastRun read_back(room_key());
  ASSERT_TRUE(read_back.read(last.text(kNow)));
  EXPECT_FALSE(read_back.handled(old));
  EXPECT_TRUE(read_back.handled(kept));

  relay::LastRun full(room_key());
  const Bytes first = bytes_of("envelope 0");
  full.add(first, kNow, std::nullopt);
  for (std::size_t i = 1; i < relay::kLastRunKeptEnvelopes; ++i) {
    full.add(bytes_of("envelope " + std::to_string(i)), kNow, std::nullopt);
  }
  EXPECT_TRUE(full.handled(first));
  full.add(bytes_of("one more"), kNow, std::nullopt);
  EXPECT_FALSE(full.handled(first));
  EXPECT_TRUE(full.handled(bytes_of("envelope 1")));
  EXPECT_TRUE(full.handled(bytes_of("one more")));
}

TEST(LastRun, TextsThatAreNoStateAreRefused) {
  const std::string header = "orvane-elite last run 1\n";
  const std::string digest(32, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "it does not begin with \"orvane-elite last run 1\""},
      {"orvane-elite last run 2\n", "it does not begin with \"orvane-elite last run 1\""},
      {header + "mark x\n", "line 2 is not understood"},
      {header + "mark 5\n1 " + digest, "line 3 has no line feed"},
      {header + "1 " + digest.substr(2) + "\n", "line 2 is not understood"},
      {header + "1 " + std::string(32, 'g') + "\n", "line 2 is not understood"},
      {header + "-1 " + digest + "\n", "line 2 is not understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    relay::LastRun last(room_key());
    const auto read = last.read(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  relay::LastRun fine(room_key());
  EXPECT_TRUE(fine.read(header + "mark 5\n1 " + digest + "\n"));
  EXPECT_EQ(fine.mark(), std::optional<std::uint64_t>(5));
}

// In the loop: what an earlier run handled is neither printed nor counted as recovered, whether
// the archive or a poll brings it; what is new is printed once and remembered with its time.
TEST(LastRun, TheLoopSkipsWhatEarlierRunsHandledAndRemembersTheRest) {
  const Bytes before = sealed("printed yesterday");
  const Bytes missed = sealed("missed");
  const Bytes live = sealed("live");
  relay::LastRun last(room_key());
  last.add(before, kNow - 86400, kNow - 86400);
  ScriptedLoop loop(1, kNow);
  loop.http.queue_ok(page({archived(before, kNow - 86400), archived(missed, kNow - 60)}));
  loop.http.queue_ok(poll_of({before, live}));  // published again, and something new
  relay::LoopIo io = loop.io();
  relay::HistoryPlan plan;
  plan.since = kNow - 2 * 86400;
  plan.last = &last;
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key(), plan));
  EXPECT_EQ(loop.out, "[09:59:00 UTC] missed\n[10:00:00 UTC] live\n");
  EXPECT_EQ(loop.err,
            "recovered 1 message sent between 2026-12-12 10:00:00 UTC and 2026-12-14 10:00:00 UTC "
            "from the node's archive\n");
  EXPECT_TRUE(last.handled(missed));
  EXPECT_TRUE(last.handled(live));
  EXPECT_EQ(last.mark(), std::optional<std::uint64_t>(kNow));
}

}  // namespace
