#include "cli/progress.hpp"

#include <algorithm>

#include "cli/args.hpp"
#include "platform/terminal.hpp"

namespace cli {
namespace {

// Content over this size shows how far sealing or opening has come, on a terminal.
constexpr std::uint64_t kProgressFrom = std::uint64_t{64} << 20;

}  // namespace

void Progress::begin(std::uint64_t total) {
  m_total = total;
  m_on = !m_quiet && total > kProgressFrom && platform::is_terminal(platform::StdStream::Err);
  advance(0);  // shown from the start, whatever size the first piece read has
}

void Progress::advance(std::size_t n) {
  if (!m_on) {
    return;
  }
  m_done += n;
  const std::uint64_t percent = std::min<std::uint64_t>(100, m_done * 100 / m_total);
  if (percent == m_shown) {
    return;
  }
  m_shown = percent;
  m_line =
      m_verb + ": " + std::to_string(percent) + "% of " + std::to_string(m_total >> 20) + " MiB";
  print_err("\r" + m_line);
}

void Progress::clear() {
  if (m_on && !m_line.empty()) {
    std::string out(1, '\r');
    out.append(m_line.size(), ' ').push_back('\r');
    print_err(out);
    m_line.clear();
  }
}

}  // namespace cli
