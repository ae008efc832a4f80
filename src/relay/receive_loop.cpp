#include "relay/receive_loop.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "platform/crypto.hpp"
#include "relay/envelope.hpp"
#include "relay/last_run.hpp"
#include "relay/node_client.hpp"
#include "relay/seen.hpp"

namespace relay {

namespace {

// What the loop says about the node's health. On a pipe every failed poll keeps its lines; on a
// terminal a poll error that the poll before also gave is not said again. The first good poll
// after errors ends a gap, whose start the loop mends from the archive or, without one, says may
// be missing (a restarted node has lost its cache, an unreachable one may have overflowed it).
class HealthReport {
 public:
  explicit HealthReport(LoopIo& io) : m_io(io), m_last_good(io.now()) {}

  void failed(const std::string& line) {
    m_failing = true;
    const bool said_before =
        std::find(m_previous.begin(), m_previous.end(), line) != m_previous.end();
    if (!m_io.err_is_terminal || !said_before) {
      m_io.err(line);
    }
    m_current.push_back(line);
  }

  // A poll is over; `good` when the node answered it with a readable reply. Gives the time of
  // the last good poll when this one ends a run of failures.
  std::optional<std::uint64_t> poll_done(bool good) {
    std::optional<std::uint64_t> gap;
    const std::uint64_t now = m_io.now();
    if (good) {
      if (m_failing) {
        gap = m_last_good;
      }
      m_failing = false;
      m_last_good = now;
    }
    m_previous.swap(m_current);
    m_current.clear();
    return gap;
  }

  // The gap from `since` ended and nothing can mend it.
  void may_be_missing(std::uint64_t since) {
    if (m_io.err_is_terminal) {
      m_io.err("relay reachable again; messages sent between " + utc_time_of_day(since) + " and " +
               utc_time_of_day(m_io.now()) + " may be missing\n");
    }
  }

 private:
  LoopIo& m_io;
  std::uint64_t m_last_good;
  bool m_failing = false;
  std::vector<std::string> m_previous;  // the error lines of the poll before
  std::vector<std::string> m_current;
};

// Beyond the lines a minute shows, a catch-up says its envelopes that did not open in one line.
static_assert(kUnopenedFlood == kDecryptLinesPerMinute);

// The reports of envelopes that do not open, which anyone who can publish to the node can send
// without end: at most kDecryptLinesPerMinute lines a minute, and at the end of a minute that
// had more, one line that counts them.
class DecryptReports {
 public:
  explicit DecryptReports(LoopIo& io) : m_io(io) {}

  void report(const std::string& why) {
    roll();
    if (!m_open) {
      m_open = true;
      m_start = m_io.now();
    }
    if (m_shown < kDecryptLinesPerMinute) {
      ++m_shown;
      m_io.err("decrypt error (skipping): " + why + "\n");
    } else {
      ++m_hidden;
    }
  }

  // Ends the minute when it is over.
  void roll() {
    if (m_open && m_io.now() >= m_start + 60) {
      finish();
    }
  }

  void finish() {
    if (m_hidden > 0) {
      m_io.err("decrypt error (skipping): " + std::to_string(m_hidden) +
               " more in the last minute not shown\n");
    }
    m_open = false;
    m_shown = 0;
    m_hidden = 0;
  }

 private:
  LoopIo& m_io;
  bool m_open = false;
  std::uint64_t m_start = 0;
  std::size_t m_shown = 0;
  std::size_t m_hidden = 0;
};

// The envelopes of one run, from polls and from the archive alike: one seen set, so that an
// envelope that both give is handled once.
class Envelopes {
 public:
  Envelopes(LoopIo& io, const EnvelopeHandler& handle, LastRun* last)
      : m_io(io),
        m_handle(handle),
        m_last(last),
        m_opened(io.random),
        m_unopened(kUnopenedKept),
        m_reports(io) {}

  base::Result<Fate, std::string> take(base::ByteView envelope, const Origin& origin) {
    const SeenSet::Digest digest = m_opened.digest(envelope);
    if (m_opened.contains(digest)) {
      return Fate::Seen;
    }
    if (m_unopened.contains(digest)) {
      return Fate::SeenUnopened;
    }
    // Handled by an earlier run on this machine: the archive's overlap, or a captured envelope
    // published again, which would print with the replayer's time.
    if (m_last != nullptr && m_last->handled(envelope)) {
      m_opened.insert(digest);
      return Fate::Seen;
    }
    TRY_ASSIGN(Handled fate, m_handle(envelope, origin));
    if (!fate.unopened) {
      if (!fate.kept) {
        return Fate::Failed;
      }
      m_opened.insert(digest);
      if (m_last != nullptr) {
        m_last->add(envelope, m_io.now(), origin.sent);
      }
      return Fate::Opened;
    }
    m_unopened.insert(digest);
    m_reports.report(*fate.unopened);
    return Fate::Unopened;
  }

  DecryptReports& reports() { return m_reports; }

 private:
  LoopIo& m_io;
  const EnvelopeHandler& m_handle;
  LastRun* m_last;
  SeenSet m_opened;
  RecentDigests m_unopened;
  DecryptReports m_reports;
};

// A node's answer to a route or method it does not know.
constexpr int kBadRequest = 400;
// A node's answer for a topic it does not know (it restarted and lost the subscription) and,
// while it initialises, for every relay request.
constexpr int kNotFound = 404;

bool is_refused(std::string_view failure) {
  // The HTTP client's words for a port where nothing listens.
  return failure.find("Couldn't connect to server") != std::string_view::npos;
}

// One note, on a terminal, when nothing has listened at the relay URL for a while: the local
// test net ends after its lifetime and its URLs change when it is started again.
class RefusedNote {
 public:
  explicit RefusedNote(LoopIo& io) : m_io(io) {}

  void failed(std::string_view failure, std::string_view relay_url) {
    if (!is_refused(failure)) {
      m_refusing = false;
      return;
    }
    const std::uint64_t now = m_io.now();
    if (!m_refusing) {
      m_refusing = true;
      m_since = now;
    }
    if (!m_said && m_io.err_is_terminal && now - m_since >= kRefusedNoteSeconds) {
      m_said = true;
      m_io.err("note: nothing has answered at " +
               base::without_user_info(base::without_trailing_slashes(relay_url)) + " for " +
               std::to_string(now - m_since) +
               " s; a local test net ends after its lifetime (--max-lifetime) and must be "
               "started again, and its URLs change unless it is given --base-port\n");
    }
  }

  void answered() { m_refusing = false; }

 private:
  LoopIo& m_io;
  bool m_refusing = false;
  std::uint64_t m_since = 0;  // the first refusal of the current run of them
  bool m_said = false;
};

}  // namespace

Outcome poll_until_stopped(LoopIo& io, std::string_view relay_url, std::string_view topic,
                           const EnvelopeHandler& handle, const HistoryPlan& plan) {
  Envelopes envelopes(io, handle, plan.last);
  HealthReport health(io);
  RefusedNote refused(io);
  Archive archive(io, relay_url, topic, plan,
                  [&envelopes](base::ByteView envelope, const Origin& origin) {
                    return envelopes.take(envelope, origin);
                  });
  TRY(archive.read_since());
  int at_once = 0;
  bool burst = false;
  bool busy_since_asked = false;
  bool restarted = false;  // in the gap going on
  while (io.running.load()) {
    auto body = waku_poll(io.http, relay_url, topic);
    if (!body) {
      // A request cut short by Ctrl+C is the end of the run, not a fault of the node's.
      if (!io.running.load()) {
        break;
      }
      health.failed("poll error: " + body.error().message + "\n");
      refused.failed(body.error().message, relay_url);
      const int status = body.error().status;
      // A node that lost the subscription was restarted: it relayed nothing while it was down,
      // so its own archive cannot hold all of the gap.
      restarted = restarted || status == kNotFound;
      if (status == kNotFound || status == kBadRequest) {
        if (auto again = subscribe_with_status(io.http, relay_url, topic); !again) {
          if (!io.running.load()) {
            break;
          }
          // Refused with 400 twice, poll and subscription alike: no relay interface answers at
          // this URL (a wrong path in it, most often), and polling on would only repeat that.
          if (status == kBadRequest && again.error().status == kBadRequest) {
            return base::unexpected("relay subscription failed: " + again.error().message);
          }
          health.failed("poll error: " + again.error().message + "\n");
        }
      }
      health.poll_done(false);
      envelopes.reports().roll();
      at_once = 0;
      burst = false;
      io.pause(kPollInterval);
      continue;
    }
    refused.answered();
    std::size_t fresh = 0;
    std::size_t opened = 0;
    Outcome handled;
    auto read = read_waku_messages(*body, [&](base::Bytes&& envelope) {
      // Ctrl+C is honoured between envelopes, however many one reply holds: the rest of the
      // reply is not even read. So is a failed handler, which ends the loop.
      if (!io.running.load()) {
        return false;
      }
      auto fate = envelopes.take(envelope, Origin{});
      if (!fate) {
        handled = base::unexpected(std::move(fate.error()));
        return false;
      }
      fresh += *fate != Fate::Seen && *fate != Fate::SeenUnopened ? 1 : 0;
      opened += *fate == Fate::Opened ? 1 : 0;
      return true;
    });
    TRY(handled);
    if (!read) {
      health.failed("poll error: " + read.error() + "\n");
    }
    const std::optional<std::uint64_t> gap = health.poll_done(read.has_value());
    envelopes.reports().roll();
    // Whatever the node's cache lost is in its archive, when it keeps one: after a gap or a
    // reply that may have overflowed the cache the window since the last request is read at
    // once.
    const bool full = fresh >= kFullReply;
    TRY_ASSIGN(const std::optional<Archive::Asked> asked, archive.mend(gap, full));
    if (asked) {
      if (*asked == Archive::Asked::NoArchive) {
        if (full) {
          io.err("warning: " + std::to_string(fresh) +
                 " messages in one poll; the node keeps a limited number between polls (nwaku: "
                 "50, --rest-relay-cache-capacity), so earlier ones may be lost\n");
        }
        if (gap) {
          health.may_be_missing(*gap);
        }
      } else if (gap && restarted) {
        // Unless it asks a store peer that stayed up, which the loop cannot tell.
        health.may_be_missing(*gap);
      }
      restarted = restarted && !gap;
      busy_since_asked = false;
    }
    // A long reply means the node is filling up, and a burst can overflow it within one
    // interval: the next poll comes at once, then polls come at a quarter of the interval for as
    // long as the burst goes on at that rate, so that what follows is not pushed out of the
    // node's cache while the loop sleeps. Envelopes that do not open make no burst: anyone can
    // send those.
    const bool after_at_once = at_once > 0;
    if (read && opened >= kBusyReply && at_once < kMaxPollsAtOnce) {
      ++at_once;
      burst = true;
      busy_since_asked = true;
      continue;
    }
    at_once = 0;
    burst = read && burst && (after_at_once || opened * 4 >= kBusyReply) && opened < kBusyReply;
    // Once a burst has passed, and otherwise every kReconcileSeconds, the archive is asked for
    // what the polls may have missed without a sign, short of the last two polls, whose
    // messages the cache still holds.
    constexpr std::uint64_t kCachedSeconds = 2 * kPollInterval.count() / 1000;
    TRY_ASSIGN(const bool reconciled, archive.reconcile(busy_since_asked, burst, kCachedSeconds));
    busy_since_asked = busy_since_asked && !reconciled;
    io.pause(burst ? kBusyPause : kPollInterval);
  }
  envelopes.reports().finish();
  return {};
}

Outcome receive_messages(LoopIo& io, std::string_view relay_url, std::string_view topic,
                         const Secret32& key, const HistoryPlan& plan) {
  return poll_until_stopped(
      io, relay_url, topic,
      [&](base::ByteView envelope, const Origin& origin) -> base::Result<Handled, std::string> {
        auto plaintext = decrypt(key.span(), envelope);
        if (!plaintext) {
          return Handled(std::move(plaintext.error()));
        }
        const std::uint64_t now = io.now();
        std::string line = origin.sent ? archived_message_line(*origin.sent, now, *plaintext)
                                       : message_line(now, *plaintext);
        platform::wipe(*plaintext);
        Outcome printed = io.out(line);
        platform::wipe(std::span<char>(line));
        TRY(printed);
        return Handled();
      },
      plan);
}

}  // namespace relay
