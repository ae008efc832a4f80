/*
 * Portable helpers shared by the POSIX and Windows code: the error text, lexical path splitting
 * with caller-chosen separators, and directory-tree creation through a caller-supplied mkdir. The
 * bounded readers pull bytes through a caller-supplied `read_some` until it returns 0, holding
 * everything read in SecretText buffers. read_bounded_text builds on read_limited and adds the
 * size message and the UTF-8 check.
 */
#include "platform/portable.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"

namespace platform {

// The same text on every system: the C library's description and the number.
std::string describe_os_error(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

namespace portable {
namespace {

// Grows a buffer that holds a secret without leaving the old copy behind.
void grow(base::SecretText& buffer, std::size_t size) {
  base::SecretText bigger(std::string(size, '\0'));
  std::copy(buffer.text().begin(), buffer.text().end(), bigger.mutable_text().begin());
  buffer = std::move(bigger);
}

}  // namespace

// Works on bytes only, never the file system. Trailing separators are skipped, then the last
// component, then the separators before it: "a/b//c/" gives "a/b". "/x" and "x" both give "", so
// callers such as directory_of choose between "/" and ".".
std::string lexical_parent(const std::string& path, std::string_view separators) {
  const auto is_separator = [&](char c) { return separators.find(c) != std::string_view::npos; };
  std::size_t end = path.size();
  while (end > 0 && is_separator(path[end - 1])) {
    --end;
  }
  std::size_t slash = end;
  while (slash > 0 && !is_separator(path[slash - 1])) {
    --slash;
  }
  if (slash == 0) {
    return "";
  }
  std::size_t parent_end = slash - 1;
  while (parent_end > 0 && is_separator(path[parent_end - 1])) {
    --parent_end;
  }
  return path.substr(0, parent_end);
}

// Empty parts and "." are skipped but ".." is kept: "a/./" gives "a", "/" gives nullopt.
std::optional<std::string_view> last_component(std::string_view path, std::string_view separators) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
    }
    start = end + 1;
  }
  return last;
}

// Tries `path` first, so an existing tree costs one call. On any answer other than Done or Failed,
// it builds the parent recursively, then retries `path` once.
base::Result<void, std::string> create_tree(
    const std::string& path, std::string_view separators,
    const std::function<Mkdir(const std::string& path, std::string& error)>& make_directory) {
  std::string error;
  const Mkdir first = make_directory(path, error);
  if (first == Mkdir::Done) {
    return {};
  }
  const std::string parent = lexical_parent(path, separators);
  if (first == Mkdir::Failed || parent.empty()) {
    return base::unexpected(std::move(error));
  }
  auto made = create_tree(parent, separators, make_directory);
  if (!made) {
    return made;
  }
  if (make_directory(path, error) == Mkdir::Done) {
    return {};
  }
  return base::unexpected(std::move(error));
}

// An error passes through unchanged; only a successful read is checked.
base::Result<std::string, std::string> require_utf8(base::Result<std::string, std::string> r) {
  if (r && !base::utf8::is_valid(*r)) {
    return base::unexpected(std::string(kNotUtf8));
  }
  return r;
}

std::string too_large(std::size_t limit) {
  return "too large (more than " + std::to_string(limit) + " bytes)";
}

base::Result<std::string, std::string> read_bounded_text(
    std::size_t first_size, std::size_t limit,
    const std::function<base::Result<std::size_t, std::string>(char* into, std::size_t room)>&
        read_some) {
  auto read = read_limited(first_size, limit, PastLimit::Stop, read_some);
  if (!read) {
    if (std::holds_alternative<TooLarge>(read.error())) {
      return base::unexpected(too_large(limit));
    }
    return base::unexpected(std::get<std::string>(std::move(read).error()));
  }
  // The text stays in a SecretText until it has passed the check.
  base::SecretText text(std::move(read).value());
  if (!base::utf8::is_valid(text.view())) {
    return base::unexpected(std::string(kNotUtf8));
  }
  return std::move(text.mutable_text());
}

base::Result<std::string, LimitedReadError> read_limited(
    std::size_t first_size, std::size_t limit, PastLimit past,
    const std::function<base::Result<std::size_t, std::string>(char* into, std::size_t room)>&
        read_some) {
  // One byte of room past `limit` tells "exactly limit bytes" from "more". With limit 10, an
  // eleventh byte makes `used` 11, which ends the loop as too large.
  const std::size_t cap = limit < SIZE_MAX ? limit + 1 : limit;
  // At least one byte, so that doubling ever grows the buffer.
  base::SecretText buffer(std::string(std::clamp<std::size_t>(first_size, 1, cap), '\0'));
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.text().size()) {
      if (used > limit) {
        break;
      }
      // Growth doubles but stops at `cap`: first_size 4, limit 10 grows 4, 8, 11.
      grow(buffer, std::min(buffer.text().size() * 2, cap));
    }
    std::string& bytes = buffer.mutable_text();
    auto n = read_some(bytes.data() + used, bytes.size() - used);
    if (!n) {
      return base::unexpected(LimitedReadError(std::move(n).error()));
    }
    if (*n == 0) {
      return std::string(buffer.text().data(), used);
    }
    used += *n;
  }
  // Stop reports the bytes held so far; otherwise the rest is read and dropped in 64 KiB pieces to
  // report the full total.
  if (past == PastLimit::Stop) {
    return base::unexpected(LimitedReadError(TooLarge{used, false}));
  }
  std::uint64_t total = used;
  base::SecretText scratch(std::string(64 * 1024, '\0'));
  for (;;) {
    auto n = read_some(scratch.mutable_text().data(), scratch.text().size());
    if (!n) {
      return base::unexpected(LimitedReadError(std::move(n).error()));
    }
    if (*n == 0) {
      return base::unexpected(LimitedReadError(TooLarge{total, true}));
    }
    total += *n;
  }
}

}  // namespace portable
}  // namespace platform
