#pragma once

#include <string>
#include <string_view>

#include "cli/args.hpp"
#include "seal/sources.hpp"

namespace cli {

/// Opened content on its way to standard output. A terminal gets it in the program's notation
/// for outside text, with a character that a piece cuts in two held back for the next piece so
/// that it is not shown as two ill-formed halves; pipes and files get the bytes as they are.
class ContentOutput final : public seal::ContentSink {
 public:
  explicit ContentOutput(bool terminal) : m_terminal(terminal) {}
  ContentOutput(const ContentOutput&) = delete;
  ContentOutput& operator=(const ContentOutput&) = delete;
  ~ContentOutput() override;

  base::Result<void, std::string> write(base::ByteView content) override;
  /// Shows what was held back; the content is complete.
  Outcome finish();

 private:
  static Outcome show(std::string_view text);
  bool m_terminal;
  std::string m_held;
};

}  // namespace cli
