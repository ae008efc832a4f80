#pragma once

// The receive loop: polls a room's topic through the node's relay interface until Ctrl+C, hands
// each envelope not seen before to a handler, says how the node is doing (poll errors, the end of
// a gap, a URL where nothing answers any more, envelopes that do not open) and lets catch_up mend
// from the node's archive what the polls missed. File transfer runs its own handler on it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "relay/catch_up.hpp"
#include "relay/loop_io.hpp"

namespace relay {

using base::Outcome;
using base::Secret32;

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
/// Refused connections for this long make a terminal hear where the URL may have gone.
inline constexpr std::uint64_t kRefusedNoteSeconds = 10;

/// Why a new envelope did not open, or nothing when it did. The loop reports the reason as
/// "decrypt error (skipping): " + reason, within its bounds.
using Unopened = std::optional<std::string>;
/// What a handler made of a new envelope: whether it opened and, when it did, whether what it
/// holds was kept. One that opened but could not be kept (a file whose write failed) is not
/// remembered, so that a later copy of it, from a poll or the archive, is handled again.
struct Handled {
  Handled(Unopened why = std::nullopt) : unopened(std::move(why)) {}  // NOLINT: a reason is one
  static Handled not_kept() {
    Handled h;
    h.kept = false;
    return h;
  }
  Unopened unopened;
  bool kept = true;
};
using EnvelopeHandler =
    std::function<base::Result<Handled, std::string>(base::ByteView, const Origin&)>;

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
/// node's archive" ("files" for receive-files) when N > 0, and on a terminal also with none
/// after a gap or for the history --since asked. A node that keeps no archive is said once (on a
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
