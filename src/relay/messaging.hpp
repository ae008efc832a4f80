#pragma once

// Room traffic through a Waku node: the client of the node's REST relay interface (over an
// injected Http), the encrypted message envelope, the room key taken from a room file's text, and
// the receive loop over an injected LoopIo. File transfer (file_transfer.hpp) reuses all of it;
// the command handlers pick the real world and pass it in.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "relay/history.hpp"

namespace relay {

using base::Outcome;
using base::Secret32;

// ---- Relay REST client ------------------------------------------------------------------

/// "/orvane/1/" + topic_hex + "/proto"; the argument is not checked.
std::string content_topic(std::string_view topic_hex);

/// `text` percent-encoded as one path segment: every byte but A-Z, a-z, 0-9, "-", ".", "_" and
/// "~" becomes "%" and two uppercase hex digits.
std::string encode_path_segment(std::string_view text);

/// Publishes one payload on `topic`. Fails with "Waku relay POST failed: " when no reply
/// arrives, or "Waku relay returned " + status + ": " + body for a status outside 2xx.
base::Result<void, std::string> waku_send(platform::Http& http, std::string_view relay_url,
                                          std::string_view topic, base::ByteView payload);

/// Asks the node to relay `topic`. Fails with "Waku relay subscription POST failed: " or
/// "Waku relay subscription returned " + status + ": " + body.
base::Result<void, std::string> waku_subscribe(platform::Http& http, std::string_view relay_url,
                                               std::string_view topic);

/// A poll that failed: the message, and the status the node answered with (0 when no reply came
/// or a 2xx reply could not be read).
struct PollFailure {
  std::string message;
  int status = 0;
};

/// The body of the node's 2xx reply to a poll of `topic`. Fails as waku_receive does before it
/// reads the body, with the node's status kept beside the message.
base::Result<std::string, PollFailure> waku_poll(platform::Http& http, std::string_view relay_url,
                                                 std::string_view topic);

/// The payloads the node holds for `topic`, in the order of its reply. Fails with
/// "Waku relay GET failed: ", "Waku relay returned " + status + ": " + body, or the failure of
/// parse_waku_messages.
base::Result<std::vector<base::Bytes>, std::string> waku_receive(platform::Http& http,
                                                                 std::string_view relay_url,
                                                                 std::string_view topic);

/// The payloads of a poll reply: a JSON array whose elements carry standard base64 in `payload`
/// (or `Payload` when `payload` is absent); other elements are skipped. A reply of `null`, which
/// some nodes send when they hold nothing, is an empty list. Anything else fails with
/// "failed to parse Waku response: " + the reader's description.
base::Result<std::vector<base::Bytes>, std::string> parse_waku_messages(std::string_view body);

/// The same, handing each payload to `take` as it is read instead of collecting them: a reply of
/// millions of tiny elements costs its text and one element at a time. The whole reply is
/// checked first, so that on a failure nothing has been handed over. `take` answers false to
/// stop the reading there.
base::Result<void, std::string> read_waku_messages(std::string_view body,
                                                   const std::function<bool(base::Bytes&&)>& take);

// ---- Room messages ----------------------------------------------------------------------

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
/// nonce || ciphertext || tag of an empty plaintext.
inline constexpr std::size_t kMinEnvelopeSize = kNonceSize + kTagSize;

/// The room key of a room file: a JSON object with a string `k_room_b64` (base64url, 32 bytes),
/// else a package, else an invite (both fully validated). Fails with "invalid JSON: ",
/// "invalid k_room_b64: ", "k_room must be 32 bytes, got N" or, when neither import succeeds,
/// "could not extract k_room from file (not a valid package, invite, or materialized state)".
base::Result<Secret32, std::string> extract_k_room(std::string_view text);

/// The room secret `message_encryption_seed`: the key of messages and files.
Secret32 derive_message_key(const base::Bytes32& k_room);
/// Lowercase hex of the room's `topic_msg`.
std::string derive_topic_msg_hex(const base::Bytes32& k_room);

/// nonce || AES-256-GCM(plaintext) || tag with a fresh nonce from `random`. Fails with
/// "AES-256-GCM encryption failed: " + the cipher's description.
base::Result<base::Bytes, std::string> encrypt(std::span<const std::uint8_t, 32> key,
                                               base::ByteView plaintext,
                                               platform::RandomSource& random);

/// The plaintext of an envelope. Fails with "envelope too short: expected at least 28 bytes,
/// got N" or "AES-256-GCM decryption failed: wrong key or tampered envelope".
base::Result<base::Bytes, std::string> decrypt(std::span<const std::uint8_t, 32> key,
                                               base::ByteView envelope);

/// "HH:MM:SS UTC" of a time in seconds since 1970.
std::string utc_time_of_day(std::uint64_t unix_seconds);

/// "[HH:MM:SS UTC] " + the text and a line feed, or "<binary: N bytes>" in place of a
/// plaintext that is not UTF-8.
std::string message_line(std::uint64_t unix_seconds, base::ByteView plaintext);

/// The line of a message from the node's archive, sent at `sent` (seconds since 1970): as
/// message_line with the sending time when that was on the UTC day of `now`, else with the date
/// before it: "[2026-12-13 17:02:11 UTC] " + the text.
std::string archived_message_line(std::uint64_t sent, std::uint64_t now, base::ByteView plaintext);

/// The envelopes one receive run has handled. It keeps a 32-byte HMAC-SHA-256 of each envelope
/// under a key drawn for the run, not the envelope: a long run stays small, and nobody who
/// publishes to the node can aim envelopes at one spot of the table. Two envelopes are taken for
/// the same only if their digests are equal, which for different envelopes no one can bring
/// about.
class SeenSet {
 public:
  using Digest = base::Bytes32;
  /// The digest key is drawn from `random`.
  explicit SeenSet(platform::RandomSource& random);
  /// Adds the envelope; false when it was there already.
  bool insert(base::ByteView envelope) { return insert(digest(envelope)); }
  /// The digest under this set's key, for insert and contains and for a RecentDigests beside it.
  Digest digest(base::ByteView envelope) const;
  /// Adds a digest; false when it was there already.
  bool insert(const Digest& digest);
  bool contains(const Digest& digest) const;
  std::size_t size() const { return m_size; }
  /// Heap bytes held for the entries.
  std::size_t memory_bytes() const { return m_slots.capacity() * sizeof(Digest); }

 private:
  void grow();

  Secret32 m_key;
  std::vector<Digest> m_slots;  // open addressing, linear probing; all zeros marks a free slot
  std::size_t m_size = 0;
  bool m_has_zero = false;  // the all-zero digest, which cannot sit in a slot
};

/// The last `capacity` digests added, the oldest forgotten first: the memory of envelopes that did
/// not open, which anyone who can publish to the node can make without end.
class RecentDigests {
 public:
  explicit RecentDigests(std::size_t capacity);
  /// Adds a digest, forgetting the oldest one when full; false when it was there already.
  bool insert(const SeenSet::Digest& digest);
  bool contains(const SeenSet::Digest& digest) const;
  std::size_t size() const { return m_members.size(); }

 private:
  struct Hash {
    std::size_t operator()(const SeenSet::Digest& digest) const;
  };
  std::size_t m_capacity;
  std::vector<SeenSet::Digest> m_order;  // a ring once full: m_next is the oldest
  std::size_t m_next = 0;
  std::unordered_set<SeenSet::Digest, Hash> m_members;
};

/// Digests of envelopes that did not open kept by a receive run.
inline constexpr std::size_t kUnopenedKept = 65536;
/// "decrypt error (skipping): " lines written in a minute; the rest are counted in one line at
/// the end of that minute.
inline constexpr std::size_t kDecryptLinesPerMinute = 100;
/// The pause between two polls.
inline constexpr std::chrono::milliseconds kPollInterval{2000};
/// A reply this long is polled after at once: half of the 50 messages an nwaku node keeps by
/// default between two polls.
inline constexpr std::size_t kBusyReply = 25;
/// Polls made at once in a row before the loop pauses again whatever the replies.
inline constexpr int kMaxPollsAtOnce = 10;
/// The pause while messages keep coming after a long reply: a quarter of the interval, so that
/// a stream that would bring kBusyReply in an interval brings a quarter of that per poll.
inline constexpr std::chrono::milliseconds kBusyPause = kPollInterval / 4;
/// A reply this long may mean the node's cache overflowed since the poll before.
inline constexpr std::size_t kFullReply = 50;
/// The node's archive is asked for what the polls missed at least this often.
inline constexpr std::uint64_t kReconcileSeconds = 30;
/// Seconds added before each window asked of the archive: the node's clock and ours differ, and
/// a message stamped just before the last request may have been archived after it.
inline constexpr std::uint64_t kArchiveMargin = 10;
/// The longest one request for history goes on, in seconds, however the archive pages.
inline constexpr std::uint64_t kHistorySeconds = 60;
/// How long an archive that answers 429 or 500 is asked again before it counts as absent.
inline constexpr std::chrono::seconds kArchiveRetryFor{30};
/// Refused connections for this long make a terminal hear where the URL may have gone.
inline constexpr std::uint64_t kRefusedNoteSeconds = 10;

/// What a receive run asks of the node's archive besides mending its gaps.
struct HistoryPlan {
  /// --since: the start, in seconds since 1970, of the history handled before the first poll.
  std::optional<std::uint64_t> since;
  /// Archived envelopes handled at most per request for history (--max-history).
  std::size_t max_history = kDefaultMaxHistory;
};

/// The outside world of a receive loop; the commands pass the process's own.
struct LoopIo {
  platform::Http& http;
  platform::RandomSource& random;  // keys the seen set
  const std::atomic<bool>& running;
  std::function<void(std::chrono::milliseconds)> pause;  // between polls
  std::function<std::uint64_t()> now;                    // seconds since 1970
  std::function<Outcome(std::string_view)> out;          // standard output
  std::function<void(std::string_view)> err;             // standard error
  /// Standard error is a person's terminal: a poll error like the one before is not said again,
  /// and the first good poll after errors says so, with the span that may be missing.
  bool err_is_terminal;
};

/// What a handler made of a new envelope: nothing when it opened, else why not. The loop
/// reports the reason as "decrypt error (skipping): " + reason, within its bounds.
using Unopened = std::optional<std::string>;
/// Where an envelope came from: a poll, or the node's archive, which says when it was sent
/// (seconds since 1970; none when the archive gave no time).
struct Origin {
  bool archived = false;
  std::optional<std::uint64_t> sent;
};
using EnvelopeHandler =
    std::function<base::Result<Unopened, std::string>(base::ByteView, const Origin&)>;

/// Polls `topic` until `io.running` is false, handing each envelope not handled before to
/// `handle` (while the flag stays set). It pauses kPollInterval between polls, except while a
/// burst lasts: after a reply of kBusyReply new envelopes that open or more it polls again at
/// once (at most kMaxPollsAtOnce times in a row), and then after kBusyPause as long as each reply
/// brings at least a quarter of kBusyReply (the same rate). A failed poll is reported as
/// "poll error: "; a poll answered 404 or 400 means the node does not know the subscription (it
/// restarted) or the route, so the loop subscribes again, and ends with "relay subscription
/// failed: " when a 400 is answered to that too: the relay URL is not a relay interface.
///
/// The node's archive: with `plan.since` the loop first hands over what the archive holds since
/// then. While it runs it asks the archive for the window since its last request after a gap
/// (failed polls, a lost subscription), after a burst, after a reply of kFullReply or more, and
/// otherwise every kReconcileSeconds, and says "recovered N messages sent between ... from the
/// node's archive" (on a pipe only when N > 0). A node that keeps no archive is said once (on a
/// terminal, or with --since) and not asked again; the loop then warns of a full reply and, on a
/// terminal, of the span a gap may have lost, as it always did.
///
/// Envelopes that opened are remembered for the run; those that did not, the last
/// kUnopenedKept of them, with at most kDecryptLinesPerMinute reports a minute. A request that
/// fails once the flag is cleared (`io.http` may end it then) is not reported. Ends early also
/// when `handle` fails.
Outcome poll_until_stopped(LoopIo& io, std::string_view relay_url, std::string_view topic,
                           const EnvelopeHandler& handle, const HistoryPlan& plan = {});

/// The loop of `receive`: prints each new message line, reports each envelope that does not
/// decrypt as "decrypt error (skipping): ". Fails only when standard output does, or as
/// poll_until_stopped.
Outcome receive_messages(LoopIo& io, std::string_view relay_url, std::string_view topic,
                         const Secret32& key, const HistoryPlan& plan = {});

}  // namespace relay
