// Room traffic over a real relay network (tools/wakunet): every person runs the program against
// a node of their own, and messages and files cross between the nodes by the relay protocol.
// Receivers poll every 2 seconds, so each wait below allows many polls but stays bounded.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "wakunet.hpp"

namespace {

using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using e2e::WakuNet;
using namespace std::chrono_literals;

const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
const std::string kAlice = kArtifacts + "package.json";       // the creator
const std::string kBob = kArtifacts + "invite.json";          // a joiner
const std::string kCarol = kArtifacts + "joiner_state.json";  // another joiner's state
constexpr auto kDelivery = 40s;  // from a send to the receiver's line: one poll, normally

// The room's content topic `name` ("topic_msg", "topic_file"), from its independently
// computed state.
std::string room_topic(const std::string& name) {
  const std::string state = e2e::read_file(kArtifacts + "creator_state.json");
  const std::string key = "\"" + name + "\": \"";
  return "/orvane/1/" + state.substr(state.find(key) + key.size(), 64) + "/proto";
}

void send(const std::string& url, const std::string& room, const std::string& message) {
  const auto r = run_tool({"send", "--room", room, "--message", message, "--relay-url", url});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Message sent.\n");
}

void send_file(const std::string& url, const std::string& room, const std::string& path) {
  const auto r = run_tool({"send-file", "--room", room, "--file", path, "--relay-url", url});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

std::unique_ptr<Process> receive(const std::string& url, const std::string& room) {
  auto p = std::make_unique<Process>(
      std::vector<std::string>{e2e::tool_path(), "receive", "--room", room, "--relay-url", url});
  EXPECT_TRUE(p->wait_for_err("Listening", kDelivery)) << p->err();
  return p;
}

std::unique_ptr<Process> receive_files(const std::string& url, const std::string& room,
                                       const std::string& dir) {
  auto p = std::make_unique<Process>(std::vector<std::string>{
      e2e::tool_path(), "receive-files", "--room", room, "--output-dir", dir, "--relay-url", url});
  EXPECT_TRUE(p->wait_for_err("Listening", kDelivery)) << p->err();
  return p;
}

// Ctrl+C, then the exit status.
int interrupt(Process& p) {
  p.signal(SIGINT);
  return p.wait(30s).value_or(-1);
}

std::string without_times(const std::string& out) {
  static const std::regex stamp(R"(\[\d\d:\d\d:\d\d UTC\] )");
  return std::regex_replace(out, stamp, "[T] ");
}

std::string received(const std::string& dir, const std::string& name, std::size_t size) {
  return "File received: " + name + " (" + std::to_string(size) + " bytes) \u2192 " + dir + "/" +
         name + "\n";
}

// Alice, Bob and Carol each on their own node: Bob's message and file reach Alice and Carol,
// Alice's reply reaches Bob and Carol, and every node hands its own person's traffic back too.
TEST(Net, EveryPersonOnTheirOwnNodeGetsEveryMessageAndFile) {
  WakuNet net(3);
  TempDir files;
  TempDir alice_inbox;
  TempDir bob_inbox;
  const std::string alice = net.url(0);
  const std::string bob = net.url(1);
  const std::string carol = net.url(2);
  auto alice_messages = receive(alice, kAlice);
  auto alice_files = receive_files(alice, kAlice, alice_inbox.path());
  auto bob_messages = receive(bob, kBob);
  auto bob_files = receive_files(bob, kBob, bob_inbox.path());
  auto carol_messages = receive(carol, kCarol);

  const std::string agenda = "1. Nothing leaves the room.\n";
  const std::string minutes = "Minutes: agreed.\n";
  e2e::write_file(files.file("agenda.txt"), agenda);
  e2e::write_file(files.file("minutes.txt"), minutes);
  send(bob, kBob, "Hello from Bob");
  send_file(bob, kBob, files.file("agenda.txt"));
  ASSERT_TRUE(alice_messages->wait_for_out("Hello from Bob", kDelivery)) << alice_messages->err();
  send(alice, kAlice, "Welcome, Bob");
  send_file(alice, kAlice, files.file("minutes.txt"));

  const std::string messages = "[T] Hello from Bob\n[T] Welcome, Bob\n";
  for (Process* p : {alice_messages.get(), bob_messages.get(), carol_messages.get()}) {
    EXPECT_TRUE(p->wait_for_out("Welcome, Bob", kDelivery)) << p->err();
    EXPECT_EQ(interrupt(*p), 0);
    EXPECT_EQ(without_times(p->out()), messages);
    EXPECT_EQ(p->err(), "Listening for messages (Ctrl+C to stop)...\n\nStopped.\n");
  }
  for (const auto& [p, inbox] : {std::pair{alice_files.get(), alice_inbox.path()},
                                 std::pair{bob_files.get(), bob_inbox.path()}}) {
    EXPECT_TRUE(p->wait_for_err("File received: minutes.txt", kDelivery)) << p->err();
    EXPECT_EQ(interrupt(*p), 0);
    EXPECT_EQ(p->err(), "Listening for files (Ctrl+C to stop)...\n" +
                            received(inbox, "agenda.txt", agenda.size()) +
                            received(inbox, "minutes.txt", minutes.size()) + "\nStopped.\n");
    EXPECT_EQ(e2e::read_file(inbox + "/agenda.txt"), agenda);
    EXPECT_EQ(e2e::read_file(inbox + "/minutes.txt"), minutes);
  }
}

// A node caches every message of the shards it relays, before anyone subscribed, in one cache
// of 50 messages over all topics that drops the oldest first: a receiver started later gets
// what is still there.
TEST(Net, MessagesSentBeforeTheReceiverFollowTheNodesCache) {
  WakuNet net(2);
  const std::string alice = net.url(0);
  const std::string bob = net.url(1);
  const std::string other_topic = "/another-app/1/chat/proto";
  send(bob, kBob, "evicted");
  for (int i = 0; i < 49; ++i) {
    net.publish(1, other_topic, "b3RoZXI=");
  }
  send(bob, kBob, "kept");
  send(bob, kBob, "kept too");

  // What Bob's node relayed reached Alice's, none of it through a poll of Bob's node.
  auto alice_messages = receive(alice, kAlice);
  ASSERT_TRUE(alice_messages->wait_for_out("kept too", kDelivery)) << alice_messages->err();
  EXPECT_EQ(interrupt(*alice_messages), 0);
  EXPECT_EQ(without_times(alice_messages->out()), "[T] kept\n[T] kept too\n");
  // The other application's 49 minus the one that made room for "kept too".
  const std::string others = net.poll(0, other_topic);
  EXPECT_EQ(std::count(others.begin(), others.end(), '{'), 48) << others;
}

// A node restarted under running receivers has forgotten their subscriptions: their next poll
// is answered 404. Each loop reports that once, subscribes again and goes on: later polls are
// not refused, and the next message and file arrive. (A relay node caches its whole shard, so
// a message sent after the restart makes the topic known again even without a subscription;
// what only a new subscription stops is a 404 on every poll until then.)
TEST(Net, ReceiversGoOnAfterTheirNodeRestarts) {
  WakuNet net(2);
  TempDir files;
  TempDir inbox;
  const std::string alice = net.url(0);
  const std::string bob = net.url(1);
  auto messages = receive(alice, kAlice);
  auto file_loop = receive_files(alice, kAlice, inbox.path());
  send(bob, kBob, "before the restart");
  ASSERT_TRUE(messages->wait_for_out("before the restart", kDelivery)) << messages->err();

  net.restart(0);
  const std::string refused = "poll error: Waku relay returned 404 Not Found: ";
  ASSERT_TRUE(messages->wait_for_err(refused, kDelivery)) << messages->err();
  ASSERT_TRUE(file_loop->wait_for_err(refused, kDelivery)) << file_loop->err();
  // Two more polls of each loop: a loop that did not subscribe again is refused each time.
  std::this_thread::sleep_for(5s);
  e2e::write_file(files.file("later.txt"), "after");
  send(bob, kBob, "after the restart");
  send_file(bob, kBob, files.file("later.txt"));
  EXPECT_TRUE(messages->wait_for_out("after the restart", kDelivery)) << messages->err();
  EXPECT_TRUE(file_loop->wait_for_err("File received: later.txt", kDelivery)) << file_loop->err();
  EXPECT_EQ(interrupt(*messages), 0);
  EXPECT_EQ(interrupt(*file_loop), 0);

  EXPECT_EQ(without_times(messages->out()), "[T] before the restart\n[T] after the restart\n");
  // While the node was down a poll may have found no one listening; once it was back, exactly
  // one poll was refused.
  const std::string down = "(poll error: Waku relay GET failed: [^\n]*\n)*";
  const auto expect_loop = [&](const Process& p, const std::string& topic,
                               const std::string& before, const std::string& after) {
    EXPECT_TRUE(std::regex_match(
        p.err(), std::regex(before + down + refused + topic + "\n" + after + "\nStopped.\n")))
        << p.err();
  };
  expect_loop(*messages, room_topic("topic_msg"),
              "Listening for messages \\(Ctrl\\+C to stop\\)...\n", "");
  expect_loop(*file_loop, room_topic("topic_file"),
              "Listening for files \\(Ctrl\\+C to stop\\)...\n",
              "File received: later.txt \\(5 bytes\\) \u2192 [^\n]*/later.txt\n");
  EXPECT_EQ(e2e::read_file(inbox.file("later.txt")), "after");
}

}  // namespace
