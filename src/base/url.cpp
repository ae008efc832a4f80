#include "base/url.hpp"

#include <algorithm>

namespace base {
namespace {

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_scheme_char(char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_slash(char c) {
  return c == '/';
}

// Where the authority starts: after "scheme:" and the slashes that follow it (HTTP clients take
// one slash as well as two), or at the start when the URL names no scheme.
std::size_t authority_start(std::string_view url) {
  // Taken as widely as HTTP clients take it: any run of scheme characters before the colon.
  std::size_t i = 0;
  while (i < url.size() && is_scheme_char(url[i])) {
    ++i;
  }
  if (i == 0 || i == url.size() || url[i] != ':') {
    return 0;
  }
  std::size_t j = i + 1;
  while (j < url.size() && is_slash(url[j])) {
    ++j;
  }
  // "user:pw@host" has no slashes after its colon: there the whole text is the authority.
  return j > i + 1 ? j : 0;
}

// One round: the user-info of the authority as the URL reads now.
std::string strip_once(std::string_view url) {
  // The authority ends at the first "/", "?" or "#"; an "@" beyond that
  // belongs to the path, the query or the fragment.
  const std::size_t authority = authority_start(url);
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  const std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

}  // namespace

std::string without_user_info(std::string_view url) {
  // What is left can read as a URL of another shape ("@http://u@h" loses its "@" and gains a
  // scheme), so the rounds go on until one changes nothing; each makes the text shorter.
  std::string out(url);
  for (;;) {
    std::string next = strip_once(out);
    if (next == out) {
      return out;
    }
    out = std::move(next);
  }
}

}  // namespace base
