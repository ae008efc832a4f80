#pragma once

// The text of a blob: canonical padded base64 (base64url for blob texts, standard in the burn
// server's replies), decoded as it streams in without holding the text whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "seal/sources.hpp"

namespace seal {

/// The failure text of a TextDecoder, a BlobTextReader or an opening when the text is not
/// canonical; callers that must word such a fault take a TextVerdict on the whole text.
inline constexpr std::string_view kNotCanonical = "blob text is not canonical";

/// Space, tab, line feed, vertical tab, form feed or carriage return: the blanks a blob text may
/// have at its ends.
bool is_blank(std::uint8_t c);

/// Whether blanks (space, tab, line feed, vertical tab, form feed, carriage return) may stand
/// before and after the text.
enum class Blanks { AtEnds, None };

/// Decodes canonical padded base64 fed in pieces of any size and hands the bytes on in pieces,
/// holding only a little of the text back. Anything else stops it: feed() and finish() then
/// fail with kNotCanonical, and fault() words the first fault the way base::b64::decode would
/// for the whole text in the common cases (offsets count from the first character that is not
/// a leading blank).
class TextDecoder {
 public:
  TextDecoder(base::b64::Alphabet alphabet, Blanks blanks, BlobSink& out)
      : m_alphabet(alphabet), m_blanks(blanks), m_out(out) {}
  /// Fails with kNotCanonical or the sink's text.
  base::Result<void, std::string> feed(std::string_view text);
  /// Decodes what was held back; the text is complete.
  base::Result<void, std::string> finish();
  /// The decoder's description of the fault that stopped it ("" when none did).
  const std::string& fault() const { return m_fault; }
  /// The blanks skipped before the text.
  const std::string& leading() const { return m_leading; }
  /// Text taken but not decoded into bytes handed on (everything after them, up to the fault).
  const std::string& undecoded() const { return m_text; }
  /// Blanks held after the undecoded text, for a caller that puts the whole text back together.
  const std::string& trailing() const { return m_trailing; }
  /// Blanks of a long run that were not held: they stand after the undecoded text, before
  /// after_dropped() (for a text that goes on after them) or the trailing ones.
  std::uint64_t blanks_dropped() const { return m_blanks_dropped; }
  const std::string& after_dropped() const { return m_after_dropped; }
  /// Whether a character that can only belong to the text itself (neither a blank nor one
  /// beyond ASCII, which may be whitespace) came before the first character beyond ASCII.
  bool took_text() const;

 private:
  base::Result<void, std::string> take(std::string_view text);
  base::Result<void, std::string> decode_front(std::size_t length, bool last);
  base::Result<void, std::string> decode(std::string_view piece, bool last);
  base::b64::Alphabet m_alphabet;
  Blanks m_blanks;
  BlobSink& m_out;
  std::string m_leading;
  std::string m_text;
  std::string m_trailing;            // blanks after the text so far, which may be its trailing ones
  bool m_blanks_overflowed = false;  // more of them came than are held
  std::uint64_t m_blanks_dropped = 0;
  std::string m_after_dropped;  // the piece that followed them, when one did
  base::Bytes m_bytes;
  std::size_t m_offset = 0;  // characters decoded and handed on
  bool m_started = false;
  std::string m_fault;
};

/// What base::b64::decode says of a whole text with its surrounding whitespace trimmed
/// (base::utf8::trim), worked out from the text given in pieces of any size while holding only a
/// few bytes of it: for wording the fault of a text too large to hold.
class TextVerdict {
 public:
  explicit TextVerdict(base::b64::Alphabet alphabet) : m_alphabet(alphabet) {}
  void feed(std::string_view piece);
  struct Verdict {
    bool utf8 = true;                  // the whole text is UTF-8
    std::optional<std::string> fault;  // the decoder's description; none: the trimmed text decodes
  };
  /// The text is complete, or certain() holds.
  Verdict finish() const;
  /// Whether the fault is known whatever follows: the first character that is not a blank is
  /// an ASCII one that no blob text starts with (a padding "=" included). finish() then words it
  /// at offset 0, as the decoder words such a text in all but a few cases that only the end
  /// would tell (a stray last character, bytes that are not UTF-8 further on); those are not
  /// waited for, since the text may never end (/dev/zero).
  bool certain() const { return m_begin && m_first_bad && *m_first_bad == 0 && m_bad_byte < 0x80; }

 private:
  void scan(std::string_view text);
  void take_text(std::string_view characters, std::uint64_t at, bool symbols);
  base::b64::Alphabet m_alphabet;
  bool m_utf8 = true;
  std::string m_carry;       // an incomplete UTF-8 sequence at the end of the last piece
  std::uint64_t m_seen = 0;  // bytes scanned
  std::optional<std::uint64_t> m_begin;  // where the trimmed text starts
  std::uint64_t m_end = 0;               // and ends
  std::optional<std::uint64_t> m_first_bad;
  std::uint8_t m_bad_byte = 0;
  std::optional<std::uint64_t> m_run;  // where the spaces since the last other character start
  std::uint8_t m_run_byte = 0;
  std::string m_run_tail;  // their last bytes
  std::string m_tail;      // the last bytes of the trimmed text so far
};

/// The blob whose base64url text (blanks allowed at both ends) `text` holds, decoded as it is
/// read, so that neither the text nor the blob need be held whole. Reading fails with `text`'s
/// own failure or with kNotCanonical (not_canonical() then tells).
class BlobTextReader final : public RereadableSource {
 public:
  explicit BlobTextReader(RereadableSource& text) : m_text(text) { reset(); }
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  base::Result<void, std::string> rewind() override;
  std::uint64_t size_at_most() const override { return m_text.size_at_most() / 4 * 3; }
  bool not_canonical() const { return m_not_canonical; }

 private:
  class Buffer final : public BlobSink {
   public:
    base::Result<void, std::string> write(base::ByteView bytes) override;
    std::span<std::uint8_t> target;  // the caller's room, filled first
    std::size_t delivered = 0;
    base::Bytes bytes;
    std::size_t taken = 0;
  };
  void reset();
  RereadableSource& m_text;
  Buffer m_decoded;
  std::vector<std::uint8_t> m_piece;
  std::optional<TextDecoder> m_decoder;
  bool m_text_ended = false;
  bool m_not_canonical = false;
};

/// Base64url text of a blob given in pieces of any size, appended to a string.
class TextOfBlob final : public BlobSink {
 public:
  explicit TextOfBlob(std::string& out) : m_out(out) {}
  base::Result<void, std::string> write(base::ByteView bytes) override;
  /// Encodes what was held back; the blob is complete.
  void finish();

 private:
  void append(base::ByteView bytes);
  std::string& m_out;
  base::Bytes m_carry;
};

}  // namespace seal
