#pragma once

// Small text helpers shared by the modules that build URLs and paths.

#include <string>
#include <string_view>

namespace base {

/// `text` without any of its trailing "/" characters (every one of them, not just the last).
inline std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}

/// `dir` and `name` joined by one "/": none is added after an empty directory or one that
/// already ends with "/". `name` is taken as one more component, never as a path of its own.
inline std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') {
    out.push_back('/');
  }
  out.append(name);
  return out;
}

}  // namespace base
