#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "seal/sources.hpp"

namespace cli {

/// One line on standard error, rewritten in place as the work advances and cleared before the
/// result: "Sealing: 42% of 1000 MiB". Shown only on a terminal, unless quiet, and only for work
/// of more than 64 MiB.
class Progress final : public seal::ProgressMeter {
 public:
  Progress(std::string_view verb, bool quiet) : m_verb(verb), m_quiet(quiet) {}
  ~Progress() override { clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void begin(std::uint64_t total) override;
  void advance(std::size_t n) override;
  void clear() override;

 private:
  std::string m_verb;
  bool m_quiet;
  std::uint64_t m_total = 0;
  bool m_on = false;
  std::uint64_t m_done = 0;
  std::uint64_t m_shown = 101;  // nothing shown yet
  std::string m_line;
};

}  // namespace cli
