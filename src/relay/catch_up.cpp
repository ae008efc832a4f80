#include "relay/catch_up.hpp"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include "base/iso8601.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "platform/crypto.hpp"
#include "relay/archive_client.hpp"
#include "relay/envelope.hpp"
#include "relay/since.hpp"

namespace relay {

namespace {

// The archive's stamps are in nanoseconds.
constexpr std::uint64_t kNanos = 1000000000;

// An archive that is there but cannot answer now: nwaku's rate limit (429) and a store peer
// that did not answer it in time (500), or a proxy in front of the node (5xx).
bool is_busy(int status) {
  return status == 429 || (status >= 500 && status <= 599);
}

// What nwaku answers when it neither archives nor knows a store peer (412), and what a node
// without the store routes answers (404, 400): the only answers that mean it keeps no archive.
bool is_absent(int status) {
  return status == 412 || status == 404 || status == 400;
}

std::string count_of(std::size_t n, std::string_view one) {
  return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
}

}  // namespace

Archive::Archive(LoopIo& io, std::string_view relay_url, std::string_view topic,
                 const HistoryPlan& plan, TakeEnvelope take)
    : m_io(io),
      m_relay_url(relay_url),
      m_topic(topic),
      m_plan(plan),
      m_take(std::move(take)),
      m_covered(io.now()),
      m_last_asked(io.now()) {}

base::Outcome Archive::read_since() {
  if (m_plan.since) {
    const std::uint64_t now = m_io.now();
    m_covered = *m_plan.since;
    TRY(ask(*m_plan.since, now, true));
  }
  return {};
}

base::Result<std::optional<Archive::Asked>, std::string> Archive::mend(
    std::optional<std::uint64_t> gap, bool full) {
  if (!gap && !full) {
    return std::nullopt;
  }
  const std::uint64_t from = std::min(m_covered, gap.value_or(m_covered));
  if (resting()) {
    // Asked for with the rest once the busy archive's pause is over.
    m_covered = from;
    return Asked::Failed;
  }
  TRY_ASSIGN(const Asked asked, ask(start_of(from), m_io.now(), gap.has_value()));
  return asked;
}

base::Result<bool, std::string> Archive::reconcile(bool busy, bool bursting,
                                                   std::uint64_t cached_seconds) {
  if (m_kept == Kept::No || !m_io.running.load() || resting()) {
    return false;
  }
  const std::uint64_t now = m_io.now();
  const bool periodic = now >= m_last_asked + kReconcileSeconds;
  const bool rested = m_retry_at != 0;
  if (!(busy && !bursting) && !periodic && !rested) {
    return false;
  }
  const std::uint64_t lag = busy ? 0 : cached_seconds;
  const std::uint64_t from = m_covered;
  TRY(ask(start_of(from), std::max(from, now > lag ? now - lag : 0)));
  return true;
}

std::uint64_t Archive::start_of(std::uint64_t from) const {
  // A window cut by --max-history goes on from its last message's second exactly: the margin
  // would only bring back what was read already, and count it against the limit again.
  if (m_cut && from == m_covered) {
    return from;
  }
  return from > kArchiveMargin ? from - kArchiveMargin : 0;
}

base::Result<Archive::Asked, std::string> Archive::ask(std::uint64_t from, std::uint64_t to,
                                                       bool news) {
  m_last_asked = m_io.now();
  if (m_kept == Kept::No) {
    return Asked::NoArchive;
  }
  if (to < from) {
    to = from;
  }
  std::size_t handled = 0;         // archived elements looked at, but those that did not open
  std::size_t unopened = 0;        // on the room's topic, but not opening with the room key
  std::size_t fresh_unopened = 0;  // of those, the ones no earlier request gave
  std::size_t recovered = 0;
  std::size_t failed = 0;  // opened, but could not be kept (written)
  std::size_t foreign = 0;
  std::size_t future = 0;
  std::size_t odd = 0;           // stamped 0, below 0 or with no whole number
  std::size_t unread = 0;        // the room's messages on the last page beyond --max-history
  std::uint64_t last_sent = 0;   // the latest time of sending of those handed over
  bool cut = false;              // --max-history ended the request before the window's end
  bool page_had_cursor = false;  // and the page it ended on claimed another
  std::optional<std::string> cursor;
  // Digests of the cursors this request followed: an archive whose cursors go round in a cycle
  // of any length gives a page again. At most one per page, and each page but the last brings
  // a message, so --max-history and kMaxUnopenedPerRequest bound the set.
  std::unordered_set<std::size_t> followed;
  std::optional<std::string> stop;  // why the archive was not read to its end
  const std::uint64_t deadline = m_io.now() + kHistorySeconds;
  base::Outcome handled_ok;
  const auto take = [&](ArchivedMessage&& message) {
    if (!m_io.running.load()) {
      return false;
    }
    if (handled >= m_plan.max_history) {
      // Counted, so that the warning can say how many at least were left.
      unread += message.content_topic == m_topic ? 1 : 0;
      platform::wipe(message.payload);
      return true;
    }
    ++handled;
    if (message.content_topic != m_topic) {
      ++foreign;
      return true;
    }
    Origin origin{true, std::nullopt};
    odd += message.odd_stamp ? 1 : 0;
    if (message.timestamp_ns != 0) {
      const std::uint64_t sent = message.timestamp_ns / kNanos;
      // A time the node cannot have stamped yet is no time of sending: shown as received.
      if (sent > to + kArchiveMargin) {
        ++future;
      } else {
        origin.sent = sent;
      }
    }
    auto fate = m_take(message.payload, origin);
    platform::wipe(message.payload);
    if (!fate) {
      handled_ok = base::unexpected(std::move(fate.error()));
      return false;
    }
    if (*fate == Fate::Unopened || *fate == Fate::SeenUnopened) {
      // Anyone can publish on the topic: what does not open is no message of the room's, and
      // must not use up the room's --max-history, nor move where a cut window goes on.
      --handled;
      ++unopened;
      fresh_unopened += *fate == Fate::Unopened ? 1 : 0;
      return unopened < kMaxUnopenedPerRequest;
    }
    last_sent = std::max(last_sent, origin.sent.value_or(0));
    recovered += *fate == Fate::Opened ? 1 : 0;
    failed += *fate == Fate::Failed ? 1 : 0;
    return true;
  };
  std::size_t pages = 0;
  while (m_io.running.load()) {
    // The window ends with the last nanosecond of its last second: the node stamps
    // nanoseconds, the loop's clock counts whole seconds.
    auto page = fetch_history_page(m_io.http, m_relay_url, m_topic, from * kNanos,
                                   (to + 1) * kNanos - 1, cursor, take);
    TRY(handled_ok);
    if (!page) {
      if (!m_io.running.load()) {
        break;
      }
      const HistoryFailure& failure = page.error();
      if (failure.status == 0) {
        return Asked::Failed;
      }
      if (is_busy(failure.status)) {
        // Asked again later in the run, the polls going on meanwhile; the window stays open.
        busy(failure.message);
        return Asked::Failed;
      }
      if (m_kept == Kept::Yes) {
        // An archive that answered before: what it says now ends this request, said.
        stop = failure.unreadable ? failure.message : "it answered " + failure.message;
        break;
      }
      // The first answer of the run. A page too long to read came from a route that answers
      // like an archive; anything else is no archive of nwaku's kind.
      if (failure.too_long) {
        stop = failure.message;
        break;
      }
      if (!failure.unreadable && !is_absent(failure.status)) {
        refused(failure.message);
        return Asked::NoArchive;
      }
      no_archive(failure.message);
      return Asked::NoArchive;
    }
    m_kept = Kept::Yes;
    ++pages;
    if (unopened >= kMaxUnopenedPerRequest) {
      stop = "it gave " + std::to_string(unopened) +
             " envelopes that do not open with the room key, as many as one request goes through";
      break;
    }
    if (handled >= m_plan.max_history && (unread > 0 || page->cursor)) {
      cut = true;
      page_had_cursor = page->cursor.has_value();
      break;
    }
    if (!page->cursor) {
      break;
    }
    if (!followed.insert(std::hash<std::string>{}(*page->cursor)).second) {
      stop = "it gave the same page again";
      break;
    }
    if (page->messages == 0) {
      stop = "it gave an empty page that claims more";
      break;
    }
    if (m_io.now() >= deadline) {
      stop = "it was still paging after " + std::to_string(kHistorySeconds) + " s (" +
             std::to_string(pages) + " pages)";
      break;
    }
    cursor = std::move(page->cursor);
  }
  if (!m_io.running.load()) {
    return Asked::Done;
  }
  m_retry_at = 0;
  m_busy_wait = 0;
  m_busy_said = false;
  // What lies beyond the limit stays to be asked for: the next request starts where this one
  // stopped.
  m_cut = cut;
  m_covered = cut ? std::max(from, last_sent) : std::max(m_covered, to);
  if (foreign > 0) {
    m_io.err("warning: the node's archive gave " + count_of(foreign, "message") +
             " of another topic; skipped\n");
  }
  if (future > 0) {
    m_io.err("warning: the node's archive gave " + count_of(future, "message") +
             " stamped in the future; shown with the time they were received\n");
  }
  if (odd > 0 && m_io.err_is_terminal) {
    m_io.err("note: the node's archive gave " + count_of(odd, "message") +
             " stamped with no time of sending it could have (0, below 0 or not a whole number "
             "of nanoseconds); shown with the time they were received\n");
  }
  if (fresh_unopened > kUnopenedFlood) {
    // One by one they are said only up to a number a minute: the flood is said whole, once.
    m_io.err("warning: the node's archive gave " + count_of(fresh_unopened, "envelope") +
             " that do not open with the room key; skipped\n");
  }
  if (stop) {
    m_io.err("warning: the node's archive was not read to its end: " + *stop + "\n");
  }
  // The half-minute's look that found nothing is no news, and every receiver on a terminal
  // would say so twice a minute.
  if (cut) {
    // Only the last page's rest is known; a cursor says there may be more beyond it. Some of
    // them may have come by the polls already.
    const std::string left = unread == 0       ? "more may follow"
                             : page_had_cursor ? std::to_string(unread) + " or more not read yet"
                                               : std::to_string(unread) + " not read yet";
    m_io.err("warning: stopped after " + count_of(m_plan.max_history, "archived message") +
             " (--max-history); " + left + ", asked for again in " +
             std::to_string(kReconcileSeconds) + " s\n");
  }
  if (recovered > 0 || failed > 0 || (news && m_io.err_is_terminal)) {
    const std::uint64_t end = cut ? std::max(from, last_sent) : to;
    // Those that could not be written were said one by one; they are asked for again.
    const std::string unwritten =
        failed == 0 ? "" : "; " + std::to_string(failed) + " more could not be written";
    // Times of day alone read as today's: a window that reaches another day carries dates.
    const std::uint64_t today = m_io.now() / 86400;
    const bool dated = from / 86400 != today || end / 86400 != today;
    const auto when = [dated](std::uint64_t t) {
      return dated ? utc_date(t) + " " + utc_time_of_day(t) : utc_time_of_day(t);
    };
    m_io.err("recovered " + count_of(recovered, m_plan.carries) + " sent between " + when(from) +
             " and " + when(end) + " from the node's archive" + unwritten + "\n");
  }
  return Asked::Done;
}

void Archive::busy(const std::string& answer) {
  m_busy_wait = m_busy_wait == 0 ? kArchiveBusyFirst : std::min(m_busy_wait * 2, kArchiveBusyMost);
  m_retry_at = m_io.now() + m_busy_wait;
  if (!m_busy_said && (m_io.err_is_terminal || m_plan.since)) {
    m_busy_said = true;
    m_io.err("note: the node's archive at " +
             base::without_user_info(base::without_trailing_slashes(m_relay_url)) +
             " is busy (it answered " + answer + "); it is asked again later in the run\n");
  }
}

void Archive::refused(const std::string& answer) {
  m_kept = Kept::No;
  if (m_io.err_is_terminal || m_plan.since) {
    m_io.err("note: the node at " +
             base::without_user_info(base::without_trailing_slashes(m_relay_url)) +
             " refused the archive request (it answered " + answer +
             "); it is not asked again in this run\n");
  }
}

void Archive::no_archive(const std::string& answer) {
  m_kept = Kept::No;
  if (m_io.err_is_terminal || m_plan.since) {
    m_io.err("note: the node at " +
             base::without_user_info(base::without_trailing_slashes(m_relay_url)) +
             " keeps no message archive (it answered " + answer +
             "); start nwaku with --store=true\n");
  }
}

}  // namespace relay
