#include "seal/blob_text.hpp"

#include <algorithm>
#include <cstring>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "platform/crypto.hpp"

namespace seal {

bool is_blank(std::uint8_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

bool TextDecoder::took_text() const {
  if (m_offset > 0) {
    return true;
  }
  for (const char c : m_text) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b >= 0x80) {
      return false;
    }
    if (!is_blank(b)) {
      return true;
    }
  }
  return false;
}

namespace {

namespace b64 = base::b64;

// Text held back from each piece, enough for the last quad with its padding and the blanks
// that commonly follow it; longer runs of trailing blanks make a text not canonical.
constexpr std::size_t kHeldBack = 64;

std::string not_canonical() {
  return std::string(kNotCanonical);
}

// A fault of base64 decoding found in a piece that starts `offset` characters into the text,
// with the piece's offsets and lengths moved to the whole text's.
std::string rebased(const std::string& fault, std::size_t offset) {
  for (const std::string_view marker :
       {std::string_view("offset "), std::string_view("length: ")}) {
    const std::size_t at = fault.rfind(marker);
    if (at == std::string::npos) {
      continue;
    }
    const std::size_t digits = at + marker.size();
    std::size_t end = digits;
    std::size_t value = 0;
    while (end < fault.size() && fault[end] >= '0' && fault[end] <= '9') {
      value = value * 10 + static_cast<std::size_t>(fault[end] - '0');
      ++end;
    }
    return fault.substr(0, digits) + std::to_string(value + offset) + fault.substr(end);
  }
  return fault;
}

}  // namespace

base::Result<void, std::string> TextDecoder::feed(std::string_view text) {
  if (!m_fault.empty()) {
    return base::unexpected(not_canonical());
  }
  if (!m_started) {
    std::size_t i = 0;
    while (m_blanks == Blanks::AtEnds && i < text.size() &&
           is_blank(static_cast<std::uint8_t>(text[i]))) {
      ++i;
    }
    m_leading.append(text.substr(0, i));
    text.remove_prefix(i);
    if (text.empty()) {
      return {};
    }
    m_started = true;
  }
  if (m_blanks == Blanks::None) {
    return take(text);
  }
  // Blanks that end a piece may be the text's trailing ones, which can run long (a file that ends
  // in a few hundred line feeds): they are held apart, and taken into the text only when more of
  // it follows them, which then faults at the first of them.
  std::size_t end = text.size();
  while (end > 0 && is_blank(static_cast<std::uint8_t>(text[end - 1]))) {
    --end;
  }
  if (end > 0 && m_blanks_overflowed) {
    // A long run of blanks inside the text: the part held is enough to find the fault, which is
    // at its first blank or before.
    auto taken = take(m_trailing);
    m_trailing.clear();
    if (taken) {
      m_fault = "blanks inside the text";
    }
    m_after_dropped.assign(text);
    return base::unexpected(not_canonical());
  }
  if (end > 0 && !m_trailing.empty()) {
    auto taken = take(m_trailing);
    m_trailing.clear();
    if (!taken) {
      m_text.append(text);
      return taken;
    }
  }
  if (end > 0) {
    if (auto taken = take(text.substr(0, end)); !taken) {
      m_text.append(text.substr(end));
      return taken;
    }
  }
  // Past this many, blanks are not held, only noted: they end the text, or more of it follows
  // and makes it not canonical at the first of them, which is held.
  constexpr std::size_t kMostTrailing = std::size_t{1} << 20;
  const std::string_view blanks = text.substr(end);
  m_blanks_overflowed = m_blanks_overflowed || m_trailing.size() + blanks.size() > kMostTrailing;
  const std::size_t held =
      std::min(blanks.size(), kMostTrailing - std::min(kMostTrailing, m_trailing.size()));
  m_trailing.append(blanks.substr(0, held));
  m_blanks_dropped += blanks.size() - held;
  return {};
}

base::Result<void, std::string> TextDecoder::take(std::string_view text) {
  // A long piece is decoded where it lies: first what is held back, completed to whole quads,
  // then the piece's own whole quads, keeping back only its end.
  if (m_text.size() + text.size() > 2 * kHeldBack) {
    const std::size_t fill = std::min((4 - m_text.size() % 4) % 4, text.size());
    m_text.append(text.substr(0, fill));
    text.remove_prefix(fill);
    if (text.size() > kHeldBack && m_text.size() % 4 == 0) {
      if (auto r = decode_front(m_text.size(), false); !r) {
        m_text.append(text);
        return r;
      }
      const std::size_t whole = (text.size() - kHeldBack) / 4 * 4;
      if (auto r = decode(text.substr(0, whole), false); !r) {
        m_text.assign(text);
        return r;
      }
      text.remove_prefix(whole);
    }
  }
  m_text.append(text);
  if (m_text.size() > kHeldBack + kPassPiece) {
    TRY(decode_front((m_text.size() - kHeldBack) / 4 * 4, false));
  }
  return {};
}

base::Result<void, std::string> TextDecoder::finish() {
  if (!m_fault.empty()) {
    return base::unexpected(not_canonical());
  }
  std::size_t end = m_text.size();
  while (m_blanks == Blanks::AtEnds && end > 0 &&
         is_blank(static_cast<std::uint8_t>(m_text[end - 1]))) {
    --end;
  }
  return decode_front(end, true);
}

base::Result<void, std::string> TextDecoder::decode_front(std::size_t length, bool last) {
  TRY(decode(std::string_view(m_text.data(), length), last));
  m_text.erase(0, length);
  return {};
}

base::Result<void, std::string> TextDecoder::decode(std::string_view piece, bool last) {
  const std::size_t length = piece.size();
  m_bytes.resize(b64::decoded_size_max(length));
  const auto got = b64::decode_into(piece, m_bytes.data(), m_alphabet);
  // Inside the text every character must be a symbol: padding there ends a quad early.
  if (!got || (!last && *got != length / 4 * 3)) {
    if (last) {
      m_fault = rebased(got.error(), m_offset);
    } else {
      const std::string_view extra =
          m_alphabet == b64::Alphabet::Standard ? std::string_view("+/") : std::string_view("-_");
      const auto is_symbol = [&extra](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               extra.find(c) != std::string_view::npos;
      };
      const auto bad = std::find_if_not(piece.begin(), piece.end(), is_symbol);
      if (bad == piece.end()) {
        m_fault = got ? std::string("Invalid padding") : rebased(got.error(), m_offset);
      } else {
        const auto at = static_cast<std::size_t>(bad - piece.begin());
        m_fault = "Invalid symbol " + std::to_string(static_cast<std::uint8_t>(*bad)) +
                  ", offset " + std::to_string(m_offset + at) + ".";
      }
    }
    return base::unexpected(not_canonical());
  }
  TRY(m_out.write(base::ByteView(m_bytes.data(), *got)));
  m_offset += length;
  return {};
}

namespace {

bool is_symbol(b64::Alphabet alphabet, std::uint8_t c) {
  const char extra0 = alphabet == b64::Alphabet::Standard ? '+' : '-';
  const char extra1 = alphabet == b64::Alphabet::Standard ? '/' : '_';
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == extra0 || c == extra1;
}

std::string invalid_symbol(std::uint8_t byte, std::uint64_t offset) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// The length of the UTF-8 sequence that `lead` starts (1 for a byte that starts none).
std::size_t sequence_length(std::uint8_t lead) {
  return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
}

void keep_last(std::string& bytes, std::size_t most) {
  if (bytes.size() > most) {
    bytes.erase(0, bytes.size() - most);
  }
}

}  // namespace

void TextVerdict::feed(std::string_view piece) {
  if (!m_utf8) {
    return;
  }
  std::string joined;
  std::string_view text = piece;
  if (!m_carry.empty()) {
    joined = m_carry + std::string(piece);
    text = joined;
  }
  // An incomplete sequence at the end waits for the next piece.
  std::size_t whole = text.size();
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<std::uint8_t>(text[text.size() - back]);
    if ((b & 0xc0) != 0x80) {
      if (sequence_length(b) > back) {
        whole = text.size() - back;
      }
      break;
    }
  }
  m_carry = std::string(text.substr(whole));
  text = text.substr(0, whole);
  if (!base::utf8::is_valid(text)) {
    m_utf8 = false;
    return;
  }
  scan(text);
}

void TextVerdict::take_text(std::string_view characters, std::uint64_t at, bool symbols) {
  if (!m_begin) {
    m_begin = at;
  }
  if (m_run) {
    if (!m_first_bad) {
      m_first_bad = *m_run - *m_begin;
      m_bad_byte = m_run_byte;
    }
    m_tail += m_run_tail;
    m_run.reset();
  }
  if (!m_first_bad && !symbols) {
    m_first_bad = at - *m_begin;
    m_bad_byte = static_cast<std::uint8_t>(characters[0]);
  }
  m_tail.append(characters.substr(characters.size() - std::min<std::size_t>(characters.size(), 4)));
  keep_last(m_tail, 4);
  m_end = at + characters.size();
}

void TextVerdict::scan(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of symbols, the bulk of any text, are taken at once.
    std::size_t j = i;
    while (j < text.size() && is_symbol(m_alphabet, static_cast<std::uint8_t>(text[j]))) {
      ++j;
    }
    if (j > i) {
      take_text(text.substr(i, j - i), m_seen + i, true);
      i = j;
      continue;
    }
    const auto b = static_cast<std::uint8_t>(text[i]);
    const std::size_t length = sequence_length(b);
    const std::string_view character = text.substr(i, length);
    const std::uint64_t at = m_seen + i;
    i += length;
    if (b < 0x80 ? is_blank(b) : base::utf8::trim(character).empty()) {
      if (m_begin) {
        if (!m_run) {
          m_run = at;
          m_run_byte = b;
          m_run_tail.clear();
        }
        m_run_tail.append(character);
        keep_last(m_run_tail, 4);
      }
      continue;
    }
    take_text(character, at, false);
  }
  m_seen += text.size();
}

TextVerdict::Verdict TextVerdict::finish() const {
  Verdict verdict;
  if (certain()) {
    verdict.fault = invalid_symbol(m_bad_byte, 0);
    return verdict;
  }
  verdict.utf8 = m_utf8 && m_carry.empty();
  if (!verdict.utf8 || !m_begin) {
    return verdict;
  }
  // The order of base::b64::decode: a stray last character, then the first one in the body
  // that is not a symbol, then the last quad.
  const std::uint64_t length = m_end - *m_begin;
  const auto last = static_cast<std::uint8_t>(m_tail.back());
  if (length % 4 == 1 && last != '=' && !is_symbol(m_alphabet, last)) {
    verdict.fault = invalid_symbol(last, length - 1);
    return verdict;
  }
  const std::uint64_t body = length % 4 != 0 ? length - length % 4 : length >= 4 ? length - 4 : 0;
  if (m_first_bad && *m_first_bad < body) {
    verdict.fault = invalid_symbol(m_bad_byte, *m_first_bad);
    return verdict;
  }
  const auto tail = std::string_view(m_tail).substr(m_tail.size() - (length - body));
  if (auto decoded = b64::decode(tail, m_alphabet); !decoded) {
    verdict.fault = rebased(decoded.error(), static_cast<std::size_t>(body));
  }
  return verdict;
}

base::Result<void, std::string> BlobTextReader::Buffer::write(base::ByteView in) {
  // Straight into the reader's caller while it has room; the rest waits here.
  const std::size_t direct = std::min(in.size(), target.size());
  std::copy_n(in.begin(), direct, target.begin());
  target = target.subspan(direct);
  delivered += direct;
  if (taken == bytes.size()) {
    bytes.clear();
    taken = 0;
  }
  bytes.insert(bytes.end(), in.begin() + static_cast<std::ptrdiff_t>(direct), in.end());
  return {};
}

void BlobTextReader::reset() {
  m_decoded.bytes.clear();
  m_decoded.taken = 0;
  m_decoder.emplace(b64::Alphabet::UrlSafe, Blanks::AtEnds, m_decoded);
  m_text_ended = false;
}

base::Result<void, std::string> BlobTextReader::rewind() {
  TRY(m_text.rewind());
  reset();
  return {};
}

base::Result<std::size_t, std::string> BlobTextReader::read(std::span<std::uint8_t> out) {
  std::size_t used = 0;
  while (used < out.size()) {
    if (m_decoded.taken < m_decoded.bytes.size()) {
      const std::size_t n = std::min(out.size() - used, m_decoded.bytes.size() - m_decoded.taken);
      std::copy_n(m_decoded.bytes.begin() + static_cast<std::ptrdiff_t>(m_decoded.taken), n,
                  out.begin() + static_cast<std::ptrdiff_t>(used));
      m_decoded.taken += n;
      used += n;
      continue;
    }
    if (m_text_ended) {
      break;
    }
    // About as much text as fills the rest of `out`, so that most of it decodes in place.
    m_piece.resize(std::clamp<std::size_t>((out.size() - used) / 3 * 4, 4096, kPassPiece));
    TRY_ASSIGN(const std::size_t n, m_text.read(m_piece));
    m_decoded.target = out.subspan(used);
    m_decoded.delivered = 0;
    auto decoded =
        n == 0
            ? m_decoder->finish()
            : m_decoder->feed(std::string_view(reinterpret_cast<const char*>(m_piece.data()), n));
    used += m_decoded.delivered;
    m_decoded.target = {};
    m_text_ended = n == 0;
    if (!decoded) {
      m_not_canonical = !m_decoder->fault().empty();
      return base::unexpected(std::move(decoded).error());
    }
  }
  return used;
}

base::Result<void, std::string> TextOfBlob::write(base::ByteView bytes) {
  m_carry.insert(m_carry.end(), bytes.begin(), bytes.end());
  const std::size_t whole = m_carry.size() / 3 * 3;
  append(base::ByteView(m_carry.data(), whole));
  m_carry.erase(m_carry.begin(), m_carry.begin() + static_cast<std::ptrdiff_t>(whole));
  return {};
}

void TextOfBlob::finish() {
  append(m_carry);
  m_carry.clear();
}

void TextOfBlob::append(base::ByteView bytes) {
  const std::size_t at = m_out.size();
  m_out.resize(at + b64::encoded_size(bytes.size()));
  b64::encode_into(bytes, m_out.data() + at, b64::Alphabet::UrlSafe);
}

}  // namespace seal
