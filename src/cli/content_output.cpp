/*
 * Sends opened content to standard output. Pipes and files get it untouched. A terminal gets it
 * through the visible-text conversion, with a trailing, unfinished UTF-8 character held back until
 * the next write or finish. The held bytes and each converted text are wiped once they have been
 * printed.
 */
#include "cli/content_output.hpp"

#include <cstdint>
#include <span>

#include "base/terminal_text.hpp"
#include "platform/crypto.hpp"

namespace cli {
namespace {

// Bytes at the end of `text` that begin a UTF-8 character without finishing it.
std::size_t incomplete_tail(std::string_view text) {
  // Looks back at most three bytes, stepping over continuation bytes (0x80 to 0xbf). For a tail E2
  // 82, the step at k=2 finds the lead E2, which wants 3 bytes, more than 2, so 2 bytes are held
  // back.
  for (std::size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    const auto b = static_cast<std::uint8_t>(text[text.size() - k]);
    if (b < 0x80) {
      return 0;
    }
    if (b >= 0xc0) {
      const std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
      return length > k ? k : 0;
    }
  }
  return 0;
}

}  // namespace

ContentOutput::~ContentOutput() {
  platform::wipe(std::span<char>(m_held));
}

base::Result<void, std::string> ContentOutput::write(base::ByteView content) {
  if (!m_terminal) {
    return print_out(base::as_text(content));
  }
  m_held.append(base::as_text(content));
  const std::size_t cut = m_held.size() - incomplete_tail(m_held);
  auto printed = show(std::string_view(m_held).substr(0, cut));
  platform::wipe(std::span<char>(m_held.data(), cut));
  m_held.erase(0, cut);
  return printed;
}

Outcome ContentOutput::finish() {
  auto printed = show(m_held);
  platform::wipe(std::span<char>(m_held));
  m_held.clear();
  return printed;
}

Outcome ContentOutput::show(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  std::string shown = base::terminal::visible(text, base::terminal::TextShape::Message);
  auto printed = print_out(shown);
  platform::wipe(std::span<char>(shown));
  return printed;
}

}  // namespace cli
