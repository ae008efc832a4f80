/*
 * Keeps a room's newest handled sending time and a bounded, oldest-first list of 16-byte keyed
 * envelope digests, and reads and writes them as line text. read takes a header, "mark N" lines
 * and "time hex" lines. add records an envelope and raises the mark, and text drops entries older
 * than kLastRunKeptSeconds and writes the rest. keep and drop_older_than change m_order and
 * m_digests together.
 */
#include "relay/last_run.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "platform/crypto.hpp"

namespace relay {

namespace {

constexpr std::string_view kHeader = "orvane-elite last run 1\n";
constexpr std::string_view kMark = "mark ";
constexpr std::size_t kDigestSize = 16;
constexpr std::string_view kDigestPurpose = "orvane-elite last run digests";

std::optional<std::uint64_t> number(std::string_view text) {
  // The 19-digit limit keeps the value inside 64 bits; an empty field, a sign or a space is
  // refused.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != text.npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

LastRun::LastRun(const base::Secret32& key) {
  // The digest key is an HMAC of a fixed purpose text under the room key, so these digests differ
  // from any HMAC made with the room key itself.
  base::Bytes32 derived = platform::hmac_sha256(key.span(), base::as_bytes(kDigestPurpose));
  m_key = base::Secret32(derived);
}

std::string LastRun::digest(base::ByteView envelope) const {
  const base::Bytes32 full = platform::hmac_sha256(m_key.span(), envelope);
  // Only the first 16 of the 32 HMAC bytes are kept, the size read demands of every entry.
  return std::string(reinterpret_cast<const char*>(full.data()), kDigestSize);
}

base::Outcome LastRun::read(std::string_view text) {
  if (!text.starts_with(kHeader)) {
    return base::unexpected(std::string("it does not begin with \"orvane-elite last run 1\""));
  }
  text.remove_prefix(kHeader.size());
  std::size_t line_number = 1;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    if (end == text.npos) {
      return base::unexpected("line " + std::to_string(line_number) + " has no line feed");
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto bad = [&] {
      return base::unexpected("line " + std::to_string(line_number) + " is not understood");
    };
    if (line.starts_with(kMark)) {
      const auto mark = number(line.substr(kMark.size()));
      if (!mark) {
        return bad();
      }
      // A later mark line replaces an earlier one.
      m_mark = *mark;
      continue;
    }
    const std::size_t blank = line.find(' ');
    if (blank == line.npos) {
      return bad();
    }
    const auto at = number(line.substr(0, blank));
    auto bytes = base::hex::decode(line.substr(blank + 1));
    if (!at || !bytes || bytes->size() != kDigestSize) {
      return bad();
    }
    // Entries go through keep, so a repeated digest is dropped and the count cap applies while
    // reading.
    keep(Entry{*at, std::string(reinterpret_cast<const char*>(bytes->data()), kDigestSize)});
  }
  m_changed = false;
  return {};
}

bool LastRun::handled(base::ByteView envelope) const {
  return m_digests.contains(digest(envelope));
}

void LastRun::add(base::ByteView envelope, std::uint64_t now, std::optional<std::uint64_t> sent) {
  keep(Entry{now, digest(envelope)});
  const std::uint64_t newest = sent.value_or(now);
  // The mark never goes back: an older sent time leaves it as it was.
  m_mark = std::max(m_mark.value_or(0), newest);
  m_changed = true;
}

void LastRun::keep(Entry entry) {
  // A digest already held keeps its first time and place.
  if (!m_digests.insert(entry.digest).second) {
    return;
  }
  m_order.push_back(std::move(entry));
  while (m_order.size() > kLastRunKeptEnvelopes) {
    m_digests.erase(m_order.front().digest);
    m_order.pop_front();
  }
}

void LastRun::drop_older_than(std::uint64_t limit) {
  // Kept in the order they were handled; a clock set back leaves a few out of order, which go
  // with the next pass.
  while (!m_order.empty() && m_order.front().at < limit) {
    m_digests.erase(m_order.front().digest);
    m_order.pop_front();
  }
}

std::string LastRun::text(std::uint64_t now) {
  // While now is not past kLastRunKeptSeconds, the limit is 0 and nothing is dropped. Each line
  // written is the handled time, a space and 32 hex digits.
  drop_older_than(now > kLastRunKeptSeconds ? now - kLastRunKeptSeconds : 0);
  std::string out(kHeader);
  if (m_mark) {
    out.append(kMark).append(std::to_string(*m_mark)).append("\n");
  }
  out.reserve(out.size() + m_order.size() * (21 + 2 * kDigestSize));
  for (const Entry& entry : m_order) {
    out.append(std::to_string(entry.at))
        .append(" ")
        .append(base::hex::encode(base::as_bytes(entry.digest)))
        .append("\n");
  }
  m_changed = false;
  return out;
}

}  // namespace relay
