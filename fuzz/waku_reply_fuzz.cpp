// The poll-reply reader of the relay client (parse_waku_messages) on arbitrary text: any reply
// gives a list of payloads or one failure. The payloads it keeps, published again in the shape a
// node replies with, read back as the same list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "fuzz_support.hpp"
#include "relay/node_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto payloads = relay::parse_waku_messages(body);
  if (!payloads) {
    if (payloads.error().rfind("failed to parse Waku response: ", 0) != 0) {
      fuzz::fail();
    }
    return 0;
  }
  std::string reply = "[";
  for (const base::Bytes& payload : *payloads) {
    if (reply.size() > 1) {
      reply += ',';
    }
    reply += R"({"payload":")" + base::b64::encode(payload, base::b64::Alphabet::Standard) +
             R"(","contentTopic":"/orvane/1/x/proto"})";
  }
  reply += ']';
  const auto again = relay::parse_waku_messages(reply);
  if (!again || *again != *payloads) {
    fuzz::fail();
  }
  return 0;
}
