/*
 * Checks that commands printing secret material warn on stderr when a shell redirection created
 * their output file readable by group or others, and stay silent when the file is private.
 * redirected reproduces `COMMAND > target` through /bin/sh under a chosen umask, so the file's
 * mode comes from the shell, not the tool. Each case compares the file's bytes with the same
 * command's piped output. The fixture skips every test on Windows builds, and the load commands
 * need the store that the two persist commands fill first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "harness.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;

// TEST_DATA_DIR must be a string literal, joined at compile time; the trailing slash lets file
// names be appended directly.
const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
// Room id the load commands look up in the store filled from package.json and invite.json.
const std::string kRoom = "room_ca2a4fe727fa";

// Runs the program as a shell would for `COMMAND > target`, under `mask`, in `cwd`.
struct Redirected {
  int status;
  std::string err;
};
Redirected redirected(const std::string& mask, const std::vector<std::string>& args,
                      const std::string& target, const std::string& cwd) {
  // After `t=$1; shift`, $0 is the tool and "$@" holds only its arguments; exec makes the tool's
  // status the shell's. Files are created as 666 masked: umask 022 gives 644, 027 gives 640, 077
  // gives 600.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "umask " + mask + "; t=$1; shift; exec \"$0\" \"$@\" > \"$t\"",
                                   e2e::tool_path(), target};
  argv.insert(argv.end(), args.begin(), args.end());
  e2e::Options options;
  options.cwd = cwd;
  Process process(argv, options);
  const auto status = process.wait(60s);
  // A wait that yields no status is reported as -1.
  return {status.value_or(-1), process.err()};
}

class PrivateOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::kToolIsWindows) {
      GTEST_SKIP() << "Windows files have no mode bits for group and others";
    }
  }
};

// Every command that prints a secret warns when the shell's redirection made a file that
// group or others may read, names it as it was given, and writes the same bytes as to a
// private file; a private file gets no word.
TEST_F(PrivateOutput, AFileOthersMayReadIsPointedOut) {
  TempDir dir;
  const std::string store = dir.file("store");
  ASSERT_EQ(
      run_tool({"persist-creator", kArtifacts + "package.json", "--store-dir", store}).exit_code,
      0);
  ASSERT_EQ(
      run_tool({"persist-joiner", kArtifacts + "invite.json", "--store-dir", store}).exit_code, 0);
  // The warning ends in one of these; its start names the target as the shell was given it.
  const std::string key = "holds the room key; chmod 600 it, or run with umask 077\n";
  const std::string secrets = "holds the room's secrets; chmod 600 it, or run with umask 077\n";
  const struct {
    std::vector<std::string> args;
    std::string holds;
  } cases[] = {
      {{"export-invite", kArtifacts + "package.json"}, key},
      {{"export-transport", kArtifacts + "package.json"}, secrets},
      {{"export-transport-joiner", kArtifacts + "invite.json"}, secrets},
      {{"import-full", kArtifacts + "package.json"}, key},
      {{"import-invite", kArtifacts + "invite.json"}, key},
      {{"load-creator", kRoom, "--store-dir", store}, key},
      {{"load-joiner", kRoom, "--store-dir", store}, key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The piped run's stdout is the reference bytes, and its stderr must be empty because a pipe
    // is not a readable file.
    const auto piped = run_tool(c.args);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    ASSERT_EQ(piped.err, "");

    const auto shared = redirected("022", c.args, "out.json", dir.path());
    EXPECT_EQ(shared.status, 0);
    EXPECT_EQ(shared.err, "warning: out.json is readable by other users and " + c.holds);
    EXPECT_EQ(e2e::read_file(dir.file("out.json")), piped.out);

    // Umask 027 clears only the others' bits; group read alone still draws the warning.
    const auto group = redirected("027", c.args, "group.json", dir.path());
    EXPECT_EQ(group.err, "warning: group.json is readable by other users and " + c.holds);

    const auto owner = redirected("077", c.args, "private.json", dir.path());
    EXPECT_EQ(owner.status, 0);
    EXPECT_EQ(owner.err, "");
    EXPECT_EQ(e2e::read_file(dir.file("private.json")), piped.out);
  }
}

// generate: the same rules; outside the working directory the whole path is named; through a
// pipe the package is all there is, in its usual form.
TEST_F(PrivateOutput, GenerateWarnsForAReadableFileOnly) {
  TempDir dir;
  TempDir elsewhere;
  const std::vector<std::string> generate = {"generate", "--created-at", "2026-12-14T09:30:00Z"};
  const auto shared = redirected("022", generate, "package.json", dir.path());
  EXPECT_EQ(shared.status, 0);
  EXPECT_EQ(shared.err,
            "warning: package.json is readable by other users and holds the room key; chmod 600 "
            "it, or run with umask 077\n");
  const std::string outside = elsewhere.file("package.json");
  EXPECT_EQ(redirected("022", generate, outside, dir.path()).err,
            "warning: " + outside +
                " is readable by other users and holds the room key; chmod 600 it, or run with "
                "umask 077\n");
  EXPECT_EQ(redirected("077", generate, "private.json", dir.path()).err, "");

  Process piped({"/bin/sh", "-c",
                 "umask 022; \"$0\" generate --created-at 2026-12-14T09:30:00Z | cat",
                 e2e::tool_path()});
  ASSERT_EQ(piped.wait(60s), 0);
  EXPECT_EQ(piped.err(), "");
  const auto package = base::json::parse(piped.out());
  ASSERT_TRUE(package.has_value());
  EXPECT_EQ(piped.out(), base::json::write(*package, base::json::Layout::Indented) + "\n");
}

}  // namespace
