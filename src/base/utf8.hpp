#pragma once

// UTF-8 checks and repairs for text that comes from outside (files, standard input, the relay).

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

/// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid(std::string_view text);

/// The length in bytes of the well-formed character at the start of `text`, or 0 when `text` is
/// empty or does not start with one.
std::size_t character_length(std::string_view text);

/// `text` with each maximal ill-formed subsequence replaced by U+FFFD, the replacement practice
/// that Unicode recommends and that most tools follow, so a repaired text reads the same
/// everywhere.
std::string lossy(std::string_view text);

/// `text` without leading and trailing White_Space characters (ASCII blanks, U+0085, U+00A0,
/// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim(std::string_view text);

/// The longest prefix of `text` (valid UTF-8) of at most `max_bytes` bytes that does not cut a
/// character.
std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace base::utf8
