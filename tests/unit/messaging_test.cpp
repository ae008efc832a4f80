#include "relay/messaging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json.hpp"
#include "platform/aead.hpp"
#include "platform/signals.hpp"
#include "support/files.hpp"
#include "unit/relay_fakes.hpp"
#include "vectors/vectors.hpp"

namespace {

using base::Bytes;
using relay_test::bytes_of;
using relay_test::element_of;
using relay_test::FakeHttp;
using relay_test::FakeRandom;
using relay_test::key_of;
using relay_test::reply_of;
using relay_test::ScriptedLoop;

constexpr std::string_view kTopic = "/orvane/1/ab/proto";

std::string read_data(const std::string& name) {
  return test_support::read_file(std::string(TEST_DATA_DIR) + "/" + name);
}

TEST(RelayClient, RequestsAreExact) {
  FakeHttp http;
  for (int i = 0; i < 3; ++i) {
    http.queue_ok("OK");
  }
  http.queue_ok("[]");
  const Bytes payload = {0xFB, 0xFF, 0x00};
  ASSERT_TRUE(relay::waku_send(http, "http://n:1", kTopic, payload));
  ASSERT_TRUE(relay::waku_send(http, "http://n:1///", "a\"\\b", {}));
  ASSERT_TRUE(relay::waku_subscribe(http, "http://n:1/", kTopic));
  ASSERT_TRUE(relay::waku_receive(http, "http://n:1//", kTopic));

  const auto& r = http.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].url, "http://n:1/relay/v1/auto/messages");
  EXPECT_EQ(r[0].body, R"({"contentTopic":"/orvane/1/ab/proto","payload":"+/8A"})");
  EXPECT_EQ(r[0].content_type, "application/json");
  EXPECT_EQ(r[0].timeout, std::chrono::seconds(15));
  EXPECT_EQ(r[1].url, "http://n:1/relay/v1/auto/messages");
  EXPECT_EQ(r[1].body, R"({"contentTopic":"a\"\\b","payload":""})");
  EXPECT_EQ(r[2].method, "POST");
  EXPECT_EQ(r[2].url, "http://n:1/relay/v1/auto/subscriptions");
  EXPECT_EQ(r[2].body, R"(["/orvane/1/ab/proto"])");
  EXPECT_EQ(r[2].content_type, "application/json");
  EXPECT_EQ(r[2].timeout, std::chrono::seconds(15));
  EXPECT_EQ(r[3].method, "GET");
  EXPECT_EQ(r[3].url, "http://n:1/relay/v1/auto/messages/%2Forvane%2F1%2Fab%2Fproto");
  EXPECT_EQ(r[3].body, "");
  EXPECT_EQ(r[3].content_type, "");
  EXPECT_EQ(r[3].timeout, std::chrono::seconds(10));
}

TEST(RelayClient, EmptyUrlLeavesOnlyThePath) {
  FakeHttp http;
  http.queue(base::unexpected(std::string("URL rejected: Malformed input to a URL function")));
  const auto r = relay::waku_send(http, "/", kTopic, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Waku relay POST failed: URL rejected: Malformed input to a URL function");
  EXPECT_EQ(http.requests().at(0).url, "/relay/v1/auto/messages");
}

TEST(RelayClient, PathSegmentEncoding) {
  EXPECT_EQ(relay::encode_path_segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(relay::encode_path_segment("/ +%?#\xC3\xA9"), "%2F%20%2B%25%3F%23%C3%A9");
  EXPECT_EQ(relay::encode_path_segment(""), "");
  EXPECT_EQ(relay::content_topic("00ff"), "/orvane/1/00ff/proto");
}

// Every call against every kind of reply: the six failure texts and what counts as success.
TEST(RelayClient, FailureTexts) {
  using Reply = FakeHttp::Reply;
  const struct {
    const char* name;
    Reply reply;
    std::string send;       // "" for success
    std::string subscribe;  // "" for success
    std::string receive;    // "" for success
  } cases[] = {
      {"no reply", base::unexpected(std::string("Couldn't connect to server")),
       "Waku relay POST failed: Couldn't connect to server",
       "Waku relay subscription POST failed: Couldn't connect to server",
       "Waku relay GET failed: Couldn't connect to server"},
      {"500 empty", platform::HttpResponse{500, ""},
       "Waku relay returned 500 Internal Server Error: ",
       "Waku relay subscription returned 500 Internal Server Error: ",
       "Waku relay returned 500 Internal Server Error: "},
      {"400 body", platform::HttpResponse{400, "Failed to publish: x\ny"},
       "Waku relay returned 400 Bad Request: Failed to publish: x\ny",
       "Waku relay subscription returned 400 Bad Request: Failed to publish: x\ny",
       "Waku relay returned 400 Bad Request: Failed to publish: x\ny"},
      {"bad UTF-8 body",
       platform::HttpResponse{503,
                              "a\xFF"
                              "b"},
       "Waku relay returned 503 Service Unavailable: a\xEF\xBF\xBD"
       "b",
       "Waku relay subscription returned 503 Service Unavailable: a\xEF\xBF\xBD"
       "b",
       "Waku relay returned 503 Service Unavailable: a\xEF\xBF\xBD"
       "b"},
      {"unregistered code", platform::HttpResponse{599, "x"},
       "Waku relay returned 599 <unknown status code>: x",
       "Waku relay subscription returned 599 <unknown status code>: x",
       "Waku relay returned 599 <unknown status code>: x"},
      {"199", platform::HttpResponse{199, ""}, "Waku relay returned 199 <unknown status code>: ",
       "Waku relay subscription returned 199 <unknown status code>: ",
       "Waku relay returned 199 <unknown status code>: "},
      {"300", platform::HttpResponse{300, ""}, "Waku relay returned 300 Multiple Choices: ",
       "Waku relay subscription returned 300 Multiple Choices: ",
       "Waku relay returned 300 Multiple Choices: "},
      {"201", platform::HttpResponse{201, "[]"}, "", "", ""},
      {"204", platform::HttpResponse{204, "[]"}, "", "", ""},
      {"299", platform::HttpResponse{299, "[]"}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    for (int i = 0; i < 3; ++i) {
      http.queue(c.reply);
    }
    const auto sent = relay::waku_send(http, "http://n", kTopic, {});
    EXPECT_EQ(sent ? std::string() : sent.error(), c.send);
    const auto subscribed = relay::waku_subscribe(http, "http://n", kTopic);
    EXPECT_EQ(subscribed ? std::string() : subscribed.error(), c.subscribe);
    const auto received = relay::waku_receive(http, "http://n", kTopic);
    EXPECT_EQ(received ? std::string() : received.error(), c.receive);
  }
}

TEST(RelayClient, PollReplies) {
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> payloads;
  } cases[] = {
      {"empty array", "[]", {}},
      {"null, as some nodes send", " null\n", {}},
      {"node's own layout, order kept",
       R"([{"payload":"aGk=","contentTopic":"/a/1/b/proto","version":0,"timestamp":1734000000000000000,"ephemeral":false,"proof":""},{"payload":"Yg=="}])",
       {"hi", "b"}},
      {"Payload only", R"([{"Payload":"AAAA"}])", {std::string(3, '\0')}},
      {"payload wins even when null", R"([{"payload":null,"Payload":"AAAA"}])", {}},
      {"last repeated member counts", R"([{"payload":"!","payload":"YQ=="}])", {"a"}},
      {"skipped elements",
       R"([5,"aGk=",null,[],{},{"payload":5},{"payload":"aGk"},{"payload":"aGk=\n"},)"
       R"({"payload":"aGl="},{"payload":"a-k="},{"payload":"YQ=="}])",
       {"a"}},
      {"empty payload", R"([{"payload":""}])", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = relay::parse_waku_messages(c.body);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> texts;
    for (const auto& p : *r) {
      texts.emplace_back(base::as_text(p));
    }
    EXPECT_EQ(texts, c.payloads);
  }
}

TEST(RelayClient, BadPollReplies) {
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"(  {"messages":[]})", "invalid type: map, expected a sequence at line 1 column 2"},
      {"\n5", "invalid type: integer `5`, expected a sequence at line 2 column 1"},
      {R"("[]")", "invalid type: string \"[]\", expected a sequence at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = relay::parse_waku_messages(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to parse Waku response: " + c.error);
  }
}

// ---- Envelopes --------------------------------------------------------------------------

TEST(Envelope, LayoutIsNonceCiphertextTag) {
  const base::Bytes32 key = key_of(7);
  Bytes nonce(12);
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  FakeRandom random(nonce);
  const auto envelope = relay::encrypt(key, bytes_of("hello"), random);
  ASSERT_TRUE(envelope);
  ASSERT_EQ(envelope->size(), 5u + 28u);
  EXPECT_EQ(Bytes(envelope->begin(), envelope->begin() + 12), nonce);
  std::array<std::uint8_t, 12> n{};
  std::copy(nonce.begin(), nonce.end(), n.begin());
  const auto opened = platform::aes256gcm_open(
      key, n, base::ByteView(*envelope).subspan(12));  // ciphertext || tag, no associated data
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, bytes_of("hello"));
  const auto decrypted = relay::decrypt(key, *envelope);
  ASSERT_TRUE(decrypted);
  EXPECT_EQ(*decrypted, bytes_of("hello"));
}

TEST(Envelope, FreshNonceEveryTime) {
  const base::Bytes32 key = key_of(7);
  const auto a = relay::encrypt(key, bytes_of("same"), platform::os_random());
  const auto b = relay::encrypt(key, bytes_of("same"), platform::os_random());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(Envelope, DecryptFailures) {
  const base::Bytes32 key = key_of(7);
  const auto empty = relay::encrypt(key, {}, platform::os_random());
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 28u);
  const auto opened = relay::decrypt(key, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const std::string tampered = "AES-256-GCM decryption failed: wrong key or tampered envelope";
  const auto wrong_key = relay::decrypt(key_of(8), *empty);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), tampered);
  // One flipped bit anywhere: nonce, ciphertext or tag.
  const auto sealed = relay::encrypt(key, bytes_of("abc"), platform::os_random());
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    Bytes bad = *sealed;
    bad[i] ^= 0x01;
    const auto r = relay::decrypt(key, bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), tampered);
  }
  const Bytes short_envelope(empty->begin(), empty->end() - 1);
  const auto too_short = relay::decrypt(key, short_envelope);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error(), "envelope too short: expected at least 28 bytes, got 27");
  const auto nothing = relay::decrypt(key, {});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "envelope too short: expected at least 28 bytes, got 0");
}

// ---- Room key and derivations -----------------------------------------------------------

TEST(ExtractKRoom, EveryRoomFileKind) {
  const std::string expected = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  for (const char* name :
       {"package.json", "invite.json", "creator_state.json", "joiner_state.json"}) {
    SCOPED_TRACE(name);
    const auto k_room = relay::extract_k_room(read_data(std::string("artifacts/") + name));
    ASSERT_TRUE(k_room) << k_room.error();
    EXPECT_EQ(base::b64::encode(k_room->bytes(), base::b64::Alphabet::UrlSafe), expected);
  }
  const auto bare = relay::extract_k_room(R"({"x":1,"k_room_b64":")" + expected + R"("})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->bytes()[0], 0x40);
}

TEST(ExtractKRoom, Failures) {
  const std::string none =
      "could not extract k_room from file (not a valid package, invite, or materialized state)";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "invalid JSON: EOF while parsing a value at line 1 column 0"},
      {"{", "invalid JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"k_room_b64":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXg=="})",
       "k_room must be 32 bytes, got 31"},
      {R"({"k_room_b64":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8"})",
       "invalid k_room_b64: Invalid padding"},
      {R"({"k_room_b64":"+EFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="})",
       "invalid k_room_b64: Invalid symbol 43, offset 0."},
      {R"({"k_room_b64":""})", "k_room must be 32 bytes, got 0"},
      {R"({"room_id":"room_ca2a4fe727fa"})", none},
      {R"({"k_room_b64":5})", none},
      {R"(["QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="])", none},
      {"null", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = relay::extract_k_room(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The key and topic of every reference vector, computed independently of this code.
TEST(Derivation, MatchesReferenceVectors) {
  const auto fixture = vectors::load_fixture();
  ASSERT_TRUE(fixture) << fixture.error();
  ASSERT_FALSE(fixture->derivation_vectors.empty());
  for (const auto& v : fixture->derivation_vectors) {
    SCOPED_TRACE(v.name);
    const auto k_room = vectors::decode_hex32(v.k_room_hex, "k_room_hex");
    ASSERT_TRUE(k_room) << k_room.error();
    EXPECT_EQ(relay::derive_topic_msg_hex(*k_room), v.expected.topics.topic_msg_hex);
    EXPECT_EQ(base::hex::encode(relay::derive_message_key(*k_room).bytes()),
              v.expected.room_secrets.message_encryption_seed_hex);
  }
}

// ---- Message lines ----------------------------------------------------------------------

TEST(MessageLine, TimestampAndText) {
  const struct {
    std::uint64_t now;
    std::string plaintext;
    std::string line;
  } cases[] = {
      {0, "hi", "[00:00:00 UTC] hi\n"},
      {32703, "", "[09:05:03 UTC] \n"},
      {86399, "two\nlines", "[23:59:59 UTC] two\nlines\n"},
      {86400,
       "gr\xC3\xBC\xC3\x9F"
       "e",
       "[00:00:00 UTC] gr\xC3\xBC\xC3\x9F"
       "e\n"},
      {1765700000, "\xFF\xFE", "[08:13:20 UTC] <binary: 2 bytes>\n"},
      {1765700000, std::string("a\0b", 3), std::string("[08:13:20 UTC] a\0b\n", 19)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(relay::message_line(c.now, bytes_of(c.plaintext)), c.line);
  }
}

// ---- Seen set ---------------------------------------------------------------------------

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

// ---- Receive loop -----------------------------------------------------------------------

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

// Envelopes that cannot open: each a different 27-byte string ("envelope too short").
std::vector<std::string> short_elements(std::size_t n, std::size_t first = 0) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < first + n; ++i) {
    std::string text = std::to_string(i);
    text.resize(27, '.');
    out.push_back(element_of(bytes_of(text)));
  }
  return out;
}

// Messages of room key 1 that open.
std::vector<std::string> message_elements(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(element_of(*relay::encrypt(
        key_of(1), bytes_of(std::string("m").append(std::to_string(i))), platform::os_random())));
  }
  return out;
}

relay::Secret32 room_key() {
  base::Bytes32 k = key_of(1);
  return relay::Secret32(k);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

const std::string kTooShort =
    "decrypt error (skipping): envelope too short: expected at least 28 bytes, got 27\n";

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

// ---- Secrets and Ctrl+C -----------------------------------------------------------------

TEST(Secret32, MovingLeavesTheSourceZeroed) {
  base::Bytes32 k = key_of(9);
  relay::Secret32 a(k);
  EXPECT_EQ(k, key_of(0));
  relay::Secret32 b(std::move(a));
  EXPECT_EQ(a.bytes(), key_of(0));  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_EQ(b.bytes(), key_of(9));
  b.wipe();
  EXPECT_EQ(b.bytes(), key_of(0));
}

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
