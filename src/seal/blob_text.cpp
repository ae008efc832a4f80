#include "seal/blob_text.hpp"

#include <algorithm>
#include <cstring>

#include "base/try.hpp"
#include "platform/crypto.hpp"

namespace seal {

namespace {

namespace b64 = base::b64;

bool is_blank(std::uint8_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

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
  m_trailing.append(text.substr(end));
  // Past this many, a run of blanks is taken as it comes: memory stays bounded, and such a text
  // takes the plain way as before.
  constexpr std::size_t kMostTrailing = std::size_t{1} << 20;
  if (m_trailing.size() > kMostTrailing) {
    auto taken = take(m_trailing);
    m_trailing.clear();
    return taken;
  }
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
