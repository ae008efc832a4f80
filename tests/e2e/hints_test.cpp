// A person at a terminal is told what went wrong and what to do next; a pipe gets exactly the
// bytes it always got. Every case runs twice: standard error on a pipe, then on a real
// pseudo-terminal, where the same bytes are followed by the hint lines. Standard output and the
// exit status are the same both times.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"

namespace {

using e2e::Options;
using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using e2e::Terminal;
using namespace std::chrono_literals;

// The fixed artifacts: the tests expect the same fingerprint line from both files, and
// load-creator finds kRoom after the package is persisted.
const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
const std::string kPackage = kArtifacts + "package.json";
const std::string kInvite = kArtifacts + "invite.json";
const std::string kRoom = "room_ca2a4fe727fa";
const std::string kStatusLine = R"({"status":"ok","room_id":"room_ca2a4fe727fa"})"
                                "\n";
const std::string kOk = "{\"status\":\"ok\"}\n";
// The line a terminal gets after any command that read an artifact; a pipe never gets it, which is
// why those cases expect empty standard error.
const std::string kSas =
    "SAS fingerprint: 636563. Compare it with the other person over a channel you trust.\n";
// The prefix of every hint line. Hints follow the program's own lines and go only to a terminal.
const std::string kNote = "orvane-elite: note: ";
const std::string kRelayExample =
    kNote + "give the REST interface of your own Waku node, for example --relay-url " +
    "http://127.0.0.1:8645\n";

// The $(date ...) is printed as literal text for the user's shell to expand; the program does not
// run it.
const std::string kCreatedAtExample =
    kNote +
    "the creation time is yours to give; for the current one: --created-at \"$(date -u "
    "+%FT%TZ)\"\n";
// The exact usage section for send, as printed on standard error. It is compared in full for a
// plain --help and after the note on a terminal.
const std::string kSendUsage =
    "  send                     Send an encrypted message to a room via Waku relay\n"
    "                             --room ROOM        file or stored room id\n"
    "                             --message TEXT     plaintext message to send\n"
    "                             [--relay-url URL]  Waku node REST URL (default: "
    "$ORVANE_WAKU_RELAY_URL)\n"
    "                             [--store-dir DIR]  room store (default: $HOME/.orvane/zodir/)\n"
    "                           Derives encryption key + topic from k_room, encrypts with\n"
    "                           AES-256-GCM, POSTs envelope to Waku relay.\n";
const std::string kPersistUsage =
    "  persist-creator          Import a full package and save creator record to local store\n"
    "                             [<package.json> | -]  input file (default: stdin)\n"
    "                             [--store-dir DIR]     room store (default: "
    "$HOME/.orvane/zodir/)\n"
    "                           Output: {\"status\":\"ok\",\"room_id\":\"...\"}\n"
    "                           The file may come before or after --store-dir <dir>; the\n"
    "                           value of --store-dir is never read as the input, so\n"
    "                           \"--store-dir <dir>\" alone reads the input from stdin.\n";

// The Windows build runs without a pseudo-terminal console, so the whole suite is skipped there.
class Hints : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::kToolIsWindows) {
      GTEST_SKIP() << "a pseudo-terminal is no Windows console";
    }
  }
};

// err is what a pipe gets, and a terminal gets err followed by hints. status defaults to 1, so
// only successful cases spell it out; options apply to both runs.
struct Case {
  std::vector<std::string> args;
  std::string err;    // standard error on a pipe: the program's own lines
  std::string hints;  // what a terminal gets after them
  int status = 1;
  Options options = {};
};

// Runs the case on a pipe and on a terminal; gives what the terminal showed.
std::string run_both(const Case& c) {
  // The pipe run comes first, and its exit code and stdout are the reference for the terminal run.
  const auto piped = run_tool(c.args, c.options);
  EXPECT_EQ(piped.exit_code, c.status);
  EXPECT_EQ(piped.err, c.err);
  Terminal terminal;
  Options on_terminal = c.options;
  // Only standard error goes to the terminal; stdout stays a file, so the two runs' outputs can be
  // compared directly.
  on_terminal.stderr_fd = terminal.terminal_fd();
  const auto shown = run_tool(c.args, on_terminal);
  EXPECT_EQ(shown.exit_code, piped.exit_code);
  EXPECT_EQ(shown.out, piped.out);
  const std::string expected = c.err + c.hints;
  // The run has ended, but the reader thread may not have collected every byte yet, so the test
  // waits for the bytes to arrive instead of reading once.
  EXPECT_TRUE(terminal.wait_for(expected, 10s)) << terminal.text();
  return terminal.text();
}

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) {
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    // Exact equality of the whole terminal text catches anything printed before the error or after
    // the hints, e.g. a note placed ahead of the error.
    EXPECT_EQ(run_both(c), c.err + c.hints);
  }
}

// nullopt unsets the variable in the child, since build_env erases it; a value sets it, overriding
// HOME or the erased relay variable.
Options with_env(const std::string& name, std::optional<std::string> value) {
  Options o;
  o.env[name] = std::move(value);
  return o;
}

TEST_F(Hints, OptionsNotTakenAndTheEqualsForm) {
  TempDir tmp;
  // Each misspelt or one-dash option leaves a required one missing, and the hint names the option
  // taken. The --rom case gets two notes in argument order. The --store-dri case still succeeds
  // with empty standard error, and its fingerprint line follows the note.
  expect_cases({
      {{"generate", "--created_at", "2026-01-01"},
       "error: required flag '--created-at' not provided\n",
       kNote + "generate does not take '--created_at'; did you mean '--created-at'?\n" +
           kCreatedAtExample},
      {{"generate", "--created-at=2026-01-01"},
       "error: required flag '--created-at' not provided\n",
       kNote + "options take their value as the next argument: --created-at ISO8601\n" +
           kCreatedAtExample},
      // A required option misspelt, or with one dash: the error, then the option meant.
      {{"send", "--room", kInvite, "--mesage", "hi"},
       "error: required flag '--message' not provided\n",
       kNote + "send does not take '--mesage'; did you mean '--message'?\n"},
      {{"send", "--room", kInvite, "-message", "hi"},
       "error: required flag '--message' not provided\n",
       kNote + "send does not take '-message'; did you mean '--message'?\n"},
      {{"send-file", "--room", kInvite, "-file", "x"},
       "error: required flag '--file' not provided\n",
       kNote + "send-file does not take '-file'; did you mean '--file'?\n"},
      // Far from every option: no guess.
      {{"generate", "--colour"},
       "error: required flag '--created-at' not provided\n",
       kNote + "generate does not take '--colour'\n" + kCreatedAtExample},
      // A value of an option is the user's text, even when it looks like an option.
      {{"send", "--room", kInvite, "--message", "--uplaod"},
       "error: --relay-url or ORVANE_WAKU_RELAY_URL required\n",
       kRelayExample},
      {{"send", "--rom", kInvite, "--message", "m", "--relay-url=http://127.0.0.1:9"},
       "error: required flag '--room' not provided\n",
       kNote + "send does not take '--rom'; did you mean '--room'?\n" + kNote +
           "options take their value as the next argument: --relay-url URL\n"},
      // What follows "=" may be a secret: it is not repeated.
      {{"open", "--kye=c2VjcmV0IGtleSB0ZXh0", "--blob", "x"},
       "error: required flag '--key' not provided\n",
       kNote + "open does not take '--kye=...'; did you mean '--key'?\n"},
      {{"persist-creator", kPackage, "--store-dri", tmp.path()},
       "",
       kNote + "persist-creator does not take '--store-dri'; did you mean '--store-dir'?\n" + kSas,
       0},
      {{"seal", "--uplaod", "http://127.0.0.1:9"},
       "error: seal requires --message <text> or --file <path>\n",
       kNote + "seal does not take '--uplaod'; did you mean '--upload'?\n"},
  });
}

TEST_F(Hints, NearestSubcommand) {
  // A near name, or one differing only in case, gets a suggestion; a far name gets only the error,
  // with empty hints.
  expect_cases({
      {{"recieve"},
       "orvane-elite: unknown subcommand 'recieve'\nRun 'orvane-elite --help' for usage.\n",
       kNote + "did you mean 'receive'?\n"},
      {{"Generate"},
       "orvane-elite: unknown subcommand 'Generate'\nRun 'orvane-elite --help' for usage.\n",
       kNote + "did you mean 'generate'?\n"},
      {{"frobnicate"},
       "orvane-elite: unknown subcommand 'frobnicate'\nRun 'orvane-elite --help' for usage.\n",
       ""},
  });
}

// Asking how a command is used never runs it, on any stream: the usage section, status 0, and
// nothing sent, fetched or written. The servers would take each request; they count none.
TEST_F(Hints, HelpAmongArgumentsEndsTheRunBeforeItActs) {
  // Both servers count requests, so counts of zero show that a help run sent or fetched nothing.
  e2e::WakuNode node;
  e2e::BurnServer burn;
  TempDir store;
  // 44 characters, the key length that key_note names, so help alone, not a bad key, decides these
  // runs.
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string blob_url = burn.url() + "/store/v2/burn_secret/abc";
  struct HelpCase {
    std::vector<std::string> args;
    std::string command;
  };
  // The help flag is recognised in any position and in the forms -h, -help, -?, and --help with a
  // value; even beside a misspelt --rom it ends the run with status 0.
  const std::vector<HelpCase> cases = {
      {{"send", "--room", kInvite, "--message", "oops", "--relay-url", node.url(), "--help"},
       "send"},
      {{"send", "--help", "--room", kInvite, "--message", "oops", "--relay-url", node.url()},
       "send"},
      {{"send", "--rom", kInvite, "-h"}, "send"},
      {{"receive", "--room", kInvite, "--relay-url", node.url(), "-h"}, "receive"},
      {{"open", "--url", blob_url, "--key", key, "--help"}, "open"},
      {{"persist-creator", kPackage, "--store-dir", store.path(), "-h"}, "persist-creator"},
      {{"seal", "--message", "secret", "--upload", burn.url(), "--help"}, "seal"},
      {{"seal", "--message", "secret", "--output", store.file("blob"), "-h"}, "seal"},
      {{"send", "--room", kInvite, "--message", "oops", "--relay-url", node.url(), "-help"},
       "send"},
      {{"send", "--room", kInvite, "--message", "oops", "--relay-url", node.url(), "-?"}, "send"},
      {{"send", "--room", kInvite, "--message", "oops", "--relay-url", node.url(), "--help=x"},
       "send"},
      {{"open", "--url", blob_url, "--key", key, "-?"}, "open"},
      {{"seal", "--message", "secret", "--upload", burn.url(), "--help=all"}, "seal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto piped = run_tool(c.args);
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.out, "");
    // The usage section starts with two spaces and the command name, e.g. "  send " for the send
    // cases.
    EXPECT_TRUE(piped.err.starts_with("  " + c.command + " ")) << piped.err;
    EXPECT_EQ(piped.err.find("error"), std::string::npos) << piped.err;
  }
  // Only the first case is checked against the full usage text; the others check its start.
  EXPECT_EQ(run_tool(cases[0].args).err, kSendUsage);
  EXPECT_EQ(node.count("publish"), 0);
  EXPECT_EQ(node.count("subscribe"), 0);
  EXPECT_EQ(node.count("poll"), 0);
  EXPECT_TRUE(burn.requests().empty());
  // An empty store shows that neither persist-creator nor seal --output wrote anything.
  EXPECT_TRUE(std::filesystem::is_empty(store.path()));

  // On a terminal the notes about the arguments come first; a value is never a request for help.
  expect_cases({
      {{"send", "--room", kInvite, "--message", "--help"},
       "error: --relay-url or ORVANE_WAKU_RELAY_URL required\n",
       kRelayExample},
  });
  // On a terminal the note about --rom comes before the usage section, and the status is still 0.
  Terminal terminal;
  Options on_terminal;
  on_terminal.stderr_fd = terminal.terminal_fd();
  EXPECT_EQ(run_tool({"send", "--rom", kInvite, "-h"}, on_terminal).exit_code, 0);
  const std::string shown =
      kNote + "send does not take '--rom'; did you mean '--room'?\n" + kSendUsage;
  EXPECT_TRUE(terminal.wait_for(shown, 10s)) << terminal.text();
}

TEST_F(Hints, WrongArtifactKindNamesTheCommandThatFits) {
  // An invite given to a package-reading command fails on the missing seed field; a package given
  // to an invite-reading command fails because that field is forbidden there. Each hint names the
  // command that fits.
  const std::string invite_reason =
      "InvalidFormat: field '<package>': package schema mismatch: missing field "
      "`admin_seed_b64`\n";
  const std::string package_reason =
      "ForbiddenField: 'admin_seed_b64' must not appear in this artifact\n";
  const std::string invite_given = kNote + "the input is an invite, not a package; use ";
  const std::string package_given = kNote + "the input is a package, not an invite; use ";
  TempDir tmp;
  // "{}" is valid JSON but neither kind of artifact, so the failure is about the version field and
  // no command is suggested.
  const std::string empty = tmp.file("empty.json");
  e2e::write_file(empty, "{}");
  expect_cases({
      {{"validate-package", kInvite},
       "error: validation failed: " + invite_reason,
       invite_given + "validate-invite\n"},
      {{"validate-invite", kPackage},
       "error: validation failed: " + package_reason,
       package_given + "validate-package\n"},
      {{"import-full", kInvite},
       "error: import failed: " + invite_reason,
       invite_given + "import-invite\n"},
      {{"import-invite", kPackage},
       "error: import failed: " + package_reason,
       package_given + "import-full\n"},
      {{"persist-creator", kInvite, "--store-dir", tmp.path()},
       "error: package import failed: " + invite_reason,
       invite_given + "persist-joiner\n"},
      {{"persist-joiner", kPackage, "--store-dir", tmp.path()},
       "error: invite import failed: " + package_reason,
       package_given + "persist-creator\n"},
      {{"export-transport", kInvite},
       "error: package import failed: " + invite_reason,
       invite_given + "export-transport-joiner\n"},
      {{"export-transport-joiner", kPackage},
       "error: invite import failed: " + package_reason,
       package_given + "export-transport\n"},
      {{"export-invite", kInvite},
       "error: package import failed: " + invite_reason,
       kNote + "the input is already an invite; export-invite takes the package it comes from\n"},
      // Not an artifact of either kind: nothing to suggest.
      {{"validate-package", empty},
       "error: validation failed: InvalidFormat: field '<package>': package schema mismatch: "
       "missing field `version`\n",
       ""},
  });
}

TEST_F(Hints, SasFingerprintAfterEachCommandThatReadsAnArtifact) {
  TempDir tmp;
  // Not created here: persist-creator must succeed with it, and load-creator later finds kRoom in
  // it, so the order of runs matters.
  const std::string store = tmp.file("store");
  const std::vector<std::vector<std::string>> runs = {
      {"validate-package", kPackage},
      {"validate-invite", kInvite},
      {"import-full", kPackage},
      {"import-invite", kInvite},
      {"persist-creator", kPackage, "--store-dir", store},
      {"persist-joiner", kInvite, "--store-dir", store},
      {"export-invite", kPackage},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    // Empty err and status 0: the fingerprint line is the only thing on standard error, and only a
    // terminal gets it.
    EXPECT_EQ(run_both({args, "", kSas, 0}), kSas);
  }
  // Commands that do not hand an artifact to a person say nothing of it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"export-transport", kPackage},
        std::vector<std::string>{"load-creator", kRoom, "--store-dir", store}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_EQ(run_both({args, "", "", 0}), "");
  }
}

TEST_F(Hints, MissingRelayUrlHomeUnsetAndAFileForADirectory) {
  TempDir tmp;
  const std::string file = tmp.file("inbox");
  e2e::write_file(file, "not a directory");
  // HOME is erased in the child, which build_env would otherwise set; persist-creator then needs
  // --store-dir, as its hint says.
  Options no_home = with_env("HOME", std::nullopt);
  // With the relay variable set, receive-files gets past the relay check to the output-directory
  // check.
  Options relay = with_env("ORVANE_WAKU_RELAY_URL", "http://127.0.0.1:9");
  expect_cases({
      {{"receive", "--room", kInvite},
       "error: --relay-url or ORVANE_WAKU_RELAY_URL required\n",
       kRelayExample},
      {{"persist-creator", kPackage},
       "error: store directory error: PersistError: HOME environment variable is not set\n",
       kNote + "set HOME, or pass --store-dir DIR\n",
       1,
       no_home},
      {{"receive-files", "--room", kInvite, "--output-dir", file},
       "error: output directory does not exist: " + file + "\n",
       kNote + "'" + file + "' is a file, not a directory\n",
       1,
       relay},
      // A directory that is missing: how to make it.
      {{"receive-files", "--room", kInvite, "--output-dir", tmp.file("none")},
       "error: output directory does not exist: " + tmp.file("none") + "\n",
       kNote + "'" + tmp.file("none") + "' does not exist; create it first: mkdir -p " +
           tmp.file("none") + "\n",
       1,
       relay},
  });
}

// A receive loop may run for hours: notes about its options come as soon as it listens.
TEST_F(Hints, AReceiveLoopGivesItsNotesOnceListening) {
  e2e::WakuNode node;
  const std::vector<std::string> args = {e2e::tool_path(), "receive",     "--room",
                                         kInvite,          "--relay_url", "http://127.0.0.1:9"};
  const std::string listening = "Listening for messages (Ctrl+C to stop)...\n";
  const std::string note =
      kNote + "receive does not take '--relay_url'; did you mean '--relay-url'?\n";

  Options piped = with_env("ORVANE_WAKU_RELAY_URL", node.url());
  // Both loops run at the same time against one node: raw writes standard error to a file, shown
  // writes it to the terminal.
  Process raw(args, piped);
  Terminal terminal;
  Options on_terminal = piped;
  on_terminal.stderr_fd = terminal.terminal_fd();
  Process shown(args, on_terminal);
  ASSERT_TRUE(raw.wait_for_err(listening, 20s)) << raw.err();
  ASSERT_TRUE(terminal.wait_for(listening + note, 20s)) << terminal.text();
  // Equality means the note comes right after the listening line and nothing else has been printed
  // yet.
  EXPECT_EQ(terminal.text(), listening + note);
  // SIGINT ends each loop with status 0 and a "Stopped." line preceded by a blank line.
  raw.signal(SIGINT);
  shown.signal(SIGINT);
  EXPECT_EQ(raw.wait(20s), std::optional<int>(0));
  EXPECT_EQ(shown.wait(20s), std::optional<int>(0));
  // The pipe never gets the note, even after the loop has stopped.
  EXPECT_EQ(raw.err(), listening + "\nStopped.\n");
  const std::string all = listening + note + "\nStopped.\n";
  EXPECT_TRUE(terminal.wait_for(all, 10s)) << terminal.text();
  EXPECT_EQ(terminal.text(), all);
}

// The client's text names how long the attempt took, so the failure line is a pattern here.
TEST_F(Hints, NothingAnsweringAtTheAddressAsksWhetherAServerRunsThere) {
  const std::string url = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  // The dots are escaped and the port and milliseconds are left open, because the client's message
  // includes both.
  const std::string refused =
      "Couldn't connect to server: Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ after "
      "[0-9]+ ms: Couldn't connect to server\n";
  const std::string node =
      kNote + "nothing answered at " + url + "; is a Waku node running there?\n";
  const std::string burn =
      kNote + "nothing answered at " + url + "; is a burn-after-read server running there?\n";
  const struct {
    std::vector<std::string> args;
    std::string err;  // a pattern
    std::string hint;
  } cases[] = {
      {{"send", "--room", kInvite, "--message", "m", "--relay-url", url},
       "error: Waku relay POST failed: " + refused,
       node},
      {{"receive", "--room", kInvite, "--relay-url", url},
       "error: relay subscription failed: Waku relay subscription POST failed: " + refused,
       node},
      {{"seal", "--message", "x", "--upload", url}, "error: upload failed: " + refused, burn},
      {{"open", "--key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "--url", url},
       "error: download failed: " + refused,
       kNote + "nothing answered at " + url + "; is a burn-after-read server running there?\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto piped = run_tool(c.args);
    EXPECT_EQ(piped.exit_code, 1);
    EXPECT_TRUE(std::regex_match(piped.err, std::regex(c.err))) << piped.err;
    Terminal terminal;
    Options on_terminal;
    on_terminal.stderr_fd = terminal.terminal_fd();
    const auto shown = run_tool(c.args, on_terminal);
    EXPECT_EQ(shown.exit_code, 1);
    EXPECT_EQ(shown.out, piped.out);
    // The hint must be the last bytes on the terminal, and the text before it must match the same
    // pattern as the pipe's whole standard error.
    ASSERT_TRUE(terminal.wait_for(c.hint, 10s)) << terminal.text();
    const std::string text = terminal.text();
    EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - c.hint.size()), std::regex(c.err)))
        << text;
    EXPECT_EQ(text.substr(text.size() - c.hint.size()), c.hint);
  }
}

// The one hint test that waits out the node's 15-second time-out.
TEST_F(Hints, ANodeThatNeverAnswersIsNamed) {
  e2e::WakuNode node;
  // The node is told through its control request to hold publish requests. The send runs below
  // then fail on the program's own time-out, not on a refused connection.
  node.control(R"({"hang":{"kind":"publish","seconds":60,"count":2}})");
  const std::vector<std::string> args = {"send", "--room",      kInvite,   "--message",
                                         "m",    "--relay-url", node.url()};
  const std::regex timed_out(
      "error: Waku relay POST failed: Timeout was reached: Operation timed out after [0-9]+ "
      "milliseconds with 0 bytes received\n");
  const auto piped = run_tool(args);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_TRUE(std::regex_match(piped.err, timed_out)) << piped.err;
  Terminal terminal;
  Options on_terminal;
  on_terminal.stderr_fd = terminal.terminal_fd();
  EXPECT_EQ(run_tool(args, on_terminal).exit_code, 1);
  const std::string hint =
      kNote + "no answer in time from " + node.url() + "; is a Waku node running there?\n";
  ASSERT_TRUE(terminal.wait_for(hint, 10s)) << terminal.text();
  const std::string text = terminal.text();
  // Everything on the terminal before the hint must match the same time-out pattern the pipe got.
  EXPECT_TRUE(std::regex_match(text.substr(0, text.size() - hint.size()), timed_out)) << text;
}

// The slips a new user makes first: each gets the program's own error on a pipe and, on a
// terminal, what would have worked.
TEST_F(Hints, CommonSlipsAreAnsweredWithWhatWorks) {
  TempDir tmp;
  // Plain text rather than JSON, so --room fails with a JSON parse error and the hint explains
  // what a room file is.
  const std::string minutes = tmp.file("minutes.txt");
  e2e::write_file(minutes, "Minutes of the meeting\n");
  const std::string missing_dir = tmp.file("inbox");
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // Lets the receive-files cases get past the relay check and fail on the output directory
  // instead.
  const Options relay = with_env("ORVANE_WAKU_RELAY_URL", "http://127.0.0.1:9");
  const std::string room_file_note =
      kNote + "'" + minutes +
      "' is not a room file: --room takes a file that holds the room key (the package, an "
      "invite, or a state printed by import-full or import-invite) or a stored room id\n";
  const std::string key_note =
      kNote +
      "a key is 44 characters of base64url, as seal printed it on the line after the blob "
      "or URL\n";
  // "AAAA*AAAA" contains a character outside base64url, so it is not taken for a file name and
  // gets no hint. "short" fails on length, and "AAAA" decodes to 3 bytes, as the expected errors
  // show; both get the key note.
  expect_cases({
      {{"generate"}, "error: required flag '--created-at' not provided\n", kCreatedAtExample},
      {{"send", "--room", minutes, "--message", "m", "--relay-url", "http://127.0.0.1:9"},
       "error: invalid JSON: expected value at line 1 column 1\n",
       room_file_note},
      {{"send", "--room", kInvite, "--message", "m", "--relay-url", ""},
       "error: Waku relay POST failed: URL using bad/illegal format or missing URL\n",
       kNote + "the URL is empty; give the REST interface of your own Waku node, for example "
               "--relay-url http://127.0.0.1:8645\n"},
      {{"receive-files", "--room", kInvite},
       "error: required flag '--output-dir' not provided\n",
       kNote + "received files go into an existing directory, for example: mkdir -p inbox, then "
               "--output-dir inbox\n",
       1,
       relay},
      {{"receive-files", "--room", kInvite, "--output-dir", missing_dir},
       "error: output directory does not exist: " + missing_dir + "\n",
       kNote + "'" + missing_dir + "' does not exist; create it first: mkdir -p " + missing_dir +
           "\n",
       1,
       relay},
      {{"open", "--blob", "minutes.seald", "--key", key},
       "error: --blob must be a base64url string or a path to a file containing one\n",
       kNote + "no file 'minutes.seald' exists; --blob takes the blob itself or the path of a "
               "file holding it\n"},
      // A damaged blob is not a file name: it is not repeated.
      {{"open", "--blob", "AAAA*AAAA", "--key", key},
       "error: --blob must be a base64url string or a path to a file containing one\n",
       ""},
      {{"open", "--blob", "AAAA", "--key", "short"},
       "error: invalid key encoding: Invalid input length: 5\n",
       key_note},
      {{"open", "--blob", "AAAA", "--key", "AAAA"},
       "error: invalid key length: expected 32 bytes, got 3\n",
       key_note},
  });
}

}  // namespace
