#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "relay/catch_up.hpp"
#include "relay/file_transfer.hpp"
#include "relay/receive_loop.hpp"
#include "unit/relay_fakes.hpp"

namespace {

using base::Bytes;
using relay_test::archived;
using relay_test::kNow;
using relay_test::kNs;
using relay_test::kTopic;
using relay_test::page;
using relay_test::poll_of;
using relay_test::room_key;
using relay_test::ScriptedLoop;
using relay_test::sealed;

TEST(Since, DurationsAndTimes) {
  struct Case {
    std::string text;
    std::uint64_t start;
  };
  const Case cases[] = {
      {"90s", kNow - 90},
      {"15m", kNow - 900},
      {"2h", kNow - 7200},
      {"3d", kNow - 3 * 86400},
      {"999999999d", 0},  // before 1970: everything
      {"2026-12-14T09:30:00Z", kNow - 1800},
      {"2026-12-14t09:30:00.123456z", kNow - 1800},
      {"2026-12-14T11:30:00+02:00", kNow - 1800},
      {"2026-12-14T04:00:00-05:30", kNow - 30 * 60},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2026-12-14 09:30:00Z", kNow - 1800},
      // A leap second, at the end of a UTC month only, counts as the one before.
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2017-01-01T00:59:60+01:00", 1483228799},
      {"1970-01-01T00:00:00Z", 0},
      // Before 1970, the clock's start: everything.
      {"1969-12-31T23:59:59Z", 0},
      {"1900-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00+01:00", 0},
      {"1969-12-31T23:30:00-01:00", 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto start = relay::parse_since(c.text, kNow);
    ASSERT_TRUE(start) << start.error();
    EXPECT_EQ(*start, c.start);
  }
  for (const std::string bad :
       {"", "10", "m", "-5m", "5w", "1.5h", "2026-12-14", "2026-12-14T09:30", "2026-12-14T09:30:00",
        "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-14T24:00:00Z",
        "2026-12-14T09:30:00+0200",
        // ISO 8601 forms outside RFC 3339.
        "20261214T093000Z", "2026-12-14T09:30:00,5Z", "2026-12-14T09:30:00+02",
        "2026-12-14T09:30Z"}) {
    SCOPED_TRACE(bad);
    const auto start = relay::parse_since(bad, kNow);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), "invalid --since '" + bad +
                                 "': expected a duration (90s, 15m, 2h, 3d) or an RFC 3339 time "
                                 "(2026-12-14T09:30:00Z)");
  }
  for (const std::string leap : {"2026-12-14T09:29:60Z", "2016-12-31T23:58:60Z",
                                 "2016-12-31T23:59:60+01:00", "2016-12-30T23:59:60Z"}) {
    SCOPED_TRACE(leap);
    const auto start = relay::parse_since(leap, kNow);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error(), "invalid --since '" + leap +
                                 "': a leap second (:60) falls only at 23:59:60 UTC on the last "
                                 "day of a month");
  }
  const auto later = relay::parse_since("2026-12-14T10:00:01Z", kNow);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "--since '2026-12-14T10:00:01Z' lies in the future");
}

// --since: every page of the archive, oldest first, before the first poll, with the times they
// were sent; what the archive gave is not printed again when a poll brings it too, and the
// window's next request starts where this one ended, less the margin.
TEST(HistoryLoop, SinceReadsEveryPageThenPollsWithOneSeenSet) {
  const Bytes a = sealed("yesterday");
  const Bytes b = sealed("this morning");
  const Bytes c = sealed("just now");
  const Bytes live = sealed("live");
  ScriptedLoop loop(1, kNow);
  loop.http.queue_ok(page({archived(a, kNow - 86400 + 5), archived(b, kNow - 3600)}, "0xc1"));
  loop.http.queue_ok(page({archived(c, kNow - 2)}));
  loop.http.queue_ok(poll_of({c, live, b}));
  relay::LoopIo io = loop.io();
  relay::HistoryPlan plan;
  plan.since = kNow - 2 * 86400;
  ASSERT_TRUE(relay::receive_messages(io, "http://n/", kTopic, room_key(), plan));
  EXPECT_EQ(loop.out,
            "[2026-12-13 10:00:05 UTC] yesterday\n"
            "[09:00:00 UTC] this morning\n"
            "[09:59:58 UTC] just now\n"
            "[10:00:00 UTC] live\n");
  EXPECT_EQ(loop.err,
            "recovered 3 messages sent between 2026-12-12 10:00:00 UTC and 2026-12-14 10:00:00 UTC "
            "from the node's archive\n");
  const auto& requests = loop.http.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string query =
      "http://n/store/v3/messages?contentTopics=%2Forvane%2F1%2Fab%2Fproto"
      "&includeData=true&startTime=" +
      std::to_string(*plan.since * kNs) + "&endTime=" + std::to_string((kNow + 1) * kNs - 1) +
      "&pageSize=100&ascending=true";
  EXPECT_EQ(requests[0].url, query);
  EXPECT_EQ(requests[1].url, query + "&cursor=0xc1");
  EXPECT_EQ(requests[0].method, "GET");
}

// A node without an archive is said once (with --since on any stream, without it on a
// terminal only) and never asked again. Only the answers of a node that has no archive route
// (412, 404, 400) bring the advice to turn the archive on; another refusal is said as such.
TEST(HistoryLoop, ANodeWithoutAnArchiveIsSaidOnceAndAskedNoMore) {
  struct Case {
    std::vector<int> statuses;  // the archive's answers in turn
    bool since;
    bool terminal;
    std::vector<std::int64_t> pauses;  // milliseconds, the archive's retries and then the polls
    std::string note;
  };
  const std::string no412 =
      "note: the node at http://n keeps no message archive (it answered 412 Precondition Failed: "
      "busy); start nwaku with --store=true\n";
  const std::string no404 =
      "note: the node at http://n keeps no message archive (it answered 404 Not Found: busy); "
      "start nwaku with --store=true\n";
  const std::string refused403 =
      "note: the node at http://n refused the archive request (it answered 403 Forbidden: busy); "
      "it is not asked again in this run\n";
  const Case cases[] = {
      {{412}, true, false, {2000, 2000}, no412},
      {{404}, false, false, {2000, 2000}, ""},
      {{404}, false, true, {2000, 2000}, no404},
      {{403}, true, false, {2000, 2000}, refused403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.statuses.size() << c.since << c.terminal);
    ScriptedLoop loop(c.since ? static_cast<int>(c.pauses.size()) : 3, kNow);
    loop.terminal = c.terminal;
    loop.step = 20;  // seconds: later polls fall beyond the half minute of reconciling
    relay::HistoryPlan plan;
    if (c.since) {
      plan.since = kNow - 600;
      for (const int status : c.statuses) {
        loop.http.queue(platform::HttpResponse{status, "busy"});
      }
      loop.http.queue_ok(poll_of({sealed("x")}));
      loop.http.queue_ok("[]");
    } else {
      // Without --since the archive is first asked when a gap ends.
      loop.http.queue(base::unexpected(std::string("Operation timed out")));
      loop.http.queue_ok("[]");
      loop.http.queue(platform::HttpResponse{c.statuses[0], "busy"});
      loop.http.queue_ok("[]");
    }
    relay::LoopIo io = loop.io();
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key(), plan));
    const std::size_t at = loop.err.find("keeps no message archive");
    if (c.note.empty()) {
      EXPECT_EQ(at, std::string::npos) << loop.err;
    } else {
      EXPECT_NE(loop.err.find(c.note), std::string::npos) << loop.err;
      EXPECT_EQ(at, loop.err.rfind("keeps no message archive"));
    }
    std::size_t store_requests = 0;
    for (const auto& r : loop.http.requests()) {
      store_requests += r.url.find("/store/v3/messages") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(store_requests, c.statuses.size());
    if (c.since) {
      EXPECT_TRUE(loop.out.ends_with(" UTC] x\n")) << loop.out;
      EXPECT_EQ(loop.pause_lengths, c.pauses);
    }
  }
}

// An archive that says it is busy (nwaku's rate limit, a store peer that did not answer in time)
// is there: it is asked again later in the run, after pauses that grow while it stays busy, and
// the polls go on at their pace meanwhile. The window it was asked for stays open until it is
// read; the busy answers are said once, without the advice meant for a node with no archive.
TEST(HistoryLoop, ABusyArchiveIsAskedAgainLaterBesideThePolls) {
  for (const int status : {429, 500, 503}) {
    SCOPED_TRACE(status);
    ScriptedLoop loop(10, kNow);
    loop.step = 2;
    relay::HistoryPlan plan;
    plan.since = kNow - 600;
    loop.http.queue(platform::HttpResponse{status, "busy"});  // 10:00:00, again from 10:00:05
    for (int i = 0; i < 4; ++i) {
      loop.http.queue_ok("[]");  // 10:00:00 .. 10:00:06
    }
    loop.http.queue(platform::HttpResponse{status, "busy"});  // 10:00:06, again from 10:00:16
    for (int i = 0; i < 5; ++i) {
      loop.http.queue_ok("[]");  // 10:00:08 .. 10:00:16
    }
    loop.http.queue_ok(page({archived(sealed("earlier"), kNow - 60)}));
    loop.http.queue_ok("[]");  // 10:00:18
    relay::LoopIo io = loop.io();
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key(), plan));
    EXPECT_EQ(loop.out, "[09:59:00 UTC] earlier\n");
    const std::string answer = status == 429   ? "429 Too Many Requests"
                               : status == 500 ? "500 Internal Server Error"
                                               : "503 Service Unavailable";
    EXPECT_EQ(loop.err, "note: the node's archive at http://n is busy (it answered " + answer +
                            ": busy); it is asked again later in the run\n"
                            "recovered 1 message sent between 09:49:30 UTC and 10:00:12 UTC "
                            "from the node's archive\n");
    const auto& requests = loop.http.requests();
    ASSERT_EQ(requests.size(), 13u);
    for (const std::size_t at : {0u, 5u, 11u}) {
      EXPECT_NE(requests[at].url.find("/store/v3/messages?"), std::string::npos) << at;
      EXPECT_NE(requests[at].url.find(
                    "&startTime=" + std::to_string((kNow - 600 - (at ? 30 : 0)) * kNs) + "&"),
                std::string::npos)
          << requests[at].url;
    }
    EXPECT_EQ(loop.pause_lengths, std::vector<std::int64_t>(10, 2000));
  }
}

// The note names the node, but never a password in its URL; the requests still carry it.
TEST(HistoryLoop, TheNoArchiveNoteShowsNoCredentials) {
  ScriptedLoop loop(2, kNow);
  relay::HistoryPlan plan;
  plan.since = kNow - 600;
  loop.http.queue(platform::HttpResponse{412, "busy"});
  loop.http.queue_ok("[]");
  loop.http.queue_ok("[]");
  relay::LoopIo io = loop.io();
  ASSERT_TRUE(relay::receive_messages(io, "http://alice:s3cret@n", kTopic, room_key(), plan));
  EXPECT_NE(loop.err.find("note: the node at http://n keeps no message archive"), std::string::npos)
      << loop.err;
  EXPECT_EQ(loop.err.find("s3cret"), std::string::npos) << loop.err;
  ASSERT_FALSE(loop.http.requests().empty());
  EXPECT_NE(loop.http.requests()[0].url.find("alice:s3cret@"), std::string::npos);
}

// What a hostile archive can do ends, and is said: a cursor that never ends (empty pages, or
// full ones beyond --max-history), the same page again, messages of other topics, times in the
// future. The live loop goes on after it.
TEST(HistoryLoop, HostileArchivesAreBoundedAndSaid) {
  const Bytes m = sealed("m");
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::size_t max_history;
    std::string said;
    std::string out;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 3; ++i) {
    many.push_back(archived(sealed(std::string("n").append(std::to_string(i))), kNow - 10));
  }
  const Case cases[] = {
      {"empty pages claiming more",
       {page({}, "0x01")},
       10000,
       "warning: the node's archive was not read to its end: it gave an empty page that claims "
       "more\n",
       ""},
      {"same page again",
       {page({archived(m, kNow - 10)}, "0x01"), page({archived(m, kNow - 10)}, "0x01")},
       10000,
       "warning: the node's archive was not read to its end: it gave the same page again\n",
       "[09:59:50 UTC] m\n"},
      {"cursors in a cycle of three",
       {page({many[0]}, "0x01"), page({many[1]}, "0x02"), page({many[2]}, "0x03"),
        page({archived(m, kNow - 10)}, "0x01")},
       10000,
       "warning: the node's archive was not read to its end: it gave the same page again\n",
       "[09:59:50 UTC] n0\n[09:59:50 UTC] n1\n[09:59:50 UTC] n2\n[09:59:50 UTC] m\n"},
      {"endless full pages",
       {page({many[0], many[1]}, "0x01"), page({many[2], archived(m, kNow)}, "0x02")},
       3,
       "warning: stopped after 3 archived messages (--max-history); 1 or more not read yet, "
       "asked for again in 30 s\n",
       "[09:59:50 UTC] n0\n[09:59:50 UTC] n1\n[09:59:50 UTC] n2\n"},
      {"other topics and the future",
       {page({archived(sealed("elsewhere"), kNow - 5, "/x/1/y/proto"), archived(m, kNow + 86400)})},
       10000,
       "warning: the node's archive gave 1 message of another topic; skipped\n"
       "warning: the node's archive gave 1 message stamped in the future; shown with the time "
       "they were received\n",
       "[10:00:00 UTC] m\n"},
      {"not an archive page",
       {"[1,2,3]"},
       10000,
       "note: the node at http://n keeps no message archive (it answered the archive's reply is "
       "not an object); start nwaku with --store=true\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoop loop(1, kNow);
    for (const auto& p : c.pages) {
      loop.http.queue_ok(p);
    }
    loop.http.queue_ok(poll_of({sealed("live")}));
    relay::LoopIo io = loop.io();
    relay::HistoryPlan plan;
    plan.since = kNow - 600;
    plan.max_history = c.max_history;
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key(), plan));
    EXPECT_EQ(loop.out, c.out + "[10:00:00 UTC] live\n");
    EXPECT_TRUE(loop.err.starts_with(c.said)) << loop.err;
    EXPECT_EQ(loop.http.requests().size(), c.pages.size() + 1);
  }
}

// --max-history that cuts a window is said, with what is known of the rest (the last page's
// count; a cursor would say "or more"), and the rest is not taken as read: the next request
// goes on from the second of the last message handled, so every message is shown once.
TEST(HistoryLoop, AWindowCutByMaxHistoryIsSaidAndAskedForAgain) {
  std::vector<std::string> all;
  for (int i = 0; i < 200; ++i) {
    all.push_back(archived(sealed(std::string("m").append(std::to_string(i))),
                           kNow - 300 + static_cast<unsigned>(i)));
  }
  ScriptedLoop loop(4, kNow);
  loop.step = 10;
  relay::HistoryPlan plan;
  plan.since = kNow - 600;
  plan.max_history = 150;
  loop.http.queue_ok(page(std::vector<std::string>(all.begin(), all.begin() + 100), "0x64"));
  loop.http.queue_ok(page(std::vector<std::string>(all.begin() + 100, all.end())));
  for (int i = 0; i < 4; ++i) {
    loop.http.queue_ok("[]");  // 10:00:00 .. 10:00:30
  }
  // From the 150th message's second on, which the archive gives again.
  loop.http.queue_ok(page(std::vector<std::string>(all.begin() + 149, all.end())));
  relay::LoopIo io = loop.io();
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key(), plan));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(relay_test::count_of(loop.out,
                                   std::string(" UTC] m").append(std::to_string(i)).append("\n")),
              1u)
        << i;
  }
  EXPECT_EQ(loop.err,
            "warning: stopped after 150 archived messages (--max-history); 50 not read yet, asked "
            "for again in 30 s\n"
            "recovered 150 messages sent between 09:50:00 UTC and 09:57:29 UTC from the node's "
            "archive\n"
            "recovered 50 messages sent between 09:57:29 UTC and 10:00:26 UTC from the node's "
            "archive\n");
  const auto& requests = loop.http.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_NE(requests[6].url.find("&startTime=" + std::to_string((kNow - 151) * kNs) + "&"),
            std::string::npos)
      << requests[6].url;
}

// Anyone can publish on the room's topic: envelopes that do not open use up no part of
// --max-history, so a flood of them before a message of the room's neither keeps it from the
// catch-up nor from the reconciliation that gets the flood again; the flood is said in one line.
TEST(HistoryLoop, AFloodThatDoesNotOpenPushesNoMessageOut) {
  std::vector<std::string> flood;
  for (int i = 0; i < 10050; ++i) {
    flood.push_back(archived(sealed(std::string("j").append(std::to_string(i)), 2), kNow - 300));
  }
  flood.push_back(archived(sealed("genuine"), kNow - 60));
  const auto pages_of = [](const std::vector<std::string>& all) {
    std::vector<std::string> pages;
    for (std::size_t at = 0; at < all.size(); at += 100) {
      const std::size_t end = std::min(all.size(), at + 100);
      pages.push_back(page(std::vector<std::string>(all.begin() + static_cast<long>(at),
                                                    all.begin() + static_cast<long>(end)),
                           end < all.size() ? "0x" + std::to_string(end) : ""));
    }
    return pages;
  };
  ScriptedLoop loop(4, kNow);
  loop.step = 10;
  relay::HistoryPlan plan;
  plan.since = kNow - 600;
  const std::vector<std::string> first = pages_of(flood);
  for (const auto& p : first) {
    loop.http.queue_ok(p);
  }
  for (int i = 0; i < 4; ++i) {
    loop.http.queue_ok("[]");
  }
  flood.push_back(archived(sealed("after the flood"), kNow + 20));
  const std::vector<std::string> again = pages_of(flood);
  for (const auto& p : again) {
    loop.http.queue_ok(p);
  }
  relay::LoopIo io = loop.io();
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key(), plan));
  EXPECT_EQ(loop.out, "[09:59:00 UTC] genuine\n[10:00:20 UTC] after the flood\n");
  EXPECT_EQ(relay_test::count_of(loop.err,
                                 "warning: the node's archive gave 10050 envelopes that "
                                 "do not open with the room key; skipped\n"),
            1u)
      << loop.err;
  EXPECT_EQ(relay_test::count_of(loop.err, "envelopes that do not open"), 1u);
  EXPECT_EQ(loop.err.find("--max-history"), std::string::npos);
  EXPECT_NE(loop.err.find("recovered 1 message sent between 09:50:00 UTC and 10:00:00 UTC"),
            std::string::npos)
      << loop.err;
  EXPECT_EQ(loop.http.requests().size(), first.size() + 4 + again.size());
}

// The work such a flood causes has a bound of its own: a request goes through 100,000 of them
// at most, and says where it stopped.
TEST(HistoryLoop, AFloodThatDoesNotOpenIsBoundedOnItsOwn) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < relay::kMaxUnopenedPerRequest; ++i) {
    std::string text = std::to_string(i);
    text.resize(60, '.');  // long enough to be tried; no key opens it
    all.push_back(archived(relay_test::bytes_of(text), kNow - 300));
  }
  ScriptedLoop loop(1, kNow);
  std::size_t pages = 0;
  // The last page claims more, which is not asked for.
  for (std::size_t at = 0; at < all.size(); at += 100, ++pages) {
    const std::size_t end = at + 100;
    loop.http.queue_ok(page(std::vector<std::string>(all.begin() + static_cast<long>(at),
                                                     all.begin() + static_cast<long>(end)),
                            "0x" + std::to_string(end)));
  }
  loop.http.queue_ok(poll_of({sealed("live")}));
  relay::LoopIo io = loop.io();
  relay::HistoryPlan plan;
  plan.since = kNow - 600;
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key(), plan));
  EXPECT_NE(loop.err.find("warning: the node's archive gave 100000 envelopes that do not open "
                          "with the room key; skipped\n"
                          "warning: the node's archive was not read to its end: it gave 100000 "
                          "envelopes that do not open with the room key, as many as one request "
                          "goes through\n"),
            std::string::npos)
      << loop.err.substr(loop.err.size() > 2000 ? loop.err.size() - 2000 : 0);
  EXPECT_EQ(loop.http.requests().size(), pages + 1);
  EXPECT_EQ(loop.out, "[10:00:00 UTC] live\n");
}

// nwaku archives a message stamped up to 20 s off its clock: one that arrives just after a
// request, stamped 20 s before, lies in the next window, not in the gap between two windows.
TEST(HistoryLoop, WindowsOverlapByMoreThanTheArchivesSkew) {
  const Bytes late = sealed("late");
  const std::uint64_t stamped = kNow + 31 - 20;  // arrived at 10:00:31, after the first request
  ScriptedLoop loop(7, kNow);
  loop.step = 10;
  for (int i = 0; i < 4; ++i) {
    loop.http.queue_ok("[]");  // 10:00:00 .. 10:00:30
  }
  loop.http.queue_ok(page({}));  // the half minute to 10:00:26
  for (int i = 0; i < 3; ++i) {
    loop.http.queue_ok("[]");  // 10:00:40 .. 10:00:60, the node's cache lost it
  }
  loop.http.queue_ok(page({archived(late, stamped)}));
  relay::LoopIo io = loop.io();
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key()));
  const auto& requests = loop.http.requests();
  ASSERT_EQ(requests.size(), 9u);
  const auto start_of = [](const std::string& url) {
    const std::size_t at = url.find("&startTime=") + 11;
    return std::stoull(url.substr(at, url.find('&', at) - at));
  };
  // The first window ended at 10:00:26; the next one starts early enough to hold the message.
  EXPECT_NE(requests[4].url.find("&endTime=" + std::to_string((kNow + 27) * kNs - 1) + "&"),
            std::string::npos)
      << requests[4].url;
  EXPECT_LE(start_of(requests[8].url), stamped * kNs) << requests[8].url;
  EXPECT_EQ(loop.out, "[10:00:11 UTC] late\n");
}

// Stamps the node cannot have given (0, below 0, not a whole number) print with the time the
// message was received, which a terminal hears of; a stamp before the window asked for is the
// time it was sent all the same.
TEST(HistoryLoop, ArchiveStampsOutsideTheWindowOrImplausible) {
  const auto with_stamp = [](const std::string& text, const std::string& stamp) {
    std::string element = archived(sealed(text), kNow);
    const std::string ns = std::to_string(kNow * kNs);
    return element.replace(element.find(ns), ns.size(), stamp);
  };
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    ScriptedLoop loop(1, kNow + 5);
    loop.terminal = terminal;
    loop.http.queue_ok(page({archived(sealed("old"), kNow - 3 * 86400), with_stamp("zero", "0"),
                             with_stamp("negative", "-5000000000"),
                             with_stamp("fraction", "1797242390500000000.5"),
                             with_stamp("text", "\"1797242390000000000\"")}));
    loop.http.queue_ok("[]");
    relay::LoopIo io = loop.io();
    relay::HistoryPlan plan;
    plan.since = kNow - 600;
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key(), plan));
    EXPECT_EQ(loop.out,
              "[2026-12-11 10:00:00 UTC] old\n[10:00:05 UTC] zero\n[10:00:05 UTC] negative\n"
              "[10:00:05 UTC] fraction\n[10:00:05 UTC] text\n");
    const std::string note =
        "note: the node's archive gave 4 messages stamped with no time of sending it could have "
        "(0, below 0 or not a whole number of nanoseconds); shown with the time they were "
        "received\n";
    EXPECT_EQ(loop.err, (terminal ? note : "") +
                            "recovered 5 messages sent between 09:50:00 UTC and 10:00:05 UTC "
                            "from the node's archive\n");
  }
}

// Gaps are mended from the archive: the window from the last good poll (less the margin) to
// now, what the polls missed printed with its time, the "recovered" line in place of "may be
// missing"; a pipe hears of it only when something was recovered. Every 30 s the archive is
// asked again for the window since, short of the last two polls, and that look, which found
// nothing, is said nowhere: not even a terminal hears "recovered 0" twice a minute.
TEST(HistoryLoop, GapsAndTheHalfMinuteAreMendedFromTheArchive) {
  const Bytes missed = sealed("missed");
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    ScriptedLoop loop(19, kNow);
    loop.step = 2;
    loop.terminal = terminal;
    loop.http.queue_ok("[]");                                                      // 10:00:00
    loop.http.queue(base::unexpected(std::string("Couldn't connect to server")));  // 10:00:02
    loop.http.queue_ok("[]");                                                      // 10:00:04
    loop.http.queue_ok(page({archived(missed, kNow + 3)}));
    for (int i = 0; i < 15; ++i) {
      loop.http.queue_ok("[]");  // 10:00:06 .. 10:00:34
    }
    loop.http.queue_ok(page({}));  // the half minute since the last request
    loop.http.queue_ok("[]");
    relay::LoopIo io = loop.io();
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key()));
    EXPECT_EQ(loop.out, "[10:00:03 UTC] missed\n");
    const auto& requests = loop.http.requests();
    ASSERT_EQ(requests.size(), 21u);
    EXPECT_NE(requests[3].url.find("&startTime=" + std::to_string((kNow - 30) * kNs) +
                                   "&endTime=" + std::to_string((kNow + 5) * kNs - 1) + "&"),
              std::string::npos)
        << requests[3].url;
    EXPECT_NE(requests[19].url.find("&startTime=" + std::to_string((kNow + 4 - 30) * kNs) +
                                    "&endTime=" + std::to_string((kNow + 31) * kNs - 1) + "&"),
              std::string::npos)
        << requests[19].url;
    const std::string recovered =
        "recovered 1 message sent between 09:59:30 UTC and 10:00:04 UTC from the node's "
        "archive\n";
    const std::string poll_error =
        "poll error: Waku relay GET failed: Couldn't connect to server\n";
    EXPECT_EQ(loop.err, poll_error + recovered);
  }
}

// A node that lost the loop's subscription was restarted and relayed nothing while it was down:
// its own archive may not hold all of that gap, which a terminal hears of beside what the archive
// gave (a pipe keeps its lines). A later gap of a node merely out of reach is mended as before.
TEST(HistoryLoop, ARestartedNodesGapMayStillMissMessages) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    ScriptedLoop loop(5, kNow);
    loop.step = 2;
    loop.terminal = terminal;
    loop.http.queue_ok("[]");                                        // 10:00:00
    loop.http.queue(platform::HttpResponse{404, "not subscribed"});  // 10:00:02
    loop.http.queue_ok("OK");                                        // subscribed again
    loop.http.queue_ok("[]");                                        // 10:00:04
    loop.http.queue_ok(page({archived(sealed("missed"), kNow + 1)}));
    loop.http.queue(base::unexpected(std::string("Couldn't connect to server")));  // 10:00:06
    loop.http.queue_ok("[]");                                                      // 10:00:08
    loop.http.queue_ok(page({}));
    relay::LoopIo io = loop.io();
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key()));
    EXPECT_EQ(loop.out, "[10:00:01 UTC] missed\n");
    const std::string lost = "poll error: Waku relay returned 404 Not Found: not subscribed\n";
    const std::string recovered =
        "recovered 1 message sent between 09:59:30 UTC and 10:00:04 UTC from the node's "
        "archive\n";
    const std::string unreachable =
        "poll error: Waku relay GET failed: Couldn't connect to server\n";
    EXPECT_EQ(loop.err, terminal ? lost + recovered +
                                       "relay reachable again; messages sent between 10:00:00 "
                                       "UTC and 10:00:04 UTC may be missing\n" +
                                       unreachable +
                                       "recovered 0 messages sent between 09:59:34 UTC and "
                                       "10:00:08 UTC from the node's archive\n"
                                 : lost + recovered + unreachable);
  }
}

// What --since asked for is news on a terminal even when the archive holds nothing; a pipe keeps
// its silence. receive-files counts what it recovered as files.
TEST(HistoryLoop, TheRecoveredLineSaysWhatWasAskedForInItsOwnUnits) {
  struct Case {
    std::string name;
    bool terminal;
    bool files;
    std::string err;
  };
  const std::string nothing =
      "recovered 0 messages sent between 09:50:00 UTC and 10:00:00 UTC from the node's archive\n";
  const Case cases[] = {
      {"a terminal hears that --since found nothing", true, false, nothing},
      {"a pipe does not", false, false, ""},
      {"files are counted as files", false, true,
       "File received: f.txt (3 bytes) \u2192 out/f.txt\n"
       "recovered 1 file sent between 09:50:00 UTC and 10:00:00 UTC from the node's archive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoop loop(1, kNow);
    loop.terminal = c.terminal;
    const relay::Secret32 key = room_key();
    if (c.files) {
      const Bytes file = *relay::encrypt_file(key.span(), "f.txt", relay_test::bytes_of("abc"),
                                              platform::os_random());
      loop.http.queue_ok(page({archived(file, kNow - 60)}));
    } else {
      loop.http.queue_ok(page({}));
    }
    loop.http.queue_ok("[]");
    relay::LoopIo io = loop.io();
    relay::HistoryPlan plan;
    plan.since = kNow - 600;
    if (c.files) {
      std::vector<std::string> written;
      ASSERT_TRUE(relay::receive_files(
          io, "http://n", kTopic, key, "out",
          [&](const std::string& name, base::ByteView) -> relay::Outcome {
            written.push_back(name);
            return {};
          },
          plan));
      EXPECT_EQ(written, std::vector<std::string>{"f.txt"});
    } else {
      ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, key, plan));
    }
    EXPECT_EQ(loop.err, c.err);
  }
}

// After a burst the archive is asked at once for what the node's cache let go.
TEST(HistoryLoop, ABurstIsFollowedByTheArchive) {
  std::vector<Bytes> burst;
  for (int i = 0; i < 30; ++i) {
    burst.push_back(sealed(std::string("b").append(std::to_string(i))));
  }
  const Bytes lost = sealed("lost");
  ScriptedLoop loop(2, kNow);
  loop.http.queue_ok(poll_of(burst));
  loop.http.queue_ok("[]");  // at once, then a quarter of the interval while it may go on
  loop.http.queue_ok("[]");  // it is over
  loop.http.queue_ok(page({archived(burst[0], kNow), archived(lost, kNow)}));
  loop.http.queue_ok("[]");
  relay::LoopIo io = loop.io();
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key()));
  EXPECT_TRUE(loop.out.ends_with("[10:00:00 UTC] b29\n[10:00:00 UTC] lost\n"));
  EXPECT_EQ(loop.err,
            "recovered 1 message sent between 09:59:30 UTC and 10:00:00 UTC from the node's "
            "archive\n");
}

}  // namespace
