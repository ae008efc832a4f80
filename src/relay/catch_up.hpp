#pragma once

// The node's archive as a receive run uses it: when to ask it and for which window (the history
// `--since` names, before the first poll; the gaps the polls leave; the reconciliation every
// half minute and after a burst), and the reading of a window page by page through
// archive_client, within the bounds a hostile archive cannot stretch. What becomes
// of each envelope is the run's to say.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "relay/loop_io.hpp"
#include "relay/since.hpp"

namespace relay {

class LastRun;

/// Archived envelopes one request for history handles at most, unless --max-history says
/// otherwise.
inline constexpr std::size_t kDefaultMaxHistory = 10000;
/// The largest --max-history: every envelope that opens stays in the run's seen set.
inline constexpr std::size_t kMaxMaxHistory = 100000;
/// Archived envelopes on the room's topic that do not open with the room key one request for
/// history goes through at most. Anyone can publish on the topic, so they do not count against
/// --max-history (a flood of them would push the room's messages out); this bound, with the
/// request's kHistorySeconds, keeps the work they cause in check.
inline constexpr std::size_t kMaxUnopenedPerRequest = 100000;
/// More envelopes that do not open than this in one request for history are said in one line.
inline constexpr std::size_t kUnopenedFlood = 100;
/// The node's archive is asked for what the polls missed at least this often.
inline constexpr std::uint64_t kReconcileSeconds = 30;
/// Seconds added before each window asked of the archive: the node's clock and ours differ, and
/// a message stamped just before the last request may have been archived after it. nwaku
/// archives a message stamped up to 20 s off its own clock, so a message can be stamped that far
/// behind the time it arrived: the margin is wider than that.
inline constexpr std::uint64_t kArchiveMargin = 30;
/// The longest one request for history goes on, in seconds, however the archive pages.
inline constexpr std::uint64_t kHistorySeconds = 60;
/// The first pause before an archive that answered it is busy (429, 5xx) is asked again; each
/// busy answer in a row doubles it, up to kArchiveBusyMost.
inline constexpr std::uint64_t kArchiveBusyFirst = 5;
inline constexpr std::uint64_t kArchiveBusyMost = 300;

/// What a receive run asks of the node's archive besides mending its gaps.
struct HistoryPlan {
  /// --since: the start, in seconds since 1970, of the history handled before the first poll.
  std::optional<std::uint64_t> since;
  /// Archived envelopes handled at most per request for history (--max-history).
  std::size_t max_history = kDefaultMaxHistory;
  /// What one envelope of the run carries, as the "recovered" line counts it: "message" or
  /// "file".
  std::string_view carries = "message";
  /// `--since last`: what earlier runs on this machine handled, which this run neither handles
  /// again nor forgets; none without it.
  LastRun* last = nullptr;
};

/// What became of an envelope handed to the run. Failed: it opened, but what it holds could not
/// be kept (a file's write failed); it is not remembered as seen. SeenUnopened: one that did not
/// open before, handed again.
enum class Fate { Seen, Opened, Unopened, Failed, SeenUnopened };
/// Hands an envelope to the run; fails when the run must end (its output failed).
using TakeEnvelope = std::function<base::Result<Fate, std::string>(base::ByteView, const Origin&)>;

/// The node's archive as one run uses it: whether the node keeps one, how far the run has
/// asked, and the requests for a window of it.
class Archive {
 public:
  enum class Kept { Unknown, Yes, No };
  enum class Asked { Done, NoArchive, Failed };

  /// Nothing is asked yet; the run's history starts at `io.now()` unless plan.since says
  /// otherwise.
  Archive(LoopIo& io, std::string_view relay_url, std::string_view topic, const HistoryPlan& plan,
          TakeEnvelope take);

  Kept kept() const { return m_kept; }

  /// With plan.since, hands over what the archive holds from then until now; else does nothing.
  base::Outcome read_since();

  /// Mends what the polls may have lost: after a gap in them (`gap`: the time of the last good
  /// poll before it) or a reply long enough to have overflowed the node's cache (`full`), asks
  /// for the window from the last request, or from the gap when that is earlier, less
  /// kArchiveMargin, until now. Gives none when there was neither.
  base::Result<std::optional<Asked>, std::string> mend(std::optional<std::uint64_t> gap, bool full);

  /// What the polls may have missed without a sign: asked once a burst that began after the last
  /// request is over (`busy` and no longer `bursting`), once the pause after a busy archive is
  /// over, and otherwise every kReconcileSeconds.
  /// That periodic window stops `cached_seconds` short of now, the span the node's cache still
  /// holds, unless the run was busy since the last request. A node known to keep no archive is
  /// not asked, nor is any once the run is stopping. Gives whether it asked.
  base::Result<bool, std::string> reconcile(bool busy, bool bursting, std::uint64_t cached_seconds);

  /// Hands over the new envelopes the archive holds between two times (seconds) and says what
  /// it recovered: when it recovered something or could not keep it, or on a terminal when the
  /// window is `news` (a gap the run saw, the history asked for), where nothing recovered is
  /// worth knowing too. Failed means no reply came, or the archive said it is busy (it is then
  /// not asked again before its pause is over); the window stays to be asked again.
  base::Result<Asked, std::string> ask(std::uint64_t from, std::uint64_t to, bool news = false);

 private:
  void no_archive(const std::string& answer);
  void busy(const std::string& answer);
  void refused(const std::string& answer);
  // Whether a busy archive's pause still lasts.
  // Where a window from `from` starts: kArchiveMargin earlier, except where a cut one goes on.
  std::uint64_t start_of(std::uint64_t from) const;
  bool resting() const { return m_retry_at != 0 && m_io.now() < m_retry_at; }

  LoopIo& m_io;
  std::string_view m_relay_url;
  std::string_view m_topic;
  const HistoryPlan& m_plan;
  TakeEnvelope m_take;
  Kept m_kept = Kept::Unknown;
  std::uint64_t m_covered;        // the end of the last window read
  std::uint64_t m_last_asked;     // when the archive was last asked
  std::uint64_t m_retry_at = 0;   // after a busy answer: when to ask again
  std::uint64_t m_busy_wait = 0;  // the pause after the next busy answer
  bool m_busy_said = false;       // the busy answers in a row are said once
  bool m_cut = false;             // the last request ended at --max-history, at m_covered
};

}  // namespace relay
