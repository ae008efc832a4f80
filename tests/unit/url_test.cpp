#include "base/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WithoutUserInfo, TakesOutWhatComesBeforeTheAuthoritysLastAt) {
  const struct {
    std::string url;
    std::string shown;
  } cases[] = {
      {"http://u:pw@h:1/p", "http://h:1/p"},
      {"HTTPS://user@h", "HTTPS://h"},
      {"u:pw@127.0.0.1:9", "127.0.0.1:9"},  // no scheme: the whole front is the authority
      {"u:pw@h/p@q", "h/p@q"},
      {"https://a@b:c@h/x", "https://h/x"},
      {"http:/u:pw@h/", "http:/h/"},   // one slash is taken as two by HTTP clients
      {"@http://u:pw@h", "http://h"},  // what is left reads as a URL with credentials of its own
      {"http://h/p?x=@#@", "http://h/p?x=@#@"},
      {"http://h#@x", "http://h#@x"},
      {"h", "h"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(base::without_user_info(c.url), c.shown);
  }
}

}  // namespace
