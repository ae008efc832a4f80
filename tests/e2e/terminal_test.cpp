// What room members and servers send must not take over the user's terminal. On a terminal the
// program shows control characters in a visible notation (\xHH, \u00HH for C1, \uHHHH for bidi
// and invisible format characters), indents the further lines of a message, and writes JSON with
// those characters escaped; to a pipe or a file it writes the same bytes as ever. Server replies
// quoted in errors are cut short on every stream.

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"

namespace {

using e2e::Options;
using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using e2e::Terminal;
using e2e::WakuNode;
using namespace std::chrono_literals;

const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
const std::string kPackage = kArtifacts + "package.json";
const std::string kInvite = kArtifacts + "invite.json";

// Clears the screen, writes the clipboard (OSC 52), retitles the window (OSC 0), makes the
// terminal type its cursor position into the program's input (ESC[6n), a C1 CSI (U+009B), a bidi
// override (U+202E) that shows "exe.txt" for "txt.exe", and a second line that passes for a
// message of its own.
const std::string kHostileText =
    "\x1b[2J\x1b]52;c;aGk=\x07\x1b]0;owned\x07\x1b[6n\xc2\x9b"
    "1m\tand \xe2\x80\xae"
    "exe.txt\n[00:00:00 UTC] second line";
const std::string kHostileShown =
    "\\x1b[2J\\x1b]52;c;aGk=\\x07\\x1b]0;owned\\x07\\x1b[6n\\u009b"
    "1m\tand \\u202eexe.txt\n               [00:00:00 UTC] second line";

std::vector<std::string> tool(std::vector<std::string> args) {
  args.insert(args.begin(), e2e::tool_path());
  return args;
}

bool has_control(const std::string& text, bool line_feeds_allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool allowed = line_feeds_allowed && (c == '\n' || c == '\t');
    if ((c < 0x20 && !allowed) || c == 0x7f) {
      return true;
    }
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      return true;
    }
  }
  return false;
}

class OnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::kToolIsWindows) {
      GTEST_SKIP() << "a pseudo-terminal is no Windows console";
    }
  }
};

TEST_F(OnTerminal, MessageTextIsShownNotObeyed) {
  WakuNode node({"--duplicates"});  // both receivers get the message
  Terminal terminal;
  Options on_terminal;
  on_terminal.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  on_terminal.stdout_fd = terminal.terminal_fd();
  Process shown(tool({"receive", "--room", kPackage}), on_terminal);
  Options piped;
  piped.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  Process raw(tool({"receive", "--room", kPackage}), piped);
  ASSERT_TRUE(shown.wait_for_err("Listening", 20s));
  ASSERT_TRUE(raw.wait_for_err("Listening", 20s));

  Options sender;
  sender.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  const auto sent = run_tool({"send", "--room", kInvite, "--message", kHostileText}, sender);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;

  ASSERT_TRUE(terminal.wait_for("second line\n", 20s)) << terminal.text();
  ASSERT_TRUE(raw.wait_for_out("second line\n", 20s));
  shown.signal(SIGINT);
  raw.signal(SIGINT);
  EXPECT_EQ(shown.wait(20s), std::optional<int>(0));
  EXPECT_EQ(raw.wait(20s), std::optional<int>(0));

  const std::string screen = terminal.text();
  EXPECT_FALSE(has_control(screen, true)) << screen;
  ASSERT_GE(screen.size(), 15u);
  EXPECT_EQ(screen.substr(15), kHostileShown + "\n");  // after "[HH:MM:SS UTC] "
  // To a pipe, the message is written as it came.
  ASSERT_GE(raw.out().size(), 15u);
  EXPECT_EQ(raw.out().substr(15), kHostileText + "\n");
}

TEST_F(OnTerminal, NamesAndServerRepliesAreShownOnOneLine) {
  WakuNode node;
  TempDir dir;
  TempDir out;
  // A name that would retitle the window and fake a report line of its own.
  const std::string name =
      "report\x1b]0;owned\x07\nFile received: \xe2\x80\xae"
      "fake.txt";
  e2e::write_file(dir.file(name), "content");
  Terminal terminal;
  Options receiving;
  receiving.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  receiving.stderr_fd = terminal.terminal_fd();
  Process receiver(tool({"receive-files", "--room", kPackage, "--output-dir", out.path()}),
                   receiving);
  ASSERT_TRUE(terminal.wait_for("Listening", 20s));
  Options sender;
  sender.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  const auto sent = run_tool({"send-file", "--room", kInvite, "--file", dir.file(name)}, sender);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  ASSERT_TRUE(terminal.wait_for("(7 bytes)", 20s)) << terminal.text();
  receiver.signal(SIGINT);
  EXPECT_EQ(receiver.wait(20s), std::optional<int>(0));
  // The last line can still be on its way through the pseudo-terminal when the program has
  // exited: the collector is waited for, not raced.
  ASSERT_TRUE(terminal.wait_for("Stopped.\n", 20s)) << terminal.text();
  const std::string shown_name = "report\\x1b]0;owned\\x07\\x0aFile received: \\u202efake.txt";
  EXPECT_EQ(terminal.text(),
            "Listening for files (Ctrl+C to stop)...\nFile received: " + shown_name +
                " (7 bytes) \u2192 " + out.path() + "/" + shown_name + "\n\nStopped.\n");
  EXPECT_EQ(e2e::read_file(out.file(name)), "content");

  // A refusal's body reaches the terminal shown, and so would any failure's text.
  node.control(R"({"fail":{"kind":"publish","status":500,"body":"\u001b[31mred\u001b[0m"}})");
  Terminal errors;
  Options failing;
  failing.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  failing.stderr_fd = errors.terminal_fd();
  const auto refused = run_tool({"send", "--room", kInvite, "--message", "x"}, failing);
  EXPECT_EQ(refused.exit_code, 1);
  const std::string expected =
      "error: Waku relay returned 500 Internal Server Error: \\x1b[31mred\\x1b[0m\n";
  EXPECT_TRUE(errors.wait_for(expected, 10s)) << errors.text();
  EXPECT_EQ(errors.text(), expected);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// JSON written to a terminal has what the terminal would obey or hide written as escapes, and is
// still the same JSON value; a pipe gets the bytes as ever.
TEST_F(OnTerminal, JsonIsWrittenWithEscapesForATerminal) {
  TempDir dir;
  // A C1 control sequence introducer that would clear the screen, and a bidi override.
  const std::string created_at =
      "\xc2\x9b"
      "2J\xe2\x80\xae"
      "2026";
  const std::string escaped = "\\u009b2J\\u202e2026";
  const auto generated = run_tool({"generate", "--created-at", created_at});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  const std::string package = dir.file("package.json");
  e2e::write_file(package, generated.out);
  const std::string store = dir.file("store");
  const auto persisted = run_tool({"persist-creator", package, "--store-dir", store});
  ASSERT_EQ(persisted.exit_code, 0) << persisted.err;
  const std::string room_id = persisted.out.substr(persisted.out.find(":\"room_") + 2, 17);

  const std::vector<std::string> commands[] = {
      {"import-full", package},
      {"load-creator", room_id, "--store-dir", store},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const auto piped = run_tool(args);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    ASSERT_NE(piped.out.find(created_at), std::string::npos) << piped.out;
    Terminal terminal;
    Options o;
    o.stdout_fd = terminal.terminal_fd();
    const auto shown = run_tool(args, o);
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    const std::string expected = replaced(piped.out, created_at, escaped);
    EXPECT_TRUE(terminal.wait_for(expected, 20s)) << terminal.text();
    EXPECT_EQ(terminal.text(), expected);
  }
  // A new package each time: the escapes are there, the raw characters are not.
  Terminal terminal;
  Options o;
  o.stdout_fd = terminal.terminal_fd();
  ASSERT_EQ(run_tool({"generate", "--created-at", created_at}, o).exit_code, 0);
  EXPECT_TRUE(terminal.wait_for("\"" + escaped + "\"", 20s)) << terminal.text();
  EXPECT_EQ(terminal.text().find(created_at), std::string::npos);
}

// A server's reply is quoted up to 4096 bytes, with its full size, on a pipe as on a terminal.
TEST_F(OnTerminal, HugeRepliesAreQuotedShortOnEveryStream) {
  WakuNode node;
  node.control(R"({"fail":{"kind":"publish","status":503,"body":"0123456789","repeat":3000000}})");
  Options piped;
  piped.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  const auto r = run_tool({"send", "--room", kInvite, "--message", "x"}, piped);
  EXPECT_EQ(r.exit_code, 1);
  std::string quoted;
  while (quoted.size() < 4096) {
    quoted += "0123456789";
  }
  quoted.resize(4096);
  EXPECT_EQ(r.err, "error: Waku relay returned 503 Service Unavailable: " + quoted +
                       "... (30000000 bytes in all)\n");
}

// A person who forgot the file name is told what the program waits for; a pipe is read silently.
TEST_F(OnTerminal, ReadingStandardInputFromATerminalSaysSo) {
  Terminal keyboard;
  Options o;
  o.stdin_fd = keyboard.terminal_fd();
  Process p(tool({"validate-invite"}), o);
  ASSERT_TRUE(p.wait_for_err("\n", 20s));
  p.signal(SIGKILL);
  p.wait(20s);
  EXPECT_EQ(p.err(), "orvane-elite: reading an invite from standard input (end it with Ctrl+D)\n");
  Options piped_options;
  piped_options.stdin_data = "{}";
  const auto piped = run_tool({"validate-invite"}, piped_options);
  EXPECT_EQ(piped.err.find("reading"), std::string::npos) << piped.err;
}

// Sealing and opening more than 64 MiB show how far they are on a terminal, and clear the line
// before the result; --quiet, or a pipe, shows nothing.
TEST_F(OnTerminal, LargeContentShowsProgressThenClearsIt) {
  TempDir dir;
  const std::string content = dir.file("content");
  e2e::write_file(content, std::string((std::size_t{65} << 20) + 1, 'z'));
  Terminal terminal;
  Options o;
  o.stderr_fd = terminal.terminal_fd();
  const auto sealed = run_tool({"seal", "--file", content, "--output", dir.file("blob")}, o);
  ASSERT_EQ(sealed.exit_code, 0);
  const std::string done = "Sealed blob written to: " + dir.file("blob") + "\n";
  ASSERT_TRUE(terminal.wait_for(done, 20s)) << terminal.text();
  const std::string last = "\rSealing: 100% of 65 MiB";
  const std::string cleared = "\r" + std::string(last.size() - 1, ' ') + "\r";
  EXPECT_EQ(terminal.text().substr(0, 20), "\rSealing: 0% of 65 M");
  EXPECT_NE(terminal.text().find(last + cleared + done), std::string::npos);

  Terminal opening;
  Options open_options;
  open_options.stderr_fd = opening.terminal_fd();
  const std::string key = sealed.out.substr(0, 44);
  const auto opened = run_tool({"open", "--key", key, "--blob", dir.file("blob")}, open_options);
  ASSERT_EQ(opened.exit_code, 0);
  EXPECT_EQ(opened.out.size(), (std::size_t{65} << 20) + 1);
  const std::string open_last = "\rOpening: 100% of 86 MiB";
  ASSERT_TRUE(opening.wait_for(open_last, 20s)) << opening.text();
  EXPECT_TRUE(
      opening.wait_for(open_last + "\r" + std::string(open_last.size() - 1, ' ') + "\r", 20s));

  Terminal quiet;
  Options quiet_options;
  quiet_options.stderr_fd = quiet.terminal_fd();
  const auto silent = run_tool(
      {"seal", "--quiet", "--file", content, "--output", dir.file("blob2")}, quiet_options);
  ASSERT_EQ(silent.exit_code, 0);
  // The program has ended; a mark written after it arrives after anything it wrote, so once the
  // mark is in, the terminal holds all there is.
  ASSERT_EQ(::write(quiet.terminal_fd(), "#", 1), 1);
  ASSERT_TRUE(quiet.wait_for("#", 20s));
  EXPECT_EQ(quiet.text(), "#");
}

// The terminal as a person's keyboard and screen: lines edited and echoed, Ctrl+C and Ctrl+D
// meaning what they mean there.
void make_cooked(const Terminal& terminal) {
  termios t{};
  ASSERT_EQ(::tcgetattr(terminal.terminal_fd(), &t), 0);
  t.c_lflag |= ICANON | ECHO | ISIG;
  ASSERT_EQ(::tcsetattr(terminal.terminal_fd(), TCSANOW, &t), 0);
}

bool echo_on(const Terminal& terminal) {
  termios t{};
  return ::tcgetattr(terminal.terminal_fd(), &t) == 0 && (t.c_lflag & ECHO) != 0;
}

const std::string kTypePrompt = "Type the secret, then Ctrl+D\n";

// A secret typed for `seal --file /dev/stdin` is asked for and never shown; the same content
// from a pipe is read without a word.
TEST_F(OnTerminal, SecretTypedForSealIsNotShown) {
  Terminal keyboard;
  make_cooked(keyboard);
  Options o;
  o.stdin_fd = keyboard.terminal_fd();
  Process p(tool({"seal", "--file", "/dev/stdin", "--quiet"}), o);
  ASSERT_TRUE(p.wait_for_err(kTypePrompt, 20s)) << p.err();
  EXPECT_FALSE(echo_on(keyboard));
  keyboard.type("s3cret words\n\x04");
  ASSERT_EQ(p.wait(20s), std::optional<int>(0)) << p.err();
  EXPECT_TRUE(echo_on(keyboard));
  EXPECT_EQ(p.err(), kTypePrompt);
  EXPECT_EQ(keyboard.text().find("s3cret"), std::string::npos) << keyboard.text();
  const auto newline = p.out().find('\n');
  ASSERT_NE(newline, std::string::npos);
  const auto opened = run_tool(
      {"open", "--blob", p.out().substr(0, newline), "--key", p.out().substr(newline + 1, 44)});
  EXPECT_EQ(opened.out, "s3cret words\n");

  Options piped;
  piped.stdin_data = "s3cret words\n";
  const auto from_pipe = run_tool({"seal", "--file", "/dev/stdin", "--quiet"}, piped);
  EXPECT_EQ(from_pipe.exit_code, 0);
  EXPECT_EQ(from_pipe.err, "");
}

// Ctrl+C, or a SIGTERM from elsewhere, while the secret is being typed ends the program with the
// echo back on: a shell would not turn it back on.
TEST_F(OnTerminal, EchoComesBackWhenSealIsStopped) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Terminal keyboard;
    make_cooked(keyboard);
    Options o;
    o.stdin_fd = keyboard.terminal_fd();
    TempDir dir;
    Process p(tool({"seal", "--file", "/dev/stdin", "--output", dir.file("blob")}), o);
    ASSERT_TRUE(p.wait_for_err(kTypePrompt, 20s)) << p.err();
    EXPECT_FALSE(echo_on(keyboard));
    keyboard.type("half a secr");
    p.signal(sig);
    EXPECT_EQ(p.wait(20s), std::optional<int>(128 + sig));
    EXPECT_TRUE(echo_on(keyboard));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// Content that turned out empty (Ctrl+D pressed at once, or an empty value) is worth a word on
// a terminal; a pipe gets the usual lines only.
TEST_F(OnTerminal, EmptyContentIsPointedOut) {
  const std::string notes =
      "---\nBlob printed on line 1. Key printed on line 2.\nShare the blob via any channel. Share "
      "the key separately via a secure channel.\n";
  const std::string warning = "orvane-elite: warning: the sealed content is empty (0 bytes)\n";
  Terminal keyboard;
  make_cooked(keyboard);
  Options typed;
  typed.stdin_fd = keyboard.terminal_fd();
  typed.stderr_fd = keyboard.terminal_fd();
  Process p(tool({"seal", "--file", "/dev/stdin"}), typed);
  ASSERT_TRUE(keyboard.wait_for(kTypePrompt, 20s)) << keyboard.text();
  keyboard.type("\x04");
  ASSERT_EQ(p.wait(20s), std::optional<int>(0));
  ASSERT_TRUE(keyboard.wait_for(warning, 20s)) << keyboard.text();
  EXPECT_EQ(keyboard.text(), kTypePrompt + notes + warning);

  Terminal screen;
  Options shown;
  shown.stderr_fd = screen.terminal_fd();
  EXPECT_EQ(run_tool({"seal", "--message", ""}, shown).exit_code, 0);
  ASSERT_TRUE(screen.wait_for(warning, 20s)) << screen.text();
  EXPECT_EQ(screen.text(), notes + warning);
  const auto piped = run_tool({"seal", "--message", ""});
  EXPECT_EQ(piped.err, notes);
}

}  // namespace
