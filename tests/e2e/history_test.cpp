// The node's archive from the outside: the built program against the stand-in Waku node with
// --store, which archives every message published to it and can answer like a hostile archive.
// Messages are published straight to the stand-in (sealed by the library), so that a test does
// not pay one process per message.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "harness.hpp"
#include "platform/crypto.hpp"
#include "platform/random.hpp"
#include "relay/envelope.hpp"
#include "relay/file_transfer.hpp"
#include "relay/node_client.hpp"
#include "stand_ins.hpp"

namespace {

using e2e::Options;
using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using e2e::WakuNode;
using namespace std::chrono_literals;

const std::string kPackage = TEST_DATA_DIR "/artifacts/package.json";
const std::string kInvite = TEST_DATA_DIR "/artifacts/invite.json";

std::vector<std::string> tool(std::vector<std::string> args) {
  args.insert(args.begin(), e2e::tool_path());
  return args;
}

Options at(const WakuNode& node) {
  Options o;
  o.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  return o;
}

int port_of(const WakuNode& node) {
  const std::string url = node.url();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// The reference room's key, topics and sealing, as a sender holds them.
struct Room {
  Room() {
    auto k = relay::extract_k_room(e2e::read_file(kInvite));
    EXPECT_TRUE(k) << k.error();
    key = relay::derive_message_key(k->bytes());
    messages = relay::content_topic(relay::derive_topic_msg_hex(k->bytes()));
    files = relay::file_content_topic(relay::derive_topic_file_hex(k->bytes()));
  }
  relay::Secret32 key;
  std::string messages;
  std::string files;
};

void publish(const WakuNode& node, const std::string& topic, const base::Bytes& envelope) {
  const std::string body = R"({"contentTopic":")" + topic + R"(","payload":")" +
                           base::b64::encode(envelope, base::b64::Alphabet::Standard) + "\"}";
  const auto reply = e2e::http_exchange(port_of(node), "POST", "/relay/v1/auto/messages", body);
  ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
}

void say(const WakuNode& node, const Room& room, const std::string& text) {
  publish(node, room.messages,
          *relay::encrypt(room.key.span(), base::as_bytes(text), platform::os_random()));
}

void send_file(const WakuNode& node, const Room& room, const std::string& name,
               const std::string& content) {
  publish(
      node, room.files,
      *relay::encrypt_file(room.key.span(), name, base::as_bytes(content), platform::os_random()));
}

// Lines of the form "[HH:MM:SS UTC] text": the texts, in order.
std::vector<std::string> texts_of(const std::string& out) {
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
    const std::string line = out.substr(start, end - start);
    EXPECT_TRUE(line.size() > 15 && line[0] == '[' && line.substr(9, 6) == " UTC] ") << line;
    texts.push_back(line.size() > 15 ? line.substr(15) : line);
    start = end + 1;
  }
  return texts;
}

// Sent while nobody listened, more than the node's cache keeps: --since brings every one,
// once, in order, with its sending time, the files too, and then what is sent live.
TEST(Archive, SinceCatchesUpOnEverythingOnceThenGoesOnLive) {
  WakuNode node({"--store"});
  const Room room;
  std::vector<std::string> sent;
  for (int i = 0; i < 70; ++i) {
    sent.push_back(std::string("message ").append(std::to_string(i)));
    say(node, room, sent.back());
  }
  const std::string names[] = {"f0.txt", "f1.txt", "f2.txt"};
  const std::string contents[] = {"first file", std::string(60000, 'x'), ""};
  for (int i = 0; i < 3; ++i) {
    send_file(node, room, names[i], contents[i]);
  }
  TempDir inbox;
  Process messages(tool({"receive", "--room", kPackage, "--since", "10m"}), at(node));
  Process files(
      tool({"receive-files", "--room", kPackage, "--output-dir", inbox.path(), "--since", "10m"}),
      at(node));
  ASSERT_TRUE(messages.wait_for_out("message 69\n", 20s)) << messages.err();
  ASSERT_TRUE(files.wait_for_err("f2.txt", 20s)) << files.err();
  say(node, room, "live");
  ASSERT_TRUE(messages.wait_for_out("] live\n", 20s)) << messages.err();
  std::this_thread::sleep_for(2500ms);  // one more poll, which must bring nothing twice
  messages.signal(SIGINT);
  files.signal(SIGINT);
  ASSERT_EQ(messages.wait(20s), std::optional<int>(0));
  ASSERT_EQ(files.wait(20s), std::optional<int>(0));
  sent.push_back("live");
  EXPECT_EQ(texts_of(messages.out()), sent);
  EXPECT_NE(messages.err().find("recovered 70 messages sent between "), std::string::npos)
      << messages.err();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e2e::read_file(inbox.file(names[i])), contents[i]);
  }
  EXPECT_NE(files.err().find("recovered 3 files sent between "), std::string::npos) << files.err();
}

// A node that keeps no archive: said once, on a pipe too since --since was asked for, and the
// run goes on live with its usual end. 412 is nwaku's answer without --store, 404 a node that
// has no such route.
TEST(Archive, ANodeWithoutOneIsSaidOnceAndTheRunGoesOn) {
  struct Case {
    std::vector<std::string> options;
    std::string control;
    std::string answer;
  };
  const Case cases[] = {
      {{}, "", "404 Not Found"},
      {{"--store"},
       R"({"fail":{"kind":"store","status":412,"body":"No suitable service peer & no discovery method"}})",
       "412 Precondition Failed: No suitable service peer & no discovery method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    WakuNode node(c.options);
    if (!c.control.empty()) {
      node.control(c.control);
    }
    const Room room;
    Process receiver(tool({"receive", "--room", kPackage, "--since", "1h"}), at(node));
    ASSERT_TRUE(receiver.wait_for_err("Listening", 20s));
    say(node, room, "hello");
    ASSERT_TRUE(receiver.wait_for_out("] hello\n", 20s)) << receiver.err();
    receiver.signal(SIGINT);
    ASSERT_EQ(receiver.wait(20s), std::optional<int>(0));
    EXPECT_EQ(receiver.err(), "Listening for messages (Ctrl+C to stop)...\nnote: the node at " +
                                  node.url() + " keeps no message archive (it answered " +
                                  c.answer + "); start nwaku with --store=true\n\nStopped.\n");
  }
}

// Hostile archives end, are said, and leave the run listening, in bounded time and memory.
TEST(Archive, HostileArchivesAreBoundedAndSaid) {
  struct Case {
    std::string mode;
    std::string said;
  };
  const Case cases[] = {
      {"endless", "stopped after 300 archived messages (--max-history)"},
      {"same_page", "it gave the same page again"},
      {"huge", "the archive sent a page of more than 24 MiB"},
      {"future", "1 message stamped in the future"},
      {"other_topic", "1 message of another topic; skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WakuNode node({"--store"});
    const Room room;
    say(node, room, "archived");
    if (c.mode == "other_topic") {
      publish(node, "/other/1/x/proto", base::Bytes(40, 1));
    }
    node.control(R"({"archive":{"mode":")" + c.mode + R"("}})");
    const auto started = std::chrono::steady_clock::now();
    Process receiver(
        tool({"receive", "--room", kPackage, "--since", "10m", "--max-history", "300"}), at(node));
    ASSERT_TRUE(receiver.wait_for_err(c.said, 60s)) << receiver.err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 45s);
    ASSERT_TRUE(receiver.wait_for_err("Listening", 20s));
    say(node, room, "live");
    ASSERT_TRUE(receiver.wait_for_out("] live\n", 20s)) << receiver.err();
    receiver.signal(SIGINT);
    ASSERT_EQ(receiver.wait(20s), std::optional<int>(0));
    ASSERT_TRUE(receiver.ended());
    // The sanitizers' shadow memory and quarantine come on top under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(receiver.ended()->usage.ru_maxrss, 2 * 96 * 1024) << "KiB";
#else
    EXPECT_LT(receiver.ended()->usage.ru_maxrss, 96 * 1024) << "KiB";
#endif
  }
}

// receive-files says where files cannot go, at the start and while it runs: a directory that
// takes no files is refused before listening; one moved away and replaced ends the run before
// the next file is written, and no report names a path the file is not at.
TEST(ReceiveFilesDirectory, RefusedWhenUnwritableAndEndedWhenMoved) {
  WakuNode node;
  const Room room;
  TempDir dir;
  const std::string inbox = dir.file("inbox");
  std::filesystem::create_directory(inbox);
  // Not writable: for root, whom no mode stops, a file system mounted read-only.
  const std::string locked = dir.file("locked");
  std::filesystem::create_directory(locked);
  std::string why = "Permission denied (os error 13)";
  bool mounted = false;
  if (::geteuid() == 0) {
    mounted = ::mount("tmpfs", locked.c_str(), "tmpfs", MS_RDONLY, "size=16k") == 0;
    // The Windows build, under wine, knows no read-only file system: access is denied.
    why = e2e::kToolIsWindows ? "Permission denied (os error 13)"
                              : "Read-only file system (os error 30)";
  } else {
    ::chmod(locked.c_str(), 0500);
  }
  if (::geteuid() != 0 || mounted) {
    const auto refused =
        run_tool({"receive-files", "--room", kPackage, "--output-dir", locked}, at(node));
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "error: cannot create files in output directory '" + locked + "': " + why + "\n");
  }
  if (mounted) {
    ::umount(locked.c_str());
  }
  Process receiver(tool({"receive-files", "--room", kPackage, "--output-dir", inbox}), at(node));
  ASSERT_TRUE(receiver.wait_for_err("Listening", 20s));
  EXPECT_TRUE(std::filesystem::is_empty(inbox));  // the probe left nothing
  send_file(node, room, "one.txt", "1");
  ASSERT_TRUE(receiver.wait_for_err("one.txt", 20s));
  std::filesystem::rename(inbox, dir.file("inbox.old"));
  std::filesystem::create_directory(inbox);
  send_file(node, room, "two.txt", "2");
  ASSERT_EQ(receiver.wait(20s), std::optional<int>(1)) << receiver.err();
  EXPECT_EQ(receiver.err(),
            "Listening for files (Ctrl+C to stop)...\nFile received: one.txt (1 bytes) \u2192 " +
                inbox + "/one.txt\nerror: the output directory '" + inbox +
                "' was moved or replaced while receiving; files would not land there\n");
  EXPECT_TRUE(std::filesystem::is_empty(inbox));
  EXPECT_FALSE(std::filesystem::exists(dir.file("inbox.old/two.txt")));
}

// --since last, stopped and started three times while messages arrive between the runs and
// during them: every message is printed once over the three runs, also what the archive's overlap
// brings again, and an envelope captured and published again later is not printed again. The
// state is the user's alone.
TEST(SinceLast, ThreeRunsPrintEveryMessageExactlyOnce) {
  WakuNode node({"--store"});
  const Room room;
  TempDir state;
  Options o = at(node);
  o.env["XDG_STATE_HOME"] = state.path();
  std::vector<std::string> printed;
  const auto run = [&](const std::string& until, const std::function<void()>& during) {
    Process receiver(tool({"receive", "--room", kPackage, "--since", "last"}), o);
    EXPECT_TRUE(receiver.wait_for_err("Listening", 20s)) << receiver.err();
    during();
    EXPECT_TRUE(receiver.wait_for_out("] " + until + "\n", 20s)) << receiver.err();
    std::this_thread::sleep_for(2500ms);  // one more poll, which must bring nothing twice
    receiver.signal(SIGINT);
    EXPECT_EQ(receiver.wait(20s), std::optional<int>(0));
    for (const std::string& text : texts_of(receiver.out())) {
      printed.push_back(text);
    }
    return receiver.err();
  };
  const base::Bytes captured =
      *relay::encrypt(room.key.span(), base::as_bytes(std::string("m1")), platform::os_random());
  publish(node, room.messages, captured);
  say(node, room, "m2");
  const std::string first = run("m3", [&] { say(node, room, "m3"); });
  EXPECT_NE(first.find("note: no mark yet for this room on this machine; catching up the last 24 "
                       "hours\n"),
            std::string::npos)
      << first;
  say(node, room, "m4");
  say(node, room, "m5");
  const std::string second = run("m6", [&] {
    publish(node, room.messages, captured);
    say(node, room, "m6");
  });
  EXPECT_EQ(second.find("no mark yet"), std::string::npos) << second;
  say(node, room, "m7");
  run("m8", [&] {
    publish(node, room.messages, captured);
    say(node, room, "m8");
  });
  EXPECT_EQ(printed, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"}));
  const std::string dir = state.file("orvane-elite");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // POSIX modes are no Windows matter: there the state lives in the user's own profile.
  if (!e2e::kToolIsWindows) {
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++files;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    if (!e2e::kToolIsWindows) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
  }
  EXPECT_EQ(files, 1u);  // the messages' state, and no temporary file left behind
}

// A file that --since last brings again from the archive is not written over the copy an
// earlier run wrote, which the user has edited since; what is new still lands.
TEST(SinceLast, AnArchivedFileAlreadyWrittenIsLeftAsItIs) {
  WakuNode node({"--store"});
  const Room room;
  TempDir state;
  TempDir inbox;
  Options o = at(node);
  o.env["XDG_STATE_HOME"] = state.path();
  const auto receiver = [&] {
    return tool(
        {"receive-files", "--room", kPackage, "--output-dir", inbox.path(), "--since", "last"});
  };
  send_file(node, room, "notes.txt", "first draft");
  {
    Process first(receiver(), o);
    ASSERT_TRUE(first.wait_for_err("File received: notes.txt", 20s)) << first.err();
    first.signal(SIGINT);
    ASSERT_EQ(first.wait(20s), std::optional<int>(0));
  }
  e2e::write_file(inbox.file("notes.txt"), "edited since");
  Process second(receiver(), o);
  ASSERT_TRUE(second.wait_for_err("Listening", 20s)) << second.err();
  send_file(node, room, "later.txt", "later");
  ASSERT_TRUE(second.wait_for_err("File received: later.txt", 20s)) << second.err();
  second.signal(SIGINT);
  ASSERT_EQ(second.wait(20s), std::optional<int>(0));
  EXPECT_EQ(second.err().find("notes.txt"), std::string::npos) << second.err();
  EXPECT_EQ(e2e::read_file(inbox.file("notes.txt")), "edited since");
  EXPECT_EQ(e2e::read_file(inbox.file("later.txt")), "later");
}

// On a terminal, the half-minute's look into the archive that finds nothing is not said: a
// receiver left open in a quiet room stays quiet. The look itself is made.
TEST(Archive, AQuietRoomOnATerminalHearsNoRecoveredNothing) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "a pseudo-terminal is no Windows console";
  }
  WakuNode node({"--store"});
  e2e::Terminal terminal;
  Options o = at(node);
  o.stderr_fd = terminal.terminal_fd();
  Process receiver(tool({"receive", "--room", kPackage}), o);
  ASSERT_TRUE(terminal.wait_for("Listening", 20s));
  // The first look comes 30 s after the start; one wait covers at most 30 s.
  if (!node.wait_for_count("store", 1)) {
    ASSERT_TRUE(node.wait_for_count("store", 1));
  }
  std::this_thread::sleep_for(3s);  // the look's reply handled, and one more poll
  receiver.signal(SIGINT);
  ASSERT_EQ(receiver.wait(20s), std::optional<int>(0));
  const std::string screen = terminal.text();
  EXPECT_NE(screen.find("Stopped."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("recovered"), std::string::npos) << screen;
  EXPECT_EQ(receiver.out(), "");
}

// On a terminal, a relay URL where nothing has listened for 10 s gets one note about where it
// may have gone; the poll errors themselves stay as they were.
TEST(RefusedRelay, ATerminalHearsOnceWhereTheUrlMayHaveGone) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "a pseudo-terminal is no Windows console";
  }
  e2e::Terminal terminal;
  Options o;
  o.stderr_fd = terminal.terminal_fd();
  // Subscribed while the node was there, then the node is gone: a net that ended.
  auto node = std::make_unique<WakuNode>();
  const std::string url = node->url();
  o.env["ORVANE_WAKU_RELAY_URL"] = url;
  Process receiver(tool({"receive", "--room", kPackage}), o);
  ASSERT_TRUE(terminal.wait_for("Listening", 20s));
  node.reset();
  const std::string note = "note: nothing has answered at " + url + " for ";
  ASSERT_TRUE(terminal.wait_for(note, 30s)) << terminal.text();
  ASSERT_TRUE(
      terminal.wait_for("started again, and its URLs change unless it is given --base-port", 5s));
  std::this_thread::sleep_for(5s);
  receiver.signal(SIGINT);
  ASSERT_EQ(receiver.wait(20s), std::optional<int>(0));
  const std::string screen = terminal.text();
  EXPECT_EQ(screen.find(note), screen.rfind(note)) << screen;
}

// A relay URL with a user name and password: the note names the URL without them, and neither a
// terminal nor a pipe ever shows the password.
TEST(RefusedRelay, TheNoteNeverShowsThePassword) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "a pseudo-terminal is no Windows console";
  }
  auto node = std::make_unique<WakuNode>();
  const std::string url = node->url();
  const std::string with_secret = "http://user:secret@" + url.substr(std::string("http://").size());
  e2e::Terminal terminal;
  Options on_terminal;
  on_terminal.stderr_fd = terminal.terminal_fd();
  on_terminal.env["ORVANE_WAKU_RELAY_URL"] = with_secret;
  Options piped;
  piped.env["ORVANE_WAKU_RELAY_URL"] = with_secret;
  Process shown(tool({"receive", "--room", kPackage}), on_terminal);
  Process logged(tool({"receive", "--room", kPackage}), piped);
  ASSERT_TRUE(terminal.wait_for("Listening", 20s));
  ASSERT_TRUE(logged.wait_for_err("Listening", 20s));
  node.reset();
  ASSERT_TRUE(terminal.wait_for("note: nothing has answered at " + url + " for ", 30s))
      << terminal.text();
  ASSERT_TRUE(terminal.wait_for("--base-port\n", 5s)) << terminal.text();
  shown.signal(SIGINT);
  logged.signal(SIGINT);
  ASSERT_EQ(shown.wait(20s), std::optional<int>(0));
  ASSERT_EQ(logged.wait(20s), std::optional<int>(0));
  EXPECT_NE(logged.err().find("poll error: "), std::string::npos) << logged.err();
  EXPECT_EQ(terminal.text().find("secret"), std::string::npos) << terminal.text();
  EXPECT_EQ(logged.err().find("secret"), std::string::npos) << logged.err();
}

}  // namespace
