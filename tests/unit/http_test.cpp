#include "platform/http.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusText, RegisteredPhrasesAndGaps) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {201, "201 Created"},
      {404, "404 Not Found"},
      {410, "410 Gone"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      // Listed in the registry only as unused, or not at all.
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::status_text(c.status), c.text);
  }
}

}  // namespace
