#include "cli/hints.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cli/help.hpp"

namespace {

namespace hints = cli::hints;

TEST(Hints, EditDistanceCountsASwapOfNeighboursAsOne) {
  const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},
      {"--room", "--room", 0},
      {"--rom", "--room", 1},
      {"--store-dri", "--store-dir", 1},
      {"recieve", "receive", 1},
      {"--relay_url", "--relay-url", 1},
      {"--uplaod", "--upload", 1},
      {"abc", "", 3},
      {"ca", "abc", 3},  // optimal string alignment: a swapped pair is not edited again
      {"Generate", "generate", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(hints::edit_distance(c.a, c.b), c.distance);
    EXPECT_EQ(hints::edit_distance(c.b, c.a), c.distance);
  }
}

TEST(Hints, NearestIsAtMostTwoEditsAwayAndTheFirstOfEqualOnes) {
  const std::vector<std::string_view> options = {"--room", "--file", "--relay-url"};
  EXPECT_EQ(hints::nearest("--relay_url", options), std::optional<std::string_view>("--relay-url"));
  EXPECT_EQ(hints::nearest("--fi", options), std::optional<std::string_view>("--file"));
  EXPECT_EQ(hints::nearest("--f", options), std::nullopt);  // three edits from --file
  EXPECT_EQ(hints::nearest("--rome", options), std::optional<std::string_view>("--room"));
  const std::vector<std::string_view> tied = {"--aa", "--bb"};
  EXPECT_EQ(hints::nearest("--ab", tied), std::optional<std::string_view>("--aa"));
  EXPECT_EQ(hints::nearest("--x", {}), std::nullopt);
}

TEST(Hints, ArgumentNotesPassOverOptionValues) {
  const struct {
    const char* command;
    std::vector<std::string_view> args;
    std::vector<std::string> lines;
    bool usage;
  } cases[] = {
      {"send", {"--message", "--help", "--relay-url", "--relay_url"}, {}, false},
      {"send",
       {"--relay_url", "u"},
       {"orvane-elite: note: send does not take '--relay_url'; did you mean '--relay-url'?"},
       false},
      // --quiet takes no value: what follows it is looked at.
      {"seal",
       {"--quiet", "--uplaod"},
       {"orvane-elite: note: seal does not take '--uplaod'; did you mean '--upload'?"},
       false},
      {"open",
       {"--url=http://x", "-h"},
       {"orvane-elite: note: options take their value as the next argument: --url URL"},
       true},
      {"open", {"--quiet=yes"}, {"orvane-elite: note: --quiet takes no value"}, false},
      {"validate-package",
       {"-", "--help", "p.json", "--x"},
       {"orvane-elite: note: validate-package does not take '--x'"},
       true},
      // A single dash, a lone "--" and a positional are no options.
      {"import-full", {"-", "-x", "p.json"}, {}, false},
      // One dash where two belong is named only when it is near an option.
      {"send",
       {"-x", "-mesage", "-relay-url"},
       {"orvane-elite: note: send does not take '-mesage'; did you mean '--message'?",
        "orvane-elite: note: send does not take '-relay-url'; did you mean '--relay-url'?"},
       false},
      {"no-such-command", {"--x", "--help"}, {}, false},
      // Other programs' spellings of a request for help, never an option's value.
      {"send", {"-help"}, {}, true},
      {"send", {"-?"}, {}, true},
      {"send", {"--help=all"}, {}, true},
      {"send", {"--help="}, {}, true},
      {"send", {"--message", "-help", "--room", "-?"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto notes = hints::argument_notes(c.command, c.args);
    EXPECT_EQ(notes.lines, c.lines);
    EXPECT_EQ(notes.usage_asked, c.usage);
  }
}

// The usage sections come from the help text: each names only options the notes know, so a
// typo note never calls an option of the help text unknown.
TEST(Hints, UsageSectionsAreTheHelpTextsBlocks) {
  const std::regex option("--[a-z][a-z-]*");
  std::size_t commands = 0;
  for (std::size_t at = cli::kHelpText.find("SUBCOMMANDS:\n"); at != std::string_view::npos;) {
    at = cli::kHelpText.find("\n  ", at + 1);
    if (at == std::string_view::npos) {
      break;
    }
    const std::string_view rest = cli::kHelpText.substr(at + 3);
    const std::string command(rest.substr(0, rest.find(' ')));
    if (command == "--help") {
      break;
    }
    if (command.empty()) {
      continue;  // a continuation line
    }
    ++commands;
    SCOPED_TRACE(command);
    const auto section = hints::usage_section(command);
    ASSERT_TRUE(section.has_value());
    EXPECT_EQ(section->rfind("  " + command + " ", 0), 0u);
    EXPECT_NE(cli::kHelpText.find(section->substr(0, section->find("\n", 1))), std::string::npos);
    EXPECT_EQ(section->back(), '\n');
    EXPECT_EQ(section->find("\n\n"), std::string::npos);
    const auto known = hints::options_of(command);
    ASSERT_TRUE(known.has_value());
    for (std::sregex_iterator it(section->begin(), section->end(), option), end; it != end; ++it) {
      EXPECT_NE(std::find(known->begin(), known->end(), it->str()), known->end()) << it->str();
    }
  }
  EXPECT_EQ(commands, 18u);
  EXPECT_EQ(hints::usage_section("nothing"), std::nullopt);
  // send's section ends before send-file's.
  EXPECT_EQ(hints::usage_section("send")->find("send-file"), std::string::npos);
  EXPECT_NE(hints::usage_section("load-joiner")->find("never taken for the room id"),
            std::string::npos);
}

TEST(Hints, OnlyARefusedOrTimedOutRequestAsksAboutTheServer) {
  const std::string url = "http://127.0.0.1:8645";
  EXPECT_EQ(hints::request_note(hints::Server::WakuNode, url,
                                "Waku relay POST failed: Couldn't connect to server: Failed to "
                                "connect to 127.0.0.1 port 8645 after 0 ms: Couldn't connect to "
                                "server"),
            "orvane-elite: note: nothing answered at http://127.0.0.1:8645; is a Waku node "
            "running there?");
  EXPECT_EQ(hints::request_note(hints::Server::BurnServer, url,
                                "upload failed: Timeout was reached: Operation timed out after "
                                "30001 milliseconds with 0 bytes received"),
            "orvane-elite: note: no answer in time from http://127.0.0.1:8645; is a "
            "burn-after-read server running there?");
  EXPECT_EQ(hints::request_note(hints::Server::WakuNode, url,
                                "Waku relay POST failed: SSL peer certificate or SSH remote key "
                                "was not OK"),
            std::nullopt);
  // The URL as quoted carries no credentials, with or without a scheme.
  const std::pair<std::string, std::string> with_user[] = {
      {"http://uploader:S3cretPW@127.0.0.1:8645", "http://127.0.0.1:8645"},
      {"uploader:S3cretPW@127.0.0.1:8645", "127.0.0.1:8645"},
  };
  for (const auto& [given, shown] : with_user) {
    SCOPED_TRACE(given);
    EXPECT_EQ(hints::request_note(hints::Server::BurnServer, given,
                                  "upload failed: Couldn't connect to server"),
              "orvane-elite: note: nothing answered at " + shown +
                  "; is a burn-after-read server running there?");
  }
}

TEST(Hints, SealsTwoLinesAreTold) {
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 bytes
  const struct {
    std::string text;
    bool two_lines;
  } cases[] = {
      {"blobtext\n" + key + "\n", true},
      {"  blobtext\r\n" + key + "  \n\n", true},
      {"blobtext\n", false},
      {"blobtext\n" + key.substr(0, 40) + "\n", false},  // 30 bytes: no key
      {"\n" + key + "\n", false},                        // the key alone
      {"blobtext\nmore text\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hints::looks_like_blob_and_key(c.text), c.two_lines);
  }
}

}  // namespace
