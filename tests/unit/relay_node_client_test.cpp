/*
 * Checks the node client against a scripted FakeHttp: the exact method, URL, body, content type
 * and timeout of each send, subscribe and poll; the error text each call builds from a failed or
 * unsuccessful reply; and how a poll reply's JSON becomes payloads. FakeHttp hands out queued
 * replies in order and records every request, so each test queues its replies before the calls and
 * compares the requests afterwards. The parsing tests call parse_waku_messages directly, with no
 * HTTP.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "relay/node_client.hpp"
#include "unit/relay_fakes.hpp"

namespace {

using base::Bytes;
using relay_test::FakeHttp;
using relay_test::kTopic;

TEST(RelayClient, RequestsAreExact) {
  FakeHttp http;
  // Three "OK" replies answer the two sends and the subscription; "[]" answers the poll as an
  // empty array.
  for (int i = 0; i < 3; ++i) {
    http.queue_ok("OK");
  }
  http.queue_ok("[]");
  // Bytes FB FF 00 encode to "+/8A" in the standard base64 alphabet, so the body shows both '+'
  // and '/', which a URL-safe alphabet would replace.
  const Bytes payload = {0xFB, 0xFF, 0x00};
  ASSERT_TRUE(relay::waku_send(http, "http://n:1", kTopic, payload));
  // However many trailing slashes the base URL has, the path is joined with one. The topic's quote
  // and backslash must come out escaped in the JSON body.
  ASSERT_TRUE(relay::waku_send(http, "http://n:1///", "a\"\\b", {}));
  ASSERT_TRUE(relay::waku_subscribe(http, "http://n:1/", kTopic));
  ASSERT_TRUE(relay::waku_receive(http, "http://n:1//", kTopic));

  const auto& r = http.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].url, "http://n:1/relay/v1/auto/messages");
  EXPECT_EQ(r[0].body, R"({"contentTopic":"/orvane/1/ab/proto","payload":"+/8A"})");
  EXPECT_EQ(r[0].content_type, "application/json");
  // Sends and subscriptions wait 15 s, while the poll checked below waits 10 s.
  EXPECT_EQ(r[0].timeout, std::chrono::seconds(15));
  EXPECT_EQ(r[1].url, "http://n:1/relay/v1/auto/messages");
  EXPECT_EQ(r[1].body, R"({"contentTopic":"a\"\\b","payload":""})");
  EXPECT_EQ(r[2].method, "POST");
  EXPECT_EQ(r[2].url, "http://n:1/relay/v1/auto/subscriptions");
  EXPECT_EQ(r[2].body, R"(["/orvane/1/ab/proto"])");
  EXPECT_EQ(r[2].content_type, "application/json");
  EXPECT_EQ(r[2].timeout, std::chrono::seconds(15));
  EXPECT_EQ(r[3].method, "GET");
  // In a poll the topic is one path segment, so its slashes become %2F.
  EXPECT_EQ(r[3].url, "http://n:1/relay/v1/auto/messages/%2Forvane%2F1%2Fab%2Fproto");
  EXPECT_EQ(r[3].body, "");
  EXPECT_EQ(r[3].content_type, "");
  EXPECT_EQ(r[3].timeout, std::chrono::seconds(10));
}

TEST(RelayClient, EmptyUrlLeavesOnlyThePath) {
  FakeHttp http;
  // The transport error is queued as the reply, so the test sees both the URL the client built and
  // how it wraps the failure.
  http.queue(base::unexpected(std::string("URL rejected: Malformed input to a URL function")));
  // A base URL of "/" loses that slash like any trailing one, leaving only the path.
  const auto r = relay::waku_send(http, "/", kTopic, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Waku relay POST failed: URL rejected: Malformed input to a URL function");
  EXPECT_EQ(http.requests().at(0).url, "/relay/v1/auto/messages");
}

TEST(RelayClient, PathSegmentEncoding) {
  EXPECT_EQ(relay::encode_path_segment("AZaz09-._~"), "AZaz09-._~");
  // Every byte outside the unreserved set is encoded as uppercase hex, so the two UTF-8 bytes of é
  // become %C3%A9.
  EXPECT_EQ(relay::encode_path_segment("/ +%?#\xC3\xA9"), "%2F%20%2B%25%3F%23%C3%A9");
  EXPECT_EQ(relay::encode_path_segment(""), "");
  EXPECT_EQ(relay::content_topic("00ff"), "/orvane/1/00ff/proto");
}

// Every call against every kind of reply: the six failure texts and what counts as success.
TEST(RelayClient, FailureTexts) {
  using Reply = FakeHttp::Reply;
  // One reply per case is fed to all three calls. Send and poll share texts except on a transport
  // failure, where POST or GET is named; the subscription always says "subscription". Invalid
  // UTF-8 in a body is replaced by U+FFFD, and a code without a reason phrase reads "<unknown
  // status code>".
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
  // 199 and 300 fail while 201, 204 and 299 succeed, which pins success to the range 200 to 299.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    for (int i = 0; i < 3; ++i) {
      // Three copies are queued because each of the three calls takes one reply, in call order.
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

// A top-level null counts as an empty array. "payload" is used whenever present, even as null,
// which drops the element; "Payload" is used only without it. A repeated member takes its last
// value. Elements that are not objects, lack a string payload, or carry base64 that is unpadded,
// wrongly padded or has stray characters are skipped, and the rest of the reply is kept.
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
    // Payloads are compared as text in reply order, so an empty payload still counts as one.
    for (const auto& p : *r) {
      texts.emplace_back(base::as_text(p));
    }
    EXPECT_EQ(texts, c.payloads);
  }
}

// A reply fails as a whole only when it is not JSON or its top level is neither an array nor null.
// The error keeps the parser's own line and column.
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
    // The client adds its prefix once in front of the parser's message.
    EXPECT_EQ(r.error(), "failed to parse Waku response: " + c.error);
  }
}

}  // namespace
