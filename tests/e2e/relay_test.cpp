// Room traffic between processes: the built program against the local stand-in of a Waku node
// (tools/waku_node.py), one node per test. A receive run costs two seconds per poll, so each test
// loads the node first and lets one receive run see everything at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"
#include "vectors/vectors.hpp"

namespace {

using e2e::closed_port;
using e2e::Options;
using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using e2e::WakuNode;
using namespace std::chrono_literals;

// The package and invite hold the same room, since messages sent with one are received with the
// other; joiner_state is another file form the tool accepts as a room.
const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
const std::string kPackage = kArtifacts + "package.json";
const std::string kInvite = kArtifacts + "invite.json";
const std::string kJoinerState = kArtifacts + "joiner_state.json";

// The text after `key` in a file of the test data, `length` bytes of it.
std::string value_after(const std::string& text, const std::string& key, std::size_t length) {
  // On a missing key the test records a failure and continues with an empty string, so the caller
  // builds a topic that matches nothing instead of crashing; substr stops early if fewer than
  // `length` bytes follow.
  const auto at = text.find(key);
  EXPECT_NE(at, std::string::npos) << key;
  return at == std::string::npos ? std::string() : text.substr(at + key.size(), length);
}

// Content topics of the reference room, as its independently computed state lists them.
std::string room_topic(const std::string& name) {
  const std::string state = e2e::read_file(kArtifacts + "creator_state.json");
  // For name topic_msg it reads the 64 characters after `"topic_msg": "` and wraps them in the
  // same prefix and suffix as other_room's topic.
  return "/orvane/1/" + value_after(state, "\"" + name + "\": \"", 64) + "/proto";
}

// A second room: the all-zero key of the reference vectors, as a bare `k_room_b64` file.
struct OtherRoom {
  std::string file;
  std::string msg_topic;
};
OtherRoom other_room(const TempDir& dir) {
  const auto fixture = vectors::load_fixture();
  EXPECT_TRUE(fixture) << fixture.error();
  std::string topic_msg_hex;
  // If several vectors share the name, the last wins; if none does, the hex stays empty and the
  // size check below fails.
  for (const auto& v : fixture->derivation_vectors) {
    if (v.name == "all_zero") {
      topic_msg_hex = v.expected.topics.topic_msg_hex;
    }
  }
  EXPECT_EQ(topic_msg_hex.size(), 64u) << "the fixture lacks the all_zero vector";
  OtherRoom room{dir.file("other-room.json"), "/orvane/1/" + topic_msg_hex + "/proto"};
  // Forty-three 'A's and one '=' are 44 base64 characters, encoding 32 bytes.
  e2e::write_file(room.file, R"({"k_room_b64":")" + std::string(43, 'A') + "=\"}");
  return room;
}

// Process takes the whole argv with the program first, unlike run_tool, which is given only the
// tool's arguments.
std::vector<std::string> tool(std::vector<std::string> args) {
  args.insert(args.begin(), e2e::tool_path());
  return args;
}

// The tool falls back to this variable when no --relay-url is given.
Options with_relay_env(const std::string& url) {
  Options o;
  o.env["ORVANE_WAKU_RELAY_URL"] = url;
  return o;
}

// Both send and send-file confirm on stderr and print nothing on stdout.
void expect_sent(const e2e::Run& r, const std::string& err) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
}

// Replaces each "[HH:MM:SS UTC] " by "[T] " after checking that it shows the time of day of
// the receiver's clock between `start` and `end` (seconds since 1970).
std::string strip_times(const std::string& out, std::time_t start, std::time_t end) {
  // Static, so the pattern is compiled once for all calls.
  static const std::regex stamp(R"(\[(\d\d):(\d\d):(\d\d) UTC\] )");
  std::string result;
  auto last = out.cbegin();
  for (std::sregex_iterator it(out.begin(), out.end(), stamp), none; it != none; ++it) {
    const auto& m = *it;
    const long shown = std::stol(m[1]) * 3600 + std::stol(m[2]) * 60 + std::stol(m[3]);
    // Seconds from start's time of day to the shown one, wrapped into 0..86399 so that a run
    // across midnight passes: a start at 23:59:58 (86398) and a shown 00:00:01 (1) give ((1 -
    // 86398) % 86400 + 86400) % 86400 = 3.
    const long since_start = ((shown - static_cast<long>(start % 86400)) % 86400 + 86400) % 86400;
    // Equality is allowed because time() counts whole seconds.
    EXPECT_LE(since_start, static_cast<long>(end - start)) << m.str();
    // Text before the stamp is kept and the stamp is replaced; last moves past it, so the
    // remainder is appended once after the loop.
    result.append(last, m[0].first).append("[T] ");
    last = m[0].second;
  }
  return result.append(last, out.cend());
}

// Stops a receive run with Ctrl+C and gives its exit status.
int interrupt(Process& p) {
  p.signal(SIGINT);
  // A run still going after 20 s gives -1.
  return p.wait(20s).value_or(-1);
}

TEST(Relay, MessagesCrossBetweenProcesses) {
  TempDir dir;
  WakuNode node({"--duplicates"});  // every poll hands out everything again
  // The reference room's message topic, where every case below is made to arrive.
  const std::string topic = room_topic("topic_msg");
  const OtherRoom other = other_room(dir);
  const Options env = with_relay_env(node.url());
  auto send = [&](const std::string& room, const std::string& message) {
    expect_sent(run_tool({"send", "--room", room, "--message", message}, env), "Message sent.\n");
  };

  // Loaded before the receiver starts, so that its first poll sees it all in this order.
  send(kPackage, "tampered on the way");
  // Moves the tampered message back onto its own topic with its last byte flipped, producing the
  // first AES-GCM error.
  node.control(R"({"move":{"from":")" + topic + R"(","to":")" + topic +
               R"(","mutate":"flip_last_byte"}})");
  send(other.file, "meant for another room");
  // The other room's message lands on this topic under a key the receiver lacks, producing the
  // second AES-GCM error.
  node.control(R"({"move":{"from":")" + other.msg_topic + R"(","to":")" + topic + R"("}})");
  // Five raw elements: one without a payload, one whose payload has characters outside base64, one
  // numeric payload, one bare string and one short payload. The expected output shows that only
  // the short one leaves a line; the others pass without a word.
  node.control(R"({"inject":{"topic":")" + topic +
               R"(","elements":[{"contentTopic":"x"},{"payload":"!!"},{"payload":5},"aGk=",)"
               R"({"payload":")" +
               std::string(36, 'A') + R"("}]}})");  // 27 zero bytes: too short
  send(kInvite, "hello from the joiner");
  // An empty message, sent with a joiner's state file as the room, is expected as a stamp followed
  // by nothing.
  send(kJoinerState, "");
  // A bare key file; its message is among those received with the package, so the key it holds
  // must be the reference room's.
  e2e::write_file(dir.file("bare.json"),
                  R"({"k_room_b64":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8="})");
  send(dir.file("bare.json"), "two\nlines");
  // A message that starts with '-' must be taken as the value of --message, not as a flag.
  send(kInvite, "-x");
  send(kInvite,
       "gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x8C\x8D");
  // 0xFF never occurs in UTF-8, so on POSIX the receiver reports the size instead of the bytes.
  send(kInvite, "\xFF\xFE");
  // Thirteen: the two moved messages, the five injected elements and six later sends.
  EXPECT_EQ(node.cached(topic), 13);

  const std::time_t start = std::time(nullptr);
  // No environment is passed, so the URL comes only from the flag; despite its doubled trailing
  // slash, the receiver must still reach the node.
  Process receiver(tool({"receive", "--room", kPackage, "--relay-url", node.url() + "//"}));
  // With --duplicates every poll hands all thirteen out again, yet each message is expected once,
  // so the receiver must drop repeats across the three polls.
  ASSERT_TRUE(node.wait_for_count("poll", 3)) << receiver.err();
  // Ctrl+C twice while a poll is under way: the run drops that poll and stops in order; neither
  // Ctrl+C ends the process by force.
  node.control(R"({"delay":{"kind":"poll","seconds":4}})");
  // Waits until the node is holding a poll, so both signals arrive mid-request.
  ASSERT_TRUE(node.wait_for_count("held", 1));
  receiver.signal(SIGINT);
  receiver.signal(SIGINT);
  EXPECT_EQ(receiver.wait(20s), 0);
  const std::time_t end = std::time(nullptr);

  EXPECT_EQ(
      strip_times(receiver.out(), start, end),
      std::string("[T] hello from the joiner\n"
                  "[T] \n"
                  "[T] two\nlines\n"
                  "[T] -x\n"
                  "[T] gr\xC3\xBC\xC3\x9F"
                  "e \xF0\x9F\x8C\x8D\n") +
          // A Windows command line is UTF-16: the sender got two U+FFFD for the bytes.
          (e2e::kToolIsWindows ? "[T] \xEF\xBF\xBD\xEF\xBF\xBD\n" : "[T] <binary: 2 bytes>\n"));
  EXPECT_EQ(receiver.err(),
            "Listening for messages (Ctrl+C to stop)...\n"
            "decrypt error (skipping): AES-256-GCM decryption failed: wrong key or tampered "
            "envelope\n"
            "decrypt error (skipping): AES-256-GCM decryption failed: wrong key or tampered "
            "envelope\n"
            "decrypt error (skipping): envelope too short: expected at least 28 bytes, got 27\n"
            "\nStopped.\n");
}

// Fourteen items reach the file topic: six files sent honestly and eight hand-made records; the
// expected stderr lists the outcome of each in sending order.
TEST(Relay, FilesCrossBetweenProcesses) {
  TempDir dir;
  TempDir out;
  TempDir elsewhere;
  WakuNode node({"--duplicates"});
  const std::string msg_topic = room_topic("topic_msg");
  const std::string file_topic = room_topic("topic_file");
  const Options env = with_relay_env(node.url());
  // Creates parent directories so that a/ and b/ can hold the same name; `shown` is the base name
  // the tool is expected to report.
  auto send_file = [&](const std::string& path, const std::string& content,
                       const std::string& shown) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    e2e::write_file(path, content);
    expect_sent(run_tool({"send-file", "--room", kInvite, "--file", path}, env),
                "File sent: " + shown + " (" + std::to_string(content.size()) + " bytes)\n");
  };
  // Exactly 65536 bytes, the largest size accepted, since SetUpFailures rejects 65537. Each byte
  // is the low byte of i * 131 + 7; for example, i = 2 gives 269, stored as 13.
  std::string big(65536, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 131 + 7);
  }
  send_file(dir.file("report.txt"), "quarterly numbers\n", "report.txt");
  send_file(dir.file("empty.bin"), "", "empty.bin");
  send_file(dir.file("big.bin"), big, "big.bin");
  // Two files with one base name: the later one is expected to overwrite the earlier, leaving
  // "second".
  send_file(dir.file("a/dup.txt"), "first version", "dup.txt");
  send_file(dir.file("b/dup.txt"), "second", "dup.txt");
  send_file(dir.file("link.txt"), "through a planted link", "link.txt");
  // wine shows the host's links to Windows programs as what they point to: planting one is a
  // test of the POSIX build only.
  if (!e2e::kToolIsWindows) {
    // The output directory gets a link.txt pointing at a not yet existing file elsewhere; the
    // receiver must refuse to write through it, and the target must stay absent.
    ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), (out.path() + "/link.txt").c_str()), 0);
  }

  // Records no honest sender writes, encrypted under the room's key (the message key is the
  // file key) and moved onto the file topic.
  for (const std::string record : {
           R"({"filename":"../escape.txt","size":1,"data":"YQ=="})",
           R"({"filename":"","size":1,"data":"YQ=="})",
           R"({"filename":"short.txt","size":10,"data":"MTIzNDU2Nzg5"})",
           R"({"filename":"bad.txt","size":3,"data":"YW-j"})",
           R"({"filename":"nul\u0000.txt","size":1,"data":"YQ=="})",
           R"({"filename":".","size":1,"data":"YQ=="})",
           R"({"filename":"C:\\evil\\win.txt","size":2,"data":"b2s="})",
           "just a chat message",
       }) {
    expect_sent(run_tool({"send", "--room", kInvite, "--message", record}, env), "Message sent.\n");
  }
  node.control(R"({"move":{"from":")" + msg_topic + R"(","to":")" + file_topic + R"("}})");
  // Fourteen: the six files sent and the eight moved records.
  EXPECT_EQ(node.cached(file_topic), 14);

  // The room comes from the creator's state while the senders used the invite; files arriving
  // shows that both yield the same file key.
  Process receiver(tool({"receive-files", "--room", kArtifacts + "creator_state.json",
                         "--output-dir", out.path()}),
                   env);
  ASSERT_TRUE(node.wait_for_count("poll", 2)) << receiver.err();
  EXPECT_EQ(interrupt(receiver), 0);

  const std::string o = out.path() + "/";
  EXPECT_EQ(receiver.out(), "");
  const std::string first =
      "Listening for files (Ctrl+C to stop)...\n"
      "File received: report.txt (18 bytes) \u2192 " +
      o +
      "report.txt\n"
      "File received: empty.bin (0 bytes) \u2192 " +
      o +
      "empty.bin\n"
      "File received: big.bin (65536 bytes) \u2192 " +
      o +
      "big.bin\n"
      "File received: dup.txt (13 bytes) \u2192 " +
      o +
      "dup.txt\n"
      "File received: dup.txt (6 bytes) \u2192 " +
      o + "dup.txt\n" +
      (e2e::kToolIsWindows ? "File received: link.txt (22 bytes) \u2192 " + o + "link.txt\n"
                           : "failed to write '" + o +
                                 "link.txt': Too many levels of symbolic links (os error 40)\n") +
      "decrypt error (skipping): filename contains '..': path traversal rejected\n"
      "decrypt error (skipping): filename is empty after sanitization\n"
      "file data error (skipping): file size mismatch: envelope says 10 bytes, data is 9 "
      "bytes\n"
      "file data error (skipping): invalid base64 in file envelope data: Invalid symbol 45, "
      "offset 2.\n"
      "failed to write '" +
      o + "nul" + std::string(1, '\0') +
      ".txt': file name contains a NUL byte\n"
      "failed to write '" +
      o +
      ".': Is a directory (os error 21)\n"
      "File received: win.txt (2 bytes) \u2192 " +
      o +
      "win.txt\n"
      "decrypt error (skipping): invalid file envelope JSON: expected value at line 1 "
      "column 1\n";
  // A file that could not be written is not taken as received: when the node's duplicate of it
  // came before the stop, it was tried again, and failed again.
  const std::string retried =
      (e2e::kToolIsWindows ? std::string()
                           : "failed to write '" + o +
                                 "link.txt': Too many levels of symbolic links (os error 40)\n") +
      "failed to write '" + o + "nul" + std::string(1, '\0') +
      ".txt': file name contains a NUL byte\nfailed to write '" + o +
      ".': Is a directory (os error 21)\n";
  const std::string err = receiver.err();
  // Files written once are not expected again; only the failed writes may repeat, as a single
  // block.
  EXPECT_TRUE(err == first + "\nStopped.\n" || err == first + retried + "\nStopped.\n") << err;
  EXPECT_EQ(e2e::read_file(o + "report.txt"), "quarterly numbers\n");
  EXPECT_EQ(e2e::read_file(o + "empty.bin"), "");
  EXPECT_EQ(e2e::read_file(o + "big.bin"), big);
  EXPECT_EQ(e2e::read_file(o + "dup.txt"), "second");
  EXPECT_EQ(e2e::read_file(o + "win.txt"), "ok");
  // Neither the link's target nor a file above the output directory may exist.
  EXPECT_FALSE(e2e::file_exists(elsewhere.file("target")));
  EXPECT_FALSE(e2e::file_exists(out.path() + "/../escape.txt"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // link.txt is listed on both systems: as the planted link on POSIX and as the written file on
  // Windows. There is no entry for '.' or for the NUL name.
  EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "dup.txt", "empty.bin", "link.txt",
                                             "report.txt", "win.txt"}));
}

// File names are UTF-8 from the sender's path to the receiver's disk. Names a room member may
// send that Windows cannot hold as given fail their own write there rather than opening a
// device, naming a stream of another file or landing under a shortened name; elsewhere they
// are ordinary names.
TEST(Relay, ReceivedNamesLandAsGivenOrFailWhereWindowsCannotHoldThem) {
  TempDir in;
  TempDir out;
  WakuNode node;
  const Options env = with_relay_env(node.url());
  // A non-ASCII name sent through send-file; the confirmation and the file on disk must carry it
  // byte for byte.
  const std::string utf8_name = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt";
  e2e::write_file(in.file(utf8_name), "ok");
  expect_sent(run_tool({"send-file", "--room", kInvite, "--file", in.file(utf8_name)}, env),
              "File sent: " + utf8_name + " (2 bytes)\n");
  // Names a room member might send; the last two only resemble device names and are expected to be
  // written on every system.
  const struct {
    const char* name;
    const char* windows_fault;  // nullptr: written on every system
  } cases[] = {
      {"CON", "file name is a Windows device name"},
      {"nul.txt", "file name is a Windows device name"},
      {"Com1.log", "file name is a Windows device name"},
      {"notes.", "file name ends with a dot or a blank, which Windows drops"},
      {"report.txt:hidden", "file name contains a character Windows does not allow"},
      {"why?.txt", "file name contains a character Windows does not allow"},
      {"CONSOLE.txt", nullptr},
      {"com10", nullptr},
  };
  for (const auto& c : cases) {
    // Names are spliced into the JSON unescaped, which works only while none contains a quote or a
    // backslash.
    const std::string record =
        std::string(R"({"filename":")") + c.name + R"(","size":2,"data":"b2s="})";
    expect_sent(run_tool({"send", "--room", kInvite, "--message", record}, env), "Message sent.\n");
  }
  node.control(R"({"move":{"from":")" + room_topic("topic_msg") + R"(","to":")" +
               room_topic("topic_file") + R"("}})");

  Process receiver(tool({"receive-files", "--room", kInvite, "--output-dir", out.path()}), env);
  ASSERT_TRUE(node.wait_for_count("poll", 2)) << receiver.err();
  EXPECT_EQ(interrupt(receiver), 0);

  const std::string o = out.path() + "/";
  // The expected lines follow the order of sending: the send-file first, then each case.
  std::string expected = "Listening for files (Ctrl+C to stop)...\nFile received: " + utf8_name +
                         " (2 bytes) \u2192 " + o + utf8_name + "\n";
  std::vector<std::string> written{utf8_name};
  for (const auto& c : cases) {
    if (e2e::kToolIsWindows && c.windows_fault != nullptr) {
      expected += "failed to write '" + o + c.name + "': " + c.windows_fault + "\n";
    } else {
      expected +=
          std::string("File received: ") + c.name + " (2 bytes) \u2192 " + o + c.name + "\n";
      written.push_back(c.name);
    }
  }
  EXPECT_EQ(receiver.err(), expected + "\nStopped.\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    names.push_back(entry.path().filename().string());
    // Every file written, whatever its name, must hold the two bytes each record carried.
    EXPECT_EQ(e2e::read_file(entry.path().string()), "ok") << names.back();
  }
  std::sort(names.begin(), names.end());
  std::sort(written.begin(), written.end());
  // Directory and expected names must match exactly, so no shortened or extra name may appear on
  // Windows.
  EXPECT_EQ(names, written);
}

// Failed polls are reported, one line each, and the loop goes on.
TEST(Relay, PollFaultsAreReportedAndSurvived) {
  // Four queued poll failures; the expected stderr lists them in the order queued, one line each.
  WakuNode node({"--null-when-empty",  //
                 "--control", R"({"fail":{"kind":"poll","status":500}})", "--control",
                 R"({"fail":{"kind":"poll","status":503,"body":"node busy"}})", "--control",
                 R"({"fail":{"kind":"poll","status":200,"body":"{\"messages\":[]}"}})", "--control",
                 R"({"fail":{"kind":"poll","status":204}})"});
  Process receiver(tool({"receive", "--room", kInvite}), with_relay_env(node.url()));
  // Five polls: the four failures and at least one more, which shows that the loop kept going.
  ASSERT_TRUE(node.wait_for_count("poll", 5)) << receiver.err();
  EXPECT_EQ(interrupt(receiver), 0);
  EXPECT_EQ(receiver.out(), "");
  // A 200 whose body is an object instead of a list and a 204 with no body both fail at parsing,
  // not at the status check.
  EXPECT_EQ(receiver.err(),
            "Listening for messages (Ctrl+C to stop)...\n"
            "poll error: Waku relay returned 500 Internal Server Error: \n"
            "poll error: Waku relay returned 503 Service Unavailable: node busy\n"
            "poll error: failed to parse Waku response: invalid type: map, expected a sequence "
            "at line 1 column 0\n"
            "poll error: failed to parse Waku response: EOF while parsing a value at line 1 "
            "column 0\n"
            "\nStopped.\n");
}

TEST(Relay, PublishReplies) {
  WakuNode node;
  const std::string topic = room_topic("topic_msg");
  // Four publish replies queued in order: two errors, then two success codes other than 200.
  node.control(R"({"fail":{"kind":"publish","status":500,"body":"Failed to publish: timedout"}})");
  node.control(R"({"fail":{"kind":"publish","status":500}})");
  node.control(R"({"fail":{"kind":"publish","status":201}})");
  node.control(R"({"fail":{"kind":"publish","status":204}})");
  // The URL's trailing slash must not stop the publish from reaching the node.
  const std::vector<std::string> send = {"send", "--room",      kInvite,         "--message",
                                         "m",    "--relay-url", node.url() + "/"};
  const auto failed = run_tool(send);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err,
            "error: Waku relay returned 500 Internal Server Error: Failed to publish: "
            "timedout\n");
  const auto empty = run_tool(send);
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "error: Waku relay returned 500 Internal Server Error: \n");
  expect_sent(run_tool(send), "Message sent.\n");  // 201
  expect_sent(run_tool(send), "Message sent.\n");  // 204
  expect_sent(run_tool(send), "Message sent.\n");  // the node's own 200 "OK"
  // Only the three accepted sends reach the cache, while the node counts all five publish
  // requests.
  EXPECT_EQ(node.cached(topic), 1);
  EXPECT_EQ(node.count("publish"), 5);

  const std::vector<std::string> send_file = {"send-file", "--room",      kInvite,   "--file",
                                              kInvite,     "--relay-url", node.url()};
  // The next publish is refused, this time from send-file.
  node.control(R"({"fail":{"kind":"publish","status":400,"body":"Failed to publish: x"}})");
  const auto refused = run_tool(send_file);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "error: Waku relay returned 400 Bad Request: Failed to publish: x\n");
  // invite.json itself is sent as the file; the reported size is its length on disk.
  expect_sent(
      run_tool(send_file),
      "File sent: invite.json (" + std::to_string(e2e::read_file(kInvite).size()) + " bytes)\n");
  EXPECT_EQ(node.cached(room_topic("topic_file")), 1);
}

TEST(Relay, NodeDown) {
  // The refused-connection pattern below expects nothing to listen on this port.
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  TempDir out;
  // A regex: the dots are escaped, and the port and elapsed milliseconds vary between runs.
  const std::string refused =
      "Couldn't connect to server: Failed to connect to 127\\.0\\.0\\.1 port [0-9]+ after [0-9]+ "
      "ms: Couldn't connect to server\n";
  const struct {
    std::vector<std::string> args;
    std::string err;  // a pattern
  } cases[] = {
      {{"send", "--room", kInvite, "--message", "m"}, "error: Waku relay POST failed: " + refused},
      {{"send-file", "--room", kInvite, "--file", kInvite},
       "error: Waku relay POST failed: " + refused},
      {{"receive", "--room", kInvite},
       "error: relay subscription failed: Waku relay subscription POST failed: " + refused},
      {{"receive-files", "--room", kInvite, "--output-dir", out.path()},
       "error: relay subscription failed: Waku relay subscription POST failed: " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = run_tool(c.args, with_relay_env(url));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // regex_match must cover the whole text, trailing newline included.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

TEST(Relay, SubscriptionRefused) {
  WakuNode node({"--control", R"({"fail":{"kind":"subscribe","status":500,"body":"no"}})"});
  TempDir out;
  const auto r = run_tool(
      {"receive-files", "--room", kPackage, "--output-dir", out.path(), "--relay-url", node.url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: relay subscription failed: Waku relay subscription returned 500 Internal "
            "Server Error: no\n");
  // A refused subscription ends the run before any poll.
  EXPECT_EQ(node.count("poll"), 0);
}

// Where the relay URL comes from, and the checks made before any room file is read.
TEST(Relay, SetUpFailures) {
  TempDir dir;
  const std::string missing = dir.file("missing.json");
  // One byte over the 65536-byte limit.
  e2e::write_file(dir.file("big.bin"), std::string(65537, 'x'));
  // '..' inside a name, not only as a path component, is rejected.
  e2e::write_file(dir.file("a..b"), "x");
  e2e::write_file(dir.file("\xFF"), "x");
  e2e::write_file(dir.file("plain"), "x");
  // Valid JSON that holds a room id but no room key.
  e2e::write_file(dir.file("not-a-room.json"), R"({"room_id":"room_ca2a4fe727fa"})");
  const std::string need_url = "error: --relay-url or ORVANE_WAKU_RELAY_URL required\n";
  const std::string unset = "\x01";  // stands for "leave the variable unset"
  // The cases show the order of checks: flags first, then the relay URL, then the file to send or
  // the output directory, and the room file last. An empty URL counts as given and fails only at
  // the request, and a trailing --relay-url with no value leaves the variable to decide.
  const struct {
    std::vector<std::string> args;
    std::string env;
    std::string err;
  } cases[] = {
      {{"send", "--room", missing, "--message", "m"}, unset, need_url},
      {{"receive", "--room", missing}, unset, need_url},
      {{"send-file", "--room", missing, "--file", missing}, unset, need_url},
      {{"receive-files", "--room", missing, "--output-dir", missing}, unset, need_url},
      {{"send", "--room", missing, "--message", "m", "--relay-url"}, unset, need_url},
      {{"send", "--room", missing, "--message"},
       unset,
       "error: flag '--message' requires a value\n"},
      {{"receive-files", "--room", missing},
       unset,
       "error: required flag '--output-dir' not provided\n"},
      {{"send", "--room", missing, "--message", "m", "--relay-url"},
       "x",
       "error: failed to read '" + missing + "': No such file or directory (os error 2)\n"},
      {{"send", "--room", kInvite, "--message", "m"},
       "",
       "error: Waku relay POST failed: URL using bad/illegal format or missing URL\n"},
      {{"receive", "--room", kInvite},
       "///",
       "error: relay subscription failed: Waku relay subscription POST failed: URL using "
       "bad/illegal format or missing URL\n"},
      {{"send", "--room", dir.file("not-a-room.json"), "--message", "m"},
       "x",
       "error: could not extract k_room from file (not a valid package, invite, or materialized "
       "state)\n"},
      {{"send-file", "--room", missing, "--file", missing},
       "x",
       "error: failed to read file '" + missing + "': No such file or directory (os error 2)\n"},
      {{"send-file", "--room", missing, "--file", dir.file("big.bin")},
       "x",
       "error: file too large: 65537 bytes exceeds maximum 65536 bytes (64 KB)\n"},
      {{"send-file", "--room", missing, "--file", dir.file("\xFF")},
       "x",
       "error: cannot extract filename from '" + dir.file("\xFF") + "'\n"},
      {{"send-file", "--room", kInvite, "--file", dir.file("a..b")},
       "x",
       "error: filename contains '..': path traversal rejected\n"},
      {{"receive-files", "--room", missing, "--output-dir", dir.file("plain")},
       "x",
       "error: output directory does not exist: " + dir.file("plain") + "\n"},
      {{"receive-files", "--room", missing, "--output-dir", missing},
       "x",
       "error: output directory does not exist: " + missing + "\n"},
      {{"receive", "--room", dir.path()},
       "x",
       "error: failed to read '" + dir.path() + "': Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back() + " env " + c.env);
    // A Windows command line is UTF-16: bytes that are not UTF-8 never reach the program.
    if (e2e::kToolIsWindows && c.err.find('\xFF') != std::string::npos) {
      continue;
    }
    Options o;
    // An empty string is still set; only the marker leaves the variable out.
    if (c.env != unset) {
      o.env["ORVANE_WAKU_RELAY_URL"] = c.env;
    }
    const auto r = run_tool(c.args, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Ctrl+C while the node holds a request unanswered stops the run at once, with "Stopped." and
// status 0, instead of after the request's time-out (10 s for a poll, 15 s for the subscription,
// 15 s for an archive request of the catch-up).
// How long it takes is measured by bench/stalled_request_bench.sh.
TEST(Relay, CtrlCCutsAStalledRequestShort) {
  TempDir out;
  const std::string messages = "Listening for messages (Ctrl+C to stop)...\n";
  const std::string files = "Listening for files (Ctrl+C to stop)...\n";
  const struct {
    std::vector<std::string> args;
    std::string stalled;  // the kind of request the node holds
    std::string err;
    bool archive = false;  // the node keeps an archive
  } cases[] = {
      {{"receive", "--room", kPackage, "--since", "1h"}, "store", messages + "\nStopped.\n", true},
      {{"receive-files", "--room", kPackage, "--output-dir", out.path(), "--since", "1h"},
       "store",
       files + "\nStopped.\n",
       true},
      {{"receive", "--room", kPackage}, "poll", messages + "\nStopped.\n"},
      {{"receive", "--room", kPackage}, "subscribe", "\nStopped.\n"},
      {{"receive-files", "--room", kPackage, "--output-dir", out.path()},
       "poll",
       files + "\nStopped.\n"},
      {{"receive-files", "--room", kPackage, "--output-dir", out.path()},
       "subscribe",
       "\nStopped.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + ", stalled in a " + c.stalled);
    std::vector<std::string> options = {"--control",
                                        R"({"hang":{"kind":")" + c.stalled + R"(","seconds":60}})"};
    // With --since, catch-up goes through the archive first, so the store request is the one held.
    if (c.archive) {
      options.push_back("--store");
    }
    WakuNode node(options);
    Process p(tool(c.args), with_relay_env(node.url()));
    // Waits until the node holds the chosen request, so the signal lands while it is unanswered.
    ASSERT_TRUE(node.wait_for_count("held", 1)) << p.err();
    const auto sent = std::chrono::steady_clock::now();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(3s), std::optional<int>(0));
    // Under 1 s, far below any time-out named above.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_EQ(p.out(), "");
    // When the subscription stalls, no Listening line is expected, so the subscription comes
    // before that line.
    EXPECT_EQ(p.err(), c.err);
  }
}

// The one test that waits for a time-out: a node that never answers a publish.
TEST(Relay, HungPublishGivesUpAfterFifteenSeconds) {
  WakuNode node({"--control", R"({"hang":{"kind":"publish","seconds":60}})"});
  const auto r = run_tool({"send", "--room", kInvite, "--message", "m", "--relay-url", node.url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // 1[0-9]{4} admits 10000 to 19999 ms, around the fifteen seconds named in the test.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("error: Waku relay POST failed: Timeout was reached: Operation timed out "
                        "after 1[0-9]{4} milliseconds with 0 bytes received\n")))
      << r.err;
}

}  // namespace
