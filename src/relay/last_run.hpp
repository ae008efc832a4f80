#pragma once

// What this machine handled in a room's earlier runs, for `--since last`: the mark (the newest
// message a run handled, by the time it was sent) and keyed digests of the envelopes it printed
// or wrote, so that a later run starts where the last one left off and handles no envelope again,
// not even one that someone captured and publishes again. The command keeps it as text in a file
// of its own; this room only reads and writes that text.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace relay {

/// Digests older than this (seconds since they were handled) are let go.
inline constexpr std::uint64_t kLastRunKeptSeconds = 90 * 86400;
/// At most this many digests are kept; the oldest go first.
inline constexpr std::size_t kLastRunKeptEnvelopes = 200000;
/// A run that uses the mark starts this long before it: what the last run's polls missed just
/// before it stopped, which the archive had not yet given, lies there. The digests keep what
/// was handled then from being handled twice.
inline constexpr std::uint64_t kLastRunOverlap = 300;
/// Without a mark, a run with `--since last` catches up this far back.
inline constexpr std::uint64_t kFirstRunSeconds = 86400;

class LastRun {
 public:
  /// No mark and no digests. The digests are keyed by the room's traffic key, so that the kept
  /// text does not tell one who lacks the key which envelopes of the network this machine saw.
  explicit LastRun(const base::Secret32& key);

  /// Takes the state from its kept text. Fails with a description when the text is not one.
  base::Outcome read(std::string_view text);

  std::optional<std::uint64_t> mark() const { return m_mark; }
  /// Whether the envelope was handled in an earlier run, or in this one.
  bool handled(base::ByteView envelope) const;
  /// Remembers an envelope handled at `now`, sent at `sent` (the archive's time) or else now.
  void add(base::ByteView envelope, std::uint64_t now, std::optional<std::uint64_t> sent);
  /// Whether something was added since the text was last taken.
  bool changed() const { return m_changed; }
  /// The text to keep, without the digests handled more than kLastRunKeptSeconds before `now`.
  std::string text(std::uint64_t now);

 private:
  struct Entry {
    std::uint64_t at;    // when it was handled
    std::string digest;  // 16 bytes
  };

  std::string digest(base::ByteView envelope) const;
  void keep(Entry entry);
  void drop_older_than(std::uint64_t limit);

  base::Secret32 m_key;
  std::optional<std::uint64_t> m_mark;
  std::deque<Entry> m_order;  // oldest first
  std::unordered_set<std::string> m_digests;
  bool m_changed = false;
};

}  // namespace relay
