#pragma once

// The parts of the platform layer that are the same on every system, shared by its POSIX and
// Windows files: path splitting under a given set of separators, the creation of a directory
// tree over one system call, and bounded reading into a buffer that is wiped behind it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/small_file.hpp"

namespace platform::portable {

/// The parent of a path, taken lexically ("a/b/" gives "a"), or "" when the path names no
/// parent below a root or the working directory ("b", "/b"). Any character of `separators`
/// separates.
std::string lexical_parent(const std::string& path, std::string_view separators);

/// The last component of `path`, skipping empty and "." components; nothing when none is left.
std::optional<std::string_view> last_component(std::string_view path, std::string_view separators);

/// What one attempt to make a directory came to.
enum class Mkdir { Done, MissingParent, Failed };

/// Makes `path` with `make_directory`, and first its missing parents when it says one is
/// missing. The error is the description `make_directory` gave for the first failure.
base::Result<void, std::string> create_tree(
    const std::string& path, std::string_view separators,
    const std::function<Mkdir(const std::string& path, std::string& error)>& make_directory);

/// `r` unchanged, unless it holds text that is not UTF-8: then kNotUtf8.
base::Result<std::string, std::string> require_utf8(base::Result<std::string, std::string> r);

/// "too large (more than N bytes)".
std::string too_large(std::size_t limit);

/// Reads from `read_some` until it gives 0 (the end), into a buffer first `first_size` bytes
/// large and grown as needed; fails with too_large past `limit` bytes, with kNotUtf8 when the
/// text is not UTF-8, or with the error `read_some` gave. Every buffer the text passed through
/// is wiped: a room file holds its key.
base::Result<std::string, std::string> read_bounded_text(
    std::size_t first_size, std::size_t limit,
    const std::function<base::Result<std::size_t, std::string>(char* into, std::size_t room)>&
        read_some);

/// What read_limited does once more than `limit` bytes have come.
enum class PastLimit {
  Stop,   // fails at once: TooLarge with the limit plus one, not exact
  Count,  // reads on to the end, only counting: TooLarge with the exact size
};

/// Reads from `read_some` until it gives 0 (the end), into a buffer first `first_size` bytes
/// large (at most `limit` + 1) and grown as needed, never holding more than `limit` + 1 bytes.
/// Fails with TooLarge past `limit` bytes, or with the error `read_some` gave. Every buffer the
/// bytes passed through is wiped.
base::Result<std::string, LimitedReadError> read_limited(
    std::size_t first_size, std::size_t limit, PastLimit past,
    const std::function<base::Result<std::size_t, std::string>(char* into, std::size_t room)>&
        read_some);

}  // namespace platform::portable
