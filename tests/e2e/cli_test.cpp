/*
 * Runs the tool as its own process and checks exit status, standard output and standard error byte
 * for byte for help, version, unknown subcommands and missing flags.
 */
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace {

using e2e::run_tool;

std::string help_text() {
  return e2e::read_file(TEST_DATA_DIR "/help.txt");
}

TEST(Cli, HelpAndVersion) {
  // Stops at once unless the help file is exactly 6938 bytes, so the comparisons below run only
  // against that text.
  ASSERT_EQ(help_text().size(), 6938u);
  for (const char* flag : {"--help", "-h", "help"}) {
    SCOPED_TRACE(flag);
    // The trailing "ignored" shows that the help flag wins over any later argument.
    const auto r = run_tool({flag, "ignored"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, help_text());
  }
  // With no arguments, the same help goes to standard error, but with status 1.
  const auto none = run_tool({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, help_text());
  for (const char* flag : {"--version", "-V", "version"}) {
    SCOPED_TRACE(flag);
    const auto r = run_tool({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "orvane-elite 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UnknownSubcommands) {
  // The empty string is refused too, and is quoted as ''.
  for (const char* name : {"Generate", "--store-dir", "frobnicate", ""}) {
    SCOPED_TRACE(name);
    const auto r = run_tool({name, "generate"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvane-elite: unknown subcommand '" + std::string(name) +
                         "'\nRun 'orvane-elite --help' for usage.\n");
  }
}

TEST(Cli, RequiredFlagFailures) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"generate"}, "error: required flag '--created-at' not provided\n"},
      {{"generate", "--created-at"}, "error: flag '--created-at' requires a value\n"},
      {{"generate", "--created-at=2026-01-01"},
       "error: required flag '--created-at' not provided\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
