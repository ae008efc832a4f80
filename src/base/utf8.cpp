#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace base::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

bool is_continuation(std::uint8_t b) {
  return (b & 0xc0) == 0x80;
}

// The length of the well-formed prefix of the sequence at s[0] (n > 0 bytes available): equal to
// the sequence length when the whole character is well formed, else the length of its maximal
// ill-formed subpart (at least 1). `complete` tells the two apart.
std::size_t sequence_at(const std::uint8_t* s, std::size_t n, bool& complete) {
  const std::uint8_t lead = s[0];
  complete = true;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  // The second byte's range narrows for the leads that would otherwise admit overlong forms,
  // surrogates or values past U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    complete = false;
    return 1;
  }
  if (n < 2 || s[1] < low || s[1] > high) {
    complete = false;
    return 1;
  }
  for (std::size_t k = 2; k < length; ++k) {
    if (k >= n || !is_continuation(s[k])) {
      complete = false;
      return k;
    }
  }
  return length;
}

// Bytes before the first byte with its high bit set, checked 8 at a time.
std::size_t ascii_prefix(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    if ((word & 0x8080808080808080u) != 0) {
      break;
    }
  }
  while (i < n && s[i] < 0x80) {
    ++i;
  }
  return i;
}

// Length of a White_Space character starting at s[0], or 0.
std::size_t space_at(const std::uint8_t* s, std::size_t n) {
  const std::uint8_t b = s[0];
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) {
    return 1;
  }
  if (n >= 2 && b == 0xc2 && (s[1] == 0x85 || s[1] == 0xa0)) {
    return 2;
  }
  if (n >= 3) {
    const std::uint8_t b1 = s[1];
    const std::uint8_t b2 = s[2];
    if (b == 0xe1 && b1 == 0x9a && b2 == 0x80) {  // U+1680
      return 3;
    }
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b == 0xe2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) {
      return 3;
    }
    if (b == 0xe2 && b1 == 0x81 && b2 == 0x9f) {  // U+205F
      return 3;
    }
    if (b == 0xe3 && b1 == 0x80 && b2 == 0x80) {  // U+3000
      return 3;
    }
  }
  return 0;
}

// Length of a White_Space character ending at s[n - 1], or 0.
std::size_t space_before(const std::uint8_t* s, std::size_t n) {
  for (std::size_t length = 1; length <= 3 && length <= n; ++length) {
    if (space_at(s + n - length, length) == length) {
      return length;
    }
  }
  return 0;
}

}  // namespace

bool is_valid(std::string_view text) {
  const std::uint8_t* s = bytes_of(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(s + i, n - i);
    if (i == n) {
      break;
    }
    bool complete = false;
    i += sequence_at(s + i, n - i, complete);
    if (!complete) {
      return false;
    }
  }
  return true;
}

std::string lossy(std::string_view text) {
  const std::uint8_t* s = bytes_of(text);
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const std::size_t ascii = ascii_prefix(s + i, n - i);
    out.append(text.substr(i, ascii));
    i += ascii;
    if (i == n) {
      break;
    }
    bool complete = false;
    const std::size_t length = sequence_at(s + i, n - i, complete);
    if (complete) {
      out.append(text.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const std::uint8_t* s = bytes_of(text);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t length = space_at(s + begin, end - begin);
    if (length == 0) {
      break;
    }
    begin += length;
  }
  while (end > begin) {
    const std::size_t length = space_before(s + begin, end - begin);
    if (length == 0) {
      break;
    }
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::size_t character_length(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  bool complete = false;
  const std::size_t length =
      sequence_at(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), complete);
  return complete ? length : 0;
}

std::string_view truncate_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<std::uint8_t>(text[end]))) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace base::utf8
