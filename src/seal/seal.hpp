#pragma once

// Sealed blobs: one content encrypted under a fresh random key into nonce || ciphertext || tag
// (XChaCha20-Poly1305, no associated data), the streaming encoder and decoder of a blob's text,
// and the client (over an injected Http) of the burn-after-read server that can hold a blob until
// its first retrieval. The command handlers read the files and streams and pass them in.

#include <array>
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
#include "base/secret.hpp"
#include "platform/file_stream.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "platform/xchacha.hpp"

namespace seal {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::uint64_t kDefaultTtlSeconds = 86400;

/// Content is sealed in pieces of this many bytes. A multiple of 3, so that the text of each
/// piece but the last ends on a whole base64 group and the pieces' texts join without carry.
inline constexpr std::size_t kSealPiece = std::size_t{3} << 18;

/// Content of at most this many bytes is sealed by seal_to_text in one call, on the caller's
/// thread and by libsodium; larger content goes through the pipeline of pieces.
inline constexpr std::size_t kOneCallContentBytes = std::size_t{1} << 20;

/// What `seal` gives: the blob and the key that opens it (zeroed when the result is dropped).
struct SealResult {
  base::Bytes blob;
  base::Secret32 key;
};

/// Seals `content` under a key and nonce drawn from `random` (key first). Fails only when the
/// cipher does: "encryption failed: " + its description.
base::Result<SealResult, std::string> seal(base::ByteView content, platform::RandomSource& random);

/// The content of `blob` under `key`. Checks, in order: the key length ("invalid key length:
/// ..."), the blob length ("blob too short: ..."), then the tag ("decryption failed: ...").
base::Result<base::Bytes, std::string> open(base::ByteView blob, base::ByteView key);
/// Like `open`, decrypting in place: on success, the content is the part of `blob` between the
/// nonce and the tag; on failure nothing decrypted is left in `blob`.
base::Result<std::span<std::uint8_t>, std::string> open_in_place(std::span<std::uint8_t> blob,
                                                                 base::ByteView key);

/// Reads content piece by piece for `seal_to_text`.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  /// Fills `out` as far as the content goes; 0 at its end. Fails with the whole message text.
  virtual base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

/// Content held in memory, given out piece by piece.
class MemorySource final : public ContentSource {
 public:
  explicit MemorySource(base::ByteView content) : m_rest(content) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

 private:
  base::ByteView m_rest;
};

/// Gives `held` first, then what `rest` holds: content whose start was read ahead.
class HeldThenRest final : public ContentSource {
 public:
  HeldThenRest(base::ByteView held, ContentSource& rest) : m_held(held), m_rest(rest) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;

 private:
  MemorySource m_held;
  ContentSource& m_rest;
};

/// Reads the start of `source` into `held`, at most `most` bytes, in memory that grows only as
/// far as the content goes; what was read is wiped where it was each time it moves to a larger
/// buffer. Gives the bytes read, fewer than `most` only when the source ended. Fails with the
/// source's text.
base::Result<std::size_t, std::string> read_head(ContentSource& source, base::SecretBytes& held,
                                                 std::size_t most);

/// Takes the blob text piece by piece from `seal_to_text`.
class TextSink {
 public:
  virtual ~TextSink() = default;
  /// Fails with the whole message text.
  virtual base::Result<void, std::string> write(std::string_view text) = 0;
};

/// Seals everything `source` holds and writes the blob's base64url text (padded) to `sink` as
/// it goes, in memory that does not grow with the content. The content is read and encrypted on
/// a second thread while the text of the pieces before it is encoded and written here, so
/// `source` is read from that thread. The text is exactly that of `seal`'s
/// blob for the same random bytes. Gives the key; fails with the source's or the sink's text,
/// or "encryption failed: " + the cipher's description.
base::Result<base::Secret32, std::string> seal_to_text(ContentSource& source, TextSink& sink,
                                                       platform::RandomSource& random);

/// Content up to this size is opened in memory in one pass. Larger content is opened in two
/// passes over a blob that can be read again, so that memory does not grow with it.
inline constexpr std::size_t kOnePassContentBytes = std::size_t{64} << 20;

/// The largest blob text (standard base64 in the `ciphertext` member of the server's reply) that
/// `download_blob_to` fetches: 4 GiB, so about 3 GiB of content. `seal --upload` refuses content
/// whose blob text would be larger, since it could not be fetched back.
inline constexpr std::uint64_t kMaxDownloadBlobText = std::uint64_t{4} << 30;

/// Replies up to this size are read whole before they are looked at.
inline constexpr std::size_t kWholeReplyBytes = std::size_t{16} << 20;

/// A source that can be read again from its start.
class RereadableSource : public ContentSource {
 public:
  /// Goes back to the first byte. Fails with the whole message text.
  virtual base::Result<void, std::string> rewind() = 0;
  /// An upper bound of the bytes that reading gives.
  virtual std::uint64_t size_at_most() const = 0;
  /// All of the bytes when the source holds them in memory, which the caller may then change
  /// (an opening decrypts them in place); nothing otherwise.
  virtual std::optional<std::span<std::uint8_t>> in_memory() { return std::nullopt; }
};

/// A blob held in memory.
class MemoryBlob final : public RereadableSource {
 public:
  explicit MemoryBlob(std::span<std::uint8_t> blob) : m_blob(blob) {}
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  base::Result<void, std::string> rewind() override;
  std::uint64_t size_at_most() const override { return m_blob.size(); }
  std::optional<std::span<std::uint8_t>> in_memory() override { return m_blob; }

 private:
  std::span<std::uint8_t> m_blob;
  std::size_t m_read = 0;
};

/// Takes a blob piece by piece as it is decoded or received.
class BlobSink {
 public:
  virtual ~BlobSink() = default;
  /// Fails with the whole message text.
  virtual base::Result<void, std::string> write(base::ByteView bytes) = 0;
};

/// A blob kept in memory up to a limit, and what comes beyond it in an unnamed owner-only
/// temporary file (platform::SpoolFile): memory stays bounded whatever the blob's size. The part
/// in memory stays there, which spares the file system a copy of it on the way in and out.
/// Written to its end, then read as a RereadableSource.
class SpooledBlob final : public BlobSink, public RereadableSource {
 public:
  explicit SpooledBlob(std::size_t memory_limit = kOnePassContentBytes + kNonceBytes + kTagBytes)
      : m_limit(memory_limit) {}
  /// Fails with "cannot create a temporary file: " or "cannot write a temporary file: " + the
  /// system's description.
  base::Result<void, std::string> write(base::ByteView bytes) override;
  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  base::Result<void, std::string> rewind() override;
  std::uint64_t size_at_most() const override;
  std::optional<std::span<std::uint8_t>> in_memory() override;
  /// Whether the blob went to the temporary file.
  bool spooled() const { return m_spool.has_value(); }
  /// Whether a write of `bytes` more would stay in memory.
  bool stays_in_memory(std::size_t bytes) const { return !m_spool && bytes <= m_limit - m_used; }
  /// The part of the blob held in memory: all of it written so far, unless it was spooled.
  base::ByteView memory_part() {
    return m_memory ? base::ByteView(m_memory->bytes().data(), m_used) : base::ByteView();
  }
  /// Sends what comes from now on to the temporary file: for a blob known to be large before it
  /// arrives.
  base::Result<void, std::string> spool_now();
  /// The blob as written so far, from its start, to `out`; for a caller that must see it again.
  base::Result<void, std::string> replay(BlobSink& out);

 private:
  std::size_t m_limit;
  std::optional<platform::LargeBuffer> m_memory;  // reserved at the limit; pages come as used
  std::size_t m_used = 0;
  std::size_t m_read = 0;
  std::optional<platform::SpoolFile> m_spool;
};

/// The failure text of a TextDecoder, a BlobTextReader or an opening when the text is not
/// canonical; callers that must word such a fault read the text the plain way.
inline constexpr std::string_view kNotCanonical = "blob text is not canonical";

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

 private:
  base::Result<void, std::string> decode_front(std::size_t length, bool last);
  base::Result<void, std::string> decode(std::string_view piece, bool last);
  base::b64::Alphabet m_alphabet;
  Blanks m_blanks;
  BlobSink& m_out;
  std::string m_leading;
  std::string m_text;
  base::Bytes m_bytes;
  std::size_t m_offset = 0;  // characters decoded and handed on
  bool m_started = false;
  std::string m_fault;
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

/// Takes content piece by piece as an opening releases it.
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  /// Fails with the whole message text.
  virtual base::Result<void, std::string> write(base::ByteView content) = 0;
};

/// What the first pass over a large blob finds out: its nonce and tag, the length of its
/// ciphertext, and whether the tag verified.
struct FirstPassResult {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::array<std::uint8_t, kTagBytes> tag{};
  std::uint64_t ciphertext_bytes = 0;
  bool authentic = false;
};

/// Runs the first pass of an opening over a blob as it is written to `out`, so that a blob that
/// arrives once (from a pipe or a download) need not be read back for it. A blob that stays in
/// `out`'s memory is opened in one pass, which needs none: the check starts only once the blob
/// outgrows the memory, with what the memory holds.
class FirstPass final : public BlobSink {
 public:
  /// `key` must be kKeyBytes long.
  FirstPass(SpooledBlob& out, base::ByteView key);
  /// Writes to `out`, then takes the bytes into the tag check.
  base::Result<void, std::string> write(base::ByteView bytes) override;
  /// The outcome, once the whole blob was written; nothing when the blob stayed in memory, is
  /// too short to hold a tag or the check could not be set up (an opening then makes its own
  /// first pass if it needs one).
  std::optional<FirstPassResult> finish();

 private:
  void absorb(base::ByteView bytes);
  SpooledBlob& m_out;
  bool m_started = false;
  base::Secret32 m_key;
  FirstPassResult m_result;
  std::size_t m_nonce_bytes = 0;
  std::array<std::uint8_t, kTagBytes> m_held{};  // the last bytes so far: the tag at the end
  std::size_t m_held_bytes = 0;
  std::optional<platform::XChaChaTagCheck> m_check;
  bool m_broken = false;
};

/// Opens the blob that `blob` gives under `key` and writes the content to `out`, with `open`'s
/// checks and failure texts, and nothing written unless the tag verified. A blob of at most
/// `one_pass_limit` bytes of content (by blob.size_at_most()) is read whole and opened in memory
/// in one pass. A larger one is read twice: the first pass checks the tag alone, the second
/// decrypts and writes piece by piece, checking the tag again so that a blob that changed in
/// between still fails (after part of its content went out). Fails also with `blob`'s or
/// `out`'s text.
/// `first_pass`, when given, is FirstPass's outcome for this blob and replaces the first of
/// the two passes.
base::Result<void, std::string> open_blob(RereadableSource& blob, base::ByteView key,
                                          ContentSink& out,
                                          std::size_t one_pass_limit = kOnePassContentBytes,
                                          const FirstPassResult* first_pass = nullptr);

/// The JSON body of an upload: {"ciphertext":<standard base64 of blob>,"ttl_seconds":<ttl>}.
std::string upload_body(base::ByteView blob, std::uint64_t ttl_seconds);

/// The most content whose blob `download_blob` can fetch back from the server.
std::uint64_t max_upload_content();

/// Fails, naming both sizes, when the blob of `content_size` bytes of content could be stored
/// but never fetched back (`known` says whether the content's size is known exactly, or it is
/// only known to exceed `content_size`).
enum class SizeKnown { Exactly, AtLeast };
base::Result<void, std::string> check_uploadable(std::uint64_t content_size,
                                                 SizeKnown known = SizeKnown::Exactly);

/// Fails when `server_url` cannot take the store's path: it has a query or a fragment.
base::Result<void, std::string> check_server_url(std::string_view server_url);

/// What `seal_and_upload` gives: the server's identifier of the blob and the key that opens it.
struct Uploaded {
  std::string id;
  base::Secret32 key;
};

/// Seals what `source` gives and sends the upload body to the server as it seals, in memory
/// that does not grow with the content. `content_size` is what `source` holds: it sets the
/// announced length, and a source that gives more or less fails the upload. Before any
/// request: check_server_url, then check_uploadable. Then fails like `upload_blob`, with the
/// source's own text when it fails to give the content.
base::Result<Uploaded, std::string> seal_and_upload(
    platform::Http& http, std::string_view server_url, ContentSource& source,
    std::uint64_t content_size, std::uint64_t ttl_seconds, platform::RandomSource& random);

/// Sends a blob sealed before, as its base64url text (`text_size` bytes, as seal_to_text wrote
/// it), to the server in the upload body, read piece by piece: for content whose size was not
/// known before it was sealed. Checks check_server_url and that the text can be fetched back
/// before any request; then fails like `upload_blob`, or with the text source's own failure.
base::Result<std::string, std::string> upload_blob_text(platform::Http& http,
                                                        std::string_view server_url,
                                                        ContentSource& text,
                                                        std::uint64_t text_size,
                                                        std::uint64_t ttl_seconds);

/// Stores `blob` on the burn-after-read server at `server_url`; gives the server's identifier,
/// which must be 1 to 256 characters of A-Z a-z 0-9 - . _ ~ ("invalid server response: ..."
/// otherwise), since it becomes part of the printed retrieval URL.
base::Result<std::string, std::string> upload_blob(platform::Http& http,
                                                   std::string_view server_url, base::ByteView blob,
                                                   std::uint64_t ttl_seconds);

/// Fetches a blob from its retrieval URL; the server destroys it on that first retrieval.
base::Result<base::Bytes, std::string> download_blob(platform::Http& http, const std::string& url);
/// Like download_blob, with the blob written to `out` as the reply arrives. A reply of up to
/// kWholeReplyBytes is read whole and checked exactly as download_blob does. A larger one has
/// its `ciphertext` string decoded into the temporary file as it streams in, up to
/// kMaxDownloadBlobText characters; the member must start within the first kWholeReplyBytes,
/// and the rest of the reply is checked as JSON afterwards.
/// With `via`, the blob is written through it (a FirstPass over `out`, say).
base::Result<void, std::string> download_blob_to(platform::Http& http, const std::string& url,
                                                 SpooledBlob& out, BlobSink* via = nullptr);

/// The TTL given by the value of --ttl: a decimal unsigned 64-bit number (digits only, one
/// optional leading "+"); anything else stands for the default.
std::uint64_t parse_ttl(std::string_view text);

/// The URL that retrieves the blob stored as `id`: the server URL without its trailing "/" and
/// without any user name or password in it (they are for the upload, and the URL is handed on),
/// then "/store/v2/burn_secret/" and the identifier as the server gave it.
std::string retrieval_url(std::string_view server_url, std::string_view id);

}  // namespace seal
