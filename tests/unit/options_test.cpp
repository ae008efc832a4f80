#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli/help.hpp"

namespace {

namespace options = cli::options;
using OptionSets = std::map<std::string, std::set<std::string>>;

std::string source_file(const std::string& path) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/../../" + path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> words(const std::string& text, const std::regex& pattern, int group = 0) {
  std::set<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    found.insert((*it)[group].str());
  }
  return found;
}

const std::regex kOption("--[a-z][a-z-]*");

// The options the table gives each command; a command without options has an empty set.
OptionSets table() {
  OptionSets sets;
  for (const auto& command : options::commands()) {
    auto& set = sets[std::string(command.name)];
    for (const auto& option : command.options) {
      set.insert(std::string(option.name));
    }
  }
  return sets;
}

// Every command of the table, with no options: what a file that names none offers.
OptionSets empty_sets() {
  OptionSets sets;
  for (const auto& command : options::commands()) {
    sets[std::string(command.name)];
  }
  return sets;
}

void add(OptionSets& sets, const std::string& commands, const std::set<std::string>& names) {
  std::istringstream split(std::regex_replace(commands, std::regex("[|]"), " "));
  for (std::string command; split >> command;) {
    sets[command].insert(names.begin(), names.end());
  }
}

// bash: the arms of _orvane_elite_options, `send) echo "--room ..." ;;`.
OptionSets bash_options(const std::string& script) {
  OptionSets sets = empty_sets();
  const std::size_t start = script.find("_orvane_elite_options() {");
  const std::string body = script.substr(start, script.find("\n}\n", start) - start);
  const std::regex arm(R"re(\n +([a-z| -]+)\) echo "([^"]*)" ;;)re");
  for (std::sregex_iterator it(body.begin(), body.end(), arm), end; it != end; ++it) {
    add(sets, (*it)[1].str(), words((*it)[2].str(), kOption));
  }
  return sets;
}

// fish: `complete ... -n "__fish_seen_subcommand_from send receive; ..." -l room ...`.
OptionSets fish_options(const std::string& script) {
  OptionSets sets = empty_sets();
  const std::regex line(
      R"re(\ncomplete -c orvane-elite -n "__fish_seen_subcommand_from ([a-z -]+)[;"][^\n]* -l ([a-z-]+))re");
  for (std::sregex_iterator it(script.begin(), script.end(), line), end; it != end; ++it) {
    add(sets, (*it)[1].str(), {"--" + (*it)[2].str()});
  }
  return sets;
}

// zsh: the arms of `case $words[1] in`, each option given as `--name[description]`, directly or
// through a local variable of the function.
OptionSets zsh_options(const std::string& script) {
  OptionSets sets = empty_sets();
  const std::regex bracketed("(--[a-z][a-z-]*)\\[");
  std::map<std::string, std::set<std::string>> variables;
  const std::regex local(R"(\n *local (?:-a )?([a-z_]+)=([^\n]*))");
  for (std::sregex_iterator it(script.begin(), script.end(), local), end; it != end; ++it) {
    variables[(*it)[1].str()] = words((*it)[2].str(), bracketed, 1);
  }
  const std::size_t start = script.find("case $words[1] in");
  const std::string body = script.substr(start, script.find("\n      esac", start) - start);
  const std::regex arm(R"(\n +([a-z|-]+)\)\n((?:[^\n]*\n)*? *;;))");
  for (std::sregex_iterator it(body.begin(), body.end(), arm), end; it != end; ++it) {
    const std::string text = (*it)[2].str();
    std::set<std::string> names = words(text, bracketed, 1);
    for (const auto& name : words(text, std::regex(R"(\$([a-z_]+))"), 1)) {
      names.insert(variables[name].begin(), variables[name].end());
    }
    add(sets, (*it)[1].str(), names);
  }
  return sets;
}

// The manual page's synopsis: each .SY block names one or more commands and their options.
OptionSets manual_options(const std::string& page) {
  OptionSets sets = empty_sets();
  const std::size_t start = page.find(".SH SYNOPSIS");
  std::string synopsis = page.substr(start, page.find(".SH DESCRIPTION") - start);
  synopsis = std::regex_replace(synopsis, std::regex(R"(\\-)"), "-");
  const std::regex word("(^|[^a-z-])([a-z][a-z-]*)");
  std::size_t at = 0;
  while ((at = synopsis.find(".SY orvane-elite", at)) != std::string::npos) {
    const std::size_t end = synopsis.find(".YS", at);
    const std::string block = synopsis.substr(at + 16, end - at - 16);
    std::string commands;
    for (const auto& w : words(block, word, 2)) {
      if (options::find(w) != nullptr) {
        commands += " " + w;
      }
    }
    add(sets, commands, words(block, kOption));
    at = end;
  }
  return sets;
}

// One option missing from a completion script or the synopsis, or one left there after the
// program dropped it, fails here, naming the command.
TEST(OptionTable, CompletionScriptsAndManualPageAgreeWithIt) {
  const OptionSets expected = table();
  const struct {
    const char* file;
    OptionSets (*parse)(const std::string&);
  } sources[] = {
      {"completions/orvane-elite.bash", bash_options},
      {"completions/orvane-elite.fish", fish_options},
      {"completions/_orvane-elite", zsh_options},
      {"docs/orvane-elite.1", manual_options},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.file);
    const std::string text = source_file(source.file);
    ASSERT_FALSE(text.empty());
    const OptionSets found = source.parse(text);
    for (const auto& [command, names] : expected) {
      SCOPED_TRACE(command);
      EXPECT_EQ(found.at(command), names);
    }
    EXPECT_EQ(found.size(), expected.size());  // no command that the table lacks
  }
}

// The parsers above do find what they look for: a script that lost an option disagrees.
TEST(OptionTable, ACheckedSourceThatLosesAnOptionDisagrees) {
  std::string bash = source_file("completions/orvane-elite.bash");
  const std::string line = R"(send) echo "--room --message --relay-url --store-dir" ;;)";
  ASSERT_NE(bash.find(line), std::string::npos);
  bash.replace(bash.find(line), line.size(), R"(send) echo "--room --message --relay-url" ;;)");
  EXPECT_EQ(bash_options(bash).at("send"),
            (std::set<std::string>{"--room", "--message", "--relay-url"}));

  std::string page = source_file("docs/orvane-elite.1");
  const std::string quiet = ".RB [ \\-\\-quiet ]\n.YS\n.SY orvane\\-elite\n.B open";
  ASSERT_NE(page.find(quiet), std::string::npos);
  page.erase(page.find(quiet), std::string(".RB [ \\-\\-quiet ]\n").size());
  EXPECT_EQ(manual_options(page).at("seal").count("--quiet"), 0u);
  EXPECT_EQ(manual_options(page).at("open").count("--quiet"), 1u);
}

// Every option is in the command's own help, on a line of its own with its meaning; the fixed
// help text names no option the table lacks.
TEST(OptionTable, UsageListsEveryOptionWithItsMeaning) {
  for (const auto& command : options::commands()) {
    SCOPED_TRACE(command.name);
    const std::string usage = options::usage(command);
    std::istringstream lines(usage);
    std::string first;
    std::getline(lines, first);
    std::string head = "\n  ";
    head.append(command.name).append(" ");
    const std::size_t at = cli::kHelpText.find(head);
    if (command.summary.empty()) {
      EXPECT_NE(cli::kHelpText.find("\n" + first + "\n"), std::string::npos) << first;
    } else {
      EXPECT_EQ(at, std::string_view::npos);
      EXPECT_TRUE(first.starts_with(head.substr(1))) << first;
      EXPECT_TRUE(first.ends_with(command.summary)) << first;
    }
    std::set<std::string> listed;
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 100u) << line;
      const std::smatch m = [&] {
        std::smatch match;
        std::regex_match(line, match,
                         std::regex(R"( {29}\[?(--[a-z-]+)(?: [A-Z0-9]+)?\]? {2,}(\S.*))"));
        return match;
      }();
      if (!m.empty()) {
        listed.insert(m[1].str());
        const auto* option = options::find_option(command, m[1].str());
        ASSERT_NE(option, nullptr) << line;
        EXPECT_EQ(m[2].str(), option->meaning);
        EXPECT_FALSE(option->meaning.empty());
      }
    }
    EXPECT_EQ(listed, table().at(std::string(command.name)));
    if (const auto* room = options::find_option(command, "--room")) {
      EXPECT_EQ(room->meaning, "file or stored room id");
    }

    if (at == std::string_view::npos) {
      continue;
    }
    const std::string block(cli::kHelpText.substr(at, cli::kHelpText.find("\n\n", at + 1) - at));
    for (const auto& name : words(block, kOption)) {
      EXPECT_NE(options::find_option(command, name), nullptr) << name;
    }
  }
}

// A command the fixed help text does not list is one more entry: its summary stands first.
TEST(OptionTable, UsageOfACommandTheHelpTextDoesNotList) {
  constexpr options::Option kTalk[] = {
      {"--room", "ROOM", options::ValueKind::Room, options::Need::Required,
       "file or stored room id"},
      {"--since", "WHEN", options::ValueKind::Text, options::Need::Optional, "catch up first"},
  };
  const options::Command talk{"talk", kTalk, std::nullopt, "Talk in a room"};
  EXPECT_EQ(options::usage(talk),
            "  talk                     Talk in a room\n"
            "                             --room ROOM     file or stored room id\n"
            "                             [--since WHEN]  catch up first\n");
}

}  // namespace
