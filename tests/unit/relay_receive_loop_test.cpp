#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "platform/signals.hpp"
#include "relay/receive_loop.hpp"
#include "unit/relay_fakes.hpp"

namespace {

using base::Bytes;
using relay_test::bytes_of;
using relay_test::count_of;
using relay_test::element_of;
using relay_test::FakeHttp;
using relay_test::key_of;
using relay_test::kNow;
using relay_test::kTooShort;
using relay_test::kTopic;
using relay_test::message_elements;
using relay_test::reply_of;
using relay_test::room_key;
using relay_test::ScriptedLoop;
using relay_test::short_elements;

TEST(ReceiveLoop, PrintsNewMessagesOnceAndReportsProblems) {
  const base::Bytes32 key = key_of(1);
  const auto a = *relay::encrypt(key, bytes_of("first"), platform::os_random());
  const auto c = *relay::encrypt(key, bytes_of("third"), platform::os_random());
  const auto foreign = *relay::encrypt(key_of(2), bytes_of("other room"), platform::os_random());
  ScriptedLoop loop(5, 32703);
  loop.http.queue_ok(reply_of({element_of(a), element_of(foreign), element_of(a)}));
  loop.http.queue(base::unexpected(std::string("Operation timed out")));
  loop.http.queue_ok(
      reply_of({element_of(foreign), element_of(Bytes(27, 'x')), element_of(a), element_of(c)}));
  loop.http.queue(platform::HttpResponse{404, ""});  // the gap's window asked of no archive
  loop.http.queue(platform::HttpResponse{404, "/orvane/1/ab/proto"});
  loop.http.queue_ok("OK");  // the subscription made again after the 404
  loop.http.queue_ok("null");
  relay::LoopIo io = loop.io();
  relay::Secret32 secret = [&] {
    base::Bytes32 k = key;
    return relay::Secret32(k);
  }();
  const auto r = relay::receive_messages(io, "http://n/", kTopic, secret);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(loop.out, "[09:05:03 UTC] first\n[09:05:03 UTC] third\n");
  EXPECT_EQ(loop.err,
            "decrypt error (skipping): AES-256-GCM decryption failed: wrong key or tampered "
            "envelope\n"
            "poll error: Waku relay GET failed: Operation timed out\n"
            "decrypt error (skipping): envelope too short: expected at least 28 bytes, got 27\n"
            "poll error: Waku relay returned 404 Not Found: /orvane/1/ab/proto\n");
  EXPECT_EQ(loop.pauses, 5);
  const auto& requests = loop.http.requests();
  ASSERT_EQ(requests.size(), 7u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      EXPECT_TRUE(requests[i].url.starts_with("http://n/store/v3/messages?"));
    } else if (i == 5) {
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].url, "http://n/relay/v1/auto/subscriptions");
      EXPECT_EQ(requests[i].body, R"(["/orvane/1/ab/proto"])");
    } else {
      EXPECT_EQ(requests[i].method, "GET");
      EXPECT_EQ(requests[i].url, "http://n/relay/v1/auto/messages/%2Forvane%2F1%2Fab%2Fproto");
    }
  }
}

// A node that lost the subscription (it restarted) is asked again after every 404 until it
// takes it; only a 404 does that, and a refused subscription is reported like a failed poll.
TEST(ReceiveLoop, SubscribesAgainAfterA404) {
  ScriptedLoop loop(3);
  loop.http.queue(platform::HttpResponse{404, "/orvane/1/ab/proto"});
  loop.http.queue(platform::HttpResponse{503, ""});
  loop.http.queue(platform::HttpResponse{500, "down"});
  loop.http.queue(platform::HttpResponse{404, "/orvane/1/ab/proto"});
  loop.http.queue_ok("OK");
  relay::LoopIo io = loop.io();
  const relay::Secret32 key;
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, key));
  EXPECT_EQ(loop.err,
            "poll error: Waku relay returned 404 Not Found: /orvane/1/ab/proto\n"
            "poll error: Waku relay subscription returned 503 Service Unavailable: \n"
            "poll error: Waku relay returned 500 Internal Server Error: down\n"
            "poll error: Waku relay returned 404 Not Found: /orvane/1/ab/proto\n");
  std::vector<std::string> methods;
  for (const auto& request : loop.http.requests()) {
    methods.push_back(request.method);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"GET", "POST", "GET", "GET", "POST"}));
}

// Ctrl+C between two envelopes of one reply ends the loop before the next one is opened.
TEST(ReceiveLoop, StopsBetweenEnvelopes) {
  const base::Bytes32 k = key_of(1);
  ScriptedLoop loop(5);
  loop.http.queue_ok(
      reply_of({element_of(*relay::encrypt(k, bytes_of("a"), platform::os_random())),
                element_of(*relay::encrypt(k, bytes_of("b"), platform::os_random()))}));
  relay::LoopIo io = loop.io();
  io.out = [&](std::string_view text) -> base::Outcome {
    loop.out.append(text);
    loop.running.store(false);  // as if Ctrl+C came while the first line was printed
    return {};
  };
  base::Bytes32 copy = k;
  const relay::Secret32 key(copy);
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, key));
  EXPECT_EQ(loop.out, "[00:00:00 UTC] a\n");
  EXPECT_EQ(loop.http.requests().size(), 1u);
}

// An HTTP client that Ctrl+C reaches while its request number `at` (from 0) waits: the flag is
// cleared, and the request ends as the real client then ends it.
class StoppedDuring final : public platform::Http {
 public:
  StoppedDuring(std::atomic<bool>& running, std::size_t at) : m_running(running), m_at(at) {}
  base::Result<platform::HttpResponse, std::string> request(
      std::string_view method, const std::string& url, std::string_view body,
      std::string_view content_type, const platform::HttpLimits& timeout) override {
    if (inner.requests().size() == m_at) {
      m_running.store(false);
    }
    return inner.request(method, url, body, content_type, timeout);
  }
  FakeHttp inner;

 private:
  std::atomic<bool>& m_running;
  std::size_t m_at;
};

// A request cut short by Ctrl+C ends the loop without a report: it is no fault of the node's.
TEST(ReceiveLoop, ARequestStoppedByCtrlCIsNotReported) {
  const std::string lost = "poll error: Waku relay returned 404 Not Found: /orvane/1/ab/proto\n";
  const struct {
    const char* name;
    std::size_t stopped_request;
    std::string err;
    std::vector<std::string> methods;
  } cases[] = {
      {"a poll", 0, "", {"GET"}},
      {"the subscription made again after a 404", 1, lost, {"GET", "POST"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoop loop(5);
    StoppedDuring http(loop.running, c.stopped_request);
    if (c.stopped_request == 1) {
      http.inner.queue(platform::HttpResponse{404, "/orvane/1/ab/proto"});
    }
    http.inner.queue(base::unexpected(std::string("stopped")));
    const relay::LoopIo scripted = loop.io();
    relay::LoopIo io{http,         scripted.random, scripted.running, scripted.pause,
                     scripted.now, scripted.out,    scripted.err,     scripted.err_is_terminal};
    const relay::Secret32 key;
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, key));
    EXPECT_EQ(loop.err, c.err);
    std::vector<std::string> methods;
    for (const auto& request : http.inner.requests()) {
      methods.push_back(request.method);
    }
    EXPECT_EQ(methods, c.methods);
  }
}

TEST(ReceiveLoop, StopsWhenStandardOutputFails) {
  base::Bytes32 k = key_of(1);
  const auto a = *relay::encrypt(k, bytes_of("x"), platform::os_random());
  ScriptedLoop loop(3);
  loop.http.queue_ok(reply_of({element_of(a)}));
  relay::LoopIo io = loop.io();
  io.out = [](std::string_view) -> relay::Outcome {
    return base::unexpected(std::string("failed to write output: Broken pipe (os error 32)"));
  };
  const relay::Secret32 key(k);
  const auto r = relay::receive_messages(io, "http://n", kTopic, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write output: Broken pipe (os error 32)");
  EXPECT_EQ(loop.pauses, 0);
}

TEST(ReceiveLoop, NoPollOnceStopped) {
  ScriptedLoop loop(1);
  loop.running.store(false);
  relay::LoopIo io = loop.io();
  base::Bytes32 k = key_of(1);
  const relay::Secret32 key(k);
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, key));
  EXPECT_TRUE(loop.http.requests().empty());
}

// A reply of 25 new envelopes or more is polled after at once, ten times in a row at most;
// then, while the burst goes on at that rate (a quarter of 25 or more a poll), the loop polls
// after a quarter of the interval. A shorter reply outside a burst, one of envelopes seen
// before or one of envelopes that do not open is followed by the whole interval, as is a failed
// poll. Once the burst is over the archive is asked (here there is none).
TEST(ReceiveLoop, PollsAgainAtOnceAfterABusyReplyAndSoonWhileTheBurstLasts) {
  struct Step {
    std::string reply;  // a poll's reply, or "" for a poll that fails
    long pause;         // the pause after it in milliseconds; 0: the next poll comes at once
  };
  const auto busy = message_elements(25);
  std::vector<Step> steps = {
      {reply_of(busy), 0},
      {"[]", 500},  // the at-once poll came too soon to find much
      {reply_of(message_elements(7)), 500},
      {reply_of(message_elements(6)), 0},  // the burst is over: the archive is asked
      {"store", 2000},
      {reply_of(message_elements(24)), 2000},
      {reply_of(busy), 2000},  // 25 again, none of them new
  };
  for (int i = 0; i < 10; ++i) {
    steps.push_back({reply_of(message_elements(25)), 0});
  }
  steps.push_back({reply_of(message_elements(25)), 2000});  // the eleventh in a row waits
  steps.push_back({reply_of(short_elements(30)), 2000});    // envelopes that do not open
  steps.push_back({"", 2000});
  steps.push_back({"[]", 2000});
  int pauses = 0;
  ScriptedLoop loop(0);
  for (const Step& step : steps) {
    pauses += step.pause > 0 ? 1 : 0;
    if (step.reply.empty()) {
      loop.http.queue(base::unexpected(std::string("Operation timed out")));
    } else if (step.reply == "store") {
      loop.http.queue(platform::HttpResponse{404, ""});
    } else {
      loop.http.queue_ok(step.reply);
    }
  }
  loop.polls_left = pauses;
  relay::LoopIo io = loop.io();
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key()));
  std::vector<std::int64_t> expected;
  std::vector<std::int64_t> made;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    expected.push_back(steps[i].pause);
    const auto at = std::find(loop.pause_after.begin(), loop.pause_after.end(), i + 1);
    made.push_back(
        at == loop.pause_after.end()
            ? 0
            : loop.pause_lengths[static_cast<std::size_t>(at - loop.pause_after.begin())]);
  }
  EXPECT_EQ(made, expected);
  EXPECT_EQ(loop.http.requests().size(), steps.size());
  EXPECT_EQ(count_of(loop.out, "\n"), 25u + 7 + 6 + 24 + 11 * 25);
  std::string reports;
  for (int i = 0; i < 30; ++i) {
    reports += kTooShort;
  }
  EXPECT_EQ(loop.err, reports + "poll error: Waku relay GET failed: Operation timed out\n");
}

// One reply of 50 new envelopes or more may mean the node dropped some before the poll. Without
// an archive to mend it from, that is said on every stream, with the count. 49 say nothing.
TEST(ReceiveLoop, WarnsOfAReplyThatMayHaveOverflowed) {
  const std::string warning =
      "warning: 50 messages in one poll; the node keeps a limited number between polls (nwaku: "
      "50, --rest-relay-cache-capacity), so earlier ones may be lost\n";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    ScriptedLoop loop(1);
    loop.terminal = terminal;
    loop.http.queue_ok(reply_of(message_elements(49)));
    auto fifty = message_elements(45);
    const auto bad = short_elements(5);
    fifty.insert(fifty.end(), bad.begin(), bad.end());
    loop.http.queue_ok(reply_of(fifty));
    loop.http.queue(platform::HttpResponse{412, "No suitable service peer & no discovery method"});
    loop.http.queue_ok("[]");
    relay::LoopIo io = loop.io();
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key()));
    EXPECT_EQ(count_of(loop.out, "\n"), 94u);
    const std::string note =
        "note: the node at http://n keeps no message archive (it answered 412 Precondition "
        "Failed: No suitable service peer & no discovery method); start nwaku with "
        "--store=true\n";
    EXPECT_EQ(loop.err.substr(5 * kTooShort.size()), (terminal ? note : "") + warning);
  }
}

// A hostile node's flood of envelopes that do not open: at most 100 reports a minute, over all
// polls, and one line for the rest at the end of the minute; the run remembers the latest 65,536 of
// them (the oldest are reported again when they come back) and every message that opened, however
// many bad ones followed.
TEST(ReceiveLoop, FloodsOfEnvelopesThatDoNotOpenAreBounded) {
  ScriptedLoop loop(2);
  const auto message = message_elements(1);
  auto first = message;
  const auto flood = short_elements(relay::kUnopenedKept + 1);
  first.insert(first.end(), flood.begin(), flood.end());
  loop.http.queue_ok(reply_of(first));
  // The message, the oldest bad envelope (forgotten), the newest (remembered), one new.
  loop.http.queue(platform::HttpResponse{404, ""});  // no archive to ask
  loop.http.queue_ok(reply_of(
      {message[0], flood.front(), flood.back(), short_elements(1, relay::kUnopenedKept + 1)[0]}));
  relay::LoopIo io = loop.io();
  ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key()));
  EXPECT_EQ(loop.out, "[00:00:00 UTC] m0\n");
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    expected += kTooShort;
  }
  expected +=
      "warning: 65538 messages in one poll; the node keeps a limited number between polls "
      "(nwaku: 50, --rest-relay-cache-capacity), so earlier ones may be lost\n";
  // The two of the second poll fall in the same minute: counted, not shown.
  expected += "decrypt error (skipping): 65439 more in the last minute not shown\n";
  EXPECT_EQ(loop.err, expected);
}

// On a terminal, a poll error the poll before gave too is not said again, and the first good
// poll after errors says so, with the span from the last good poll. A pipe gets every line, and
// nothing else, as before.
TEST(ReceiveLoop, OnATerminalPollErrorsAreSaidOnceAndTheRecoveryWithItsWindow) {
  const std::string timeout = "poll error: Waku relay GET failed: Operation timed out\n";
  const std::string lost = "poll error: Waku relay returned 404 Not Found: /orvane/1/ab/proto\n";
  const std::string refused =
      "poll error: Waku relay subscription returned 503 Service "
      "Unavailable: initialising\n";
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal);
    ScriptedLoop loop(9, 36000);
    loop.step = 2;
    loop.terminal = terminal;
    loop.http.queue_ok("[]");  // good, 10:00:00
    loop.http.queue(base::unexpected(std::string("Operation timed out")));
    loop.http.queue(base::unexpected(std::string("Operation timed out")));
    loop.http.queue_ok("[]");                          // good, 10:00:06
    loop.http.queue(platform::HttpResponse{404, ""});  // the archive asked: there is none
    loop.http.queue(platform::HttpResponse{404, "/orvane/1/ab/proto"});
    loop.http.queue(platform::HttpResponse{503, "initialising"});
    loop.http.queue(platform::HttpResponse{404, "/orvane/1/ab/proto"});
    loop.http.queue(platform::HttpResponse{503, "initialising"});
    loop.http.queue(base::unexpected(std::string("Operation timed out")));
    loop.http.queue(platform::HttpResponse{404, "/orvane/1/ab/proto"});
    loop.http.queue_ok("OK");
    loop.http.queue_ok("[]");  // good, 10:00:16
    relay::LoopIo io = loop.io();
    ASSERT_TRUE(relay::receive_messages(io, "http://n", kTopic, room_key()));
    if (terminal) {
      EXPECT_EQ(loop.err, timeout +
                              "note: the node at http://n keeps no message archive (it "
                              "answered 404 Not Found); start nwaku with --store=true\n"
                              "relay reachable again; messages sent between 10:00:00 UTC and "
                              "10:00:06 UTC may be missing\n" +
                              lost + refused + timeout + lost +
                              "relay reachable again; messages sent between 10:00:06 UTC and "
                              "10:00:16 UTC may be missing\n");
    } else {
      EXPECT_EQ(loop.err, timeout + timeout + lost + refused + lost + refused + timeout + lost);
    }
  }
}

// A 400 is what a node answers for a route it does not know. A poll refused so is followed by a
// subscription like a 404; when that is refused with 400 too, no relay interface is at this URL
// (a wrong path in it) and the loop ends instead of polling it for ever.
TEST(ReceiveLoop, EndsWhenPollAndSubscriptionAreBothBadRequests) {
  const platform::HttpResponse bad{400, "Bad request initiated. Invalid path or method used."};
  ScriptedLoop loop(5);
  loop.http.queue(bad);
  loop.http.queue_ok("OK");  // this time the subscription is taken: the loop goes on
  loop.http.queue_ok("[]");
  loop.http.queue(platform::HttpResponse{404, ""});  // the gap's window: no archive
  loop.http.queue(bad);
  loop.http.queue(bad);
  relay::LoopIo io = loop.io();
  const auto r = relay::receive_messages(io, "http://n/prefix", kTopic, room_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "relay subscription failed: Waku relay subscription returned 400 Bad Request: Bad "
            "request initiated. Invalid path or method used.");
  const std::string line =
      "poll error: Waku relay returned 400 Bad Request: Bad request "
      "initiated. Invalid path or method used.\n";
  EXPECT_EQ(loop.err, line + line);
  EXPECT_EQ(loop.http.requests().size(), 6u);
  EXPECT_EQ(loop.http.requests()[5].url, "http://n/prefix/relay/v1/auto/subscriptions");
}

// Refused connections for 10 s make a terminal hear, once, where the URL may have gone (never
// with the URL's user name and password); a pipe gets its poll errors as ever.
TEST(HistoryLoop, LastingRefusalsGetOneNoteOnATerminal) {
  for (const bool terminal : {false, true}) {
    for (const std::string url : {"http://n/", "http://user:secret@n/"}) {
      SCOPED_TRACE(url);
      ScriptedLoop loop(9, kNow);
      loop.step = 2;
      loop.terminal = terminal;
      for (int i = 0; i < 9; ++i) {
        loop.http.queue(base::unexpected(std::string("Couldn't connect to server")));
      }
      relay::LoopIo io = loop.io();
      ASSERT_TRUE(relay::receive_messages(io, url, kTopic, room_key()));
      EXPECT_EQ(loop.err.find("secret"), std::string::npos) << loop.err;
      const std::string note =
          "note: nothing has answered at http://n for 10 s; a local test net ends after its "
          "lifetime (--max-lifetime) and must be started again, and its URLs change unless it is "
          "given --base-port\n";
      const std::size_t at = loop.err.find(note);
      if (terminal) {
        ASSERT_NE(at, std::string::npos) << loop.err;
        EXPECT_EQ(at, loop.err.rfind(note));
        EXPECT_EQ(loop.err.find("poll error"), loop.err.rfind("poll error"));
      } else {
        EXPECT_EQ(at, std::string::npos);
      }
    }
  }
}

// ---- Ctrl+C -----------------------------------------------------------------------------

TEST(Interrupt, EachCtrlCOnlyClearsTheFlag) {
#ifdef _WIN32
  GTEST_SKIP() << "a console interrupt is no signal the process can raise; the end-to-end tests "
                  "interrupt the receive loops";
#endif
  ASSERT_TRUE(platform::install_interrupt_handler());
  ASSERT_TRUE(platform::running_flag().load());
  std::raise(SIGINT);
  EXPECT_FALSE(platform::running_flag().load());
  std::raise(SIGINT);  // still alive
  EXPECT_FALSE(platform::running_flag().load());
  // A stopped flag ends the pause at once (no clock is read by the test: it only has to end).
  platform::sleep_while_running(std::chrono::hours(1), platform::running_flag());
  // Ctrl+C, SIGTERM and SIGHUP end the test run again.
  std::signal(SIGINT, SIG_DFL);
#ifndef _WIN32
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
#endif
}

}  // namespace
