// Room traffic over a real relay network (tools/wakunet): every person runs the program against
// a node of their own, and messages and files cross between the nodes by the relay protocol.
// Receivers poll every 2 seconds, so each wait below allows many polls but stays bounded.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "harness.hpp"
#include "platform/random.hpp"
#include "relay/envelope.hpp"
#include "wakunet.hpp"

namespace {

using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using e2e::Terminal;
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

// The room's message `text` as a relay payload (base64), sealed as `send` seals it: for
// publishing faster than a process a message can.
std::string sealed_message(const std::string& text) {
  static const relay::Secret32 key = [] {
    auto k_room = relay::extract_k_room(e2e::read_file(kAlice));
    EXPECT_TRUE(k_room) << k_room.error();
    return relay::derive_message_key(k_room->bytes());
  }();
  const auto envelope = relay::encrypt(key.span(), base::as_bytes(text), platform::os_random());
  EXPECT_TRUE(envelope);
  return base::b64::encode(*envelope, base::b64::Alphabet::Standard);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Waits until `read()` holds `what` at least `times` times; false at the deadline.
bool wait_for_count(const std::function<std::string()>& read, const std::string& what,
                    std::size_t times, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count_of(read(), what) < times) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The distinct lines of `out` that carry "[T] " + prefix + a number.
std::set<std::string> lines_of(const std::string& out, const std::string& prefix) {
  std::set<std::string> lines;
  std::istringstream in(without_times(out));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[T] " + prefix, 0) == 0) {
      EXPECT_TRUE(lines.insert(line).second) << "printed twice: " << line;
    }
  }
  return lines;
}

const std::string kFullWarning =
    " messages in one poll; the node keeps a limited number between polls (nwaku: 50, "
    "--rest-relay-cache-capacity), so earlier ones may be lost\n";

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
  const std::string others = net.poll(0, other_topic).body;
  EXPECT_EQ(std::count(others.begin(), others.end(), '{'), 48) << others;
}

// A node restarted under running receivers has forgotten their subscriptions, and for its
// first seconds answers every relay request 404 while it initialises, the loops' new
// subscriptions included. Each loop reports that, subscribes again until the node takes it and
// goes on: the next message and file arrive. On a pipe (the file loop) every failed poll has its
// line; on a terminal (the message loop) each distinct error is said once, and the recovery
// with the span whose messages may be missing.
TEST(Net, ReceiversGoOnAfterTheirNodeRestartsAndInitialises) {
  // Nodes without an archive: what the loops say when nothing can mend a gap.
  WakuNet net(2, {"--init-seconds", "8", "--no-store"});
  TempDir files;
  TempDir inbox;
  const std::string alice = net.url(0);
  const std::string bob = net.url(1);
  auto file_loop = receive_files(alice, kAlice, inbox.path());
  // A console under wine draws its own screen around the text: there the message loop writes
  // to a pipe too, and the terminal's own lines are left to the POSIX build.
  const bool on_pty = !e2e::kToolIsWindows;
  Terminal terminal;
  e2e::Options on_terminal;
  if (on_pty) {
    on_terminal.stderr_fd = terminal.terminal_fd();
  }
  Process messages({e2e::tool_path(), "receive", "--room", kAlice, "--relay-url", alice},
                   on_terminal);
  const auto said = [&](const std::string& text) {
    return on_pty ? terminal.wait_for(text, kDelivery) : messages.wait_for_err(text, kDelivery);
  };
  ASSERT_TRUE(said("Listening")) << terminal.text();
  send(bob, kBob, "before the restart");
  ASSERT_TRUE(messages.wait_for_out("before the restart", kDelivery)) << terminal.text();

  net.restart(0);
  const std::string initialising = "/relay endpoints are not available while initializing.\n";
  const std::string lost = "poll error: Waku relay returned 404 Not Found: ";
  const std::string refused =
      "poll error: Waku relay subscription returned 404 Not Found: " + initialising;
  ASSERT_TRUE(said(refused)) << terminal.text();
  ASSERT_TRUE(file_loop->wait_for_err(refused, kDelivery)) << file_loop->err();
  // Sent once the node took both subscriptions again, which nothing but the loops asks for.
  const auto subscribed = [&](const std::string& topic) {
    const auto deadline = std::chrono::steady_clock::now() + kDelivery;
    while (net.poll(0, topic).body != "[]") {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  ASSERT_TRUE(subscribed(room_topic("topic_msg"))) << terminal.text();
  ASSERT_TRUE(subscribed(room_topic("topic_file"))) << file_loop->err();
  e2e::write_file(files.file("later.txt"), "after");
  send(bob, kBob, "after the restart");
  send_file(bob, kBob, files.file("later.txt"));
  EXPECT_TRUE(messages.wait_for_out("after the restart", kDelivery)) << terminal.text();
  EXPECT_TRUE(file_loop->wait_for_err("File received: later.txt", kDelivery)) << file_loop->err();
  // The node is asked for its archive before the gap is said to be unmendable: not before the
  // first good poll's line is out.
  if (on_pty) {
    EXPECT_TRUE(said(" may be missing\n")) << terminal.text();
  }
  EXPECT_EQ(interrupt(messages), 0);
  EXPECT_EQ(interrupt(*file_loop), 0);

  EXPECT_EQ(without_times(messages.out()), "[T] before the restart\n[T] after the restart\n");
  // While the node was down a poll may have found no one listening; then each poll and its new
  // subscription were refused while the node initialised; then one poll found the subscription
  // gone (or the initialising ended between a poll and its subscription).
  const std::string down = "(poll error: Waku relay GET failed: [^\n]*\n)*";
  EXPECT_TRUE(std::regex_match(
      file_loop->err(),
      std::regex(
          "Listening for files \\(Ctrl\\+C to stop\\)...\n" + down + "(" + lost + initialising +
          refused + ")+" + lost + "(" + room_topic("topic_file") + "\n|" + initialising + ")" +
          "File received: later.txt \\(5 bytes\\) \u2192 [^\n]*/later.txt\n" + "\nStopped.\n")))
      << file_loop->err();
  EXPECT_EQ(e2e::read_file(inbox.file("later.txt")), "after");

  if (!on_pty) {
    return;
  }
  const std::string shown = terminal.text();
  EXPECT_EQ(count_of(shown, lost + initialising), 1u) << shown;
  EXPECT_EQ(count_of(shown, refused), 1u) << shown;
  EXPECT_TRUE(std::regex_search(shown, std::regex("relay reachable again; messages sent between "
                                                  "\\d\\d:\\d\\d:\\d\\d UTC and "
                                                  "\\d\\d:\\d\\d:\\d\\d UTC may be missing\n")))
      << shown;
  EXPECT_EQ(count_of(shown, "relay reachable again"), 1u) << shown;
}

// The whole net ends (its lifetime, or its operator) under a running receive and is started
// again with --base-port and --key-file: the same URLs answer again, and the receive goes on by
// itself, with no restart of its own.
TEST(Net, AReceiverGoesOnWhenItsNetComesBackAtTheSameUrl) {
  TempDir keys;
  const int base = e2e::free_base_port(2);
  ASSERT_NE(base, 0);
  const std::vector<std::string> pinned{"--base-port", std::to_string(base), "--key-file",
                                        keys.file("node.key"), "--no-store"};
  auto net = std::make_unique<WakuNet>(2, pinned);
  const std::string alice = net->url(0);
  const std::string bob = net->url(1);
  auto messages = receive(alice, kAlice);
  send(bob, kBob, "before the net ended");
  ASSERT_TRUE(messages->wait_for_out("before the net ended", kDelivery)) << messages->err();

  net->stop();
  net.reset();
  // A few polls find nothing listening, as a net that ended leaves its receivers.
  ASSERT_TRUE(messages->wait_for_err("poll error: ", kDelivery)) << messages->err();
  std::this_thread::sleep_for(5s);
  net = std::make_unique<WakuNet>(2, pinned);
  ASSERT_EQ(net->url(0), alice);
  ASSERT_EQ(net->url(1), bob);
  send(bob, kBob, "after it came back");
  EXPECT_TRUE(messages->wait_for_out("after it came back", kDelivery)) << messages->err();
  EXPECT_EQ(interrupt(*messages), 0);
  EXPECT_EQ(without_times(messages->out()), "[T] before the net ended\n[T] after it came back\n");
}

// Bob's node restarts under his receive while Alice sends every half second through another
// node. The net's store node (node 2) relayed everything, so the gap the loop sees is mended from
// its archive: every message printed once, what Bob's own node missed while it was down too.
TEST(Net, ARestartUnderAReceiverIsMendedFromTheStoreNode) {
  TempDir store;
  WakuNet net(3, {"--store-node", "2", "--store-dir", store.path()});
  auto bob = receive(net.url(0), kBob);
  const std::string topic = room_topic("topic_msg");
  std::atomic<bool> sending{true};
  std::atomic<int> sent{0};
  std::thread alice([&] {
    for (int i = 0; sending; ++i) {
      net.publish(1, topic, sealed_message("every half second " + std::to_string(i)));
      sent = i + 1;
      std::this_thread::sleep_for(500ms);
    }
  });
  EXPECT_TRUE(bob->wait_for_out("] every half second 3\n", kDelivery)) << bob->err();
  net.restart(0);
  const int back = sent;
  while (sent < back + 8) {
    std::this_thread::sleep_for(100ms);
  }
  sending = false;
  alice.join();

  std::set<std::string> expected;
  for (int i = 0; i < sent; ++i) {
    expected.insert("[T] every half second " + std::to_string(i));
  }
  const auto deadline = std::chrono::steady_clock::now() + kDelivery;
  while (lines_of(bob->out(), "every half second ").size() < expected.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(interrupt(*bob), 0);
  EXPECT_EQ(lines_of(bob->out(), "every half second "), expected) << bob->err();
  EXPECT_EQ(count_of(bob->out(), "\n"), expected.size()) << bob->out();
  EXPECT_TRUE(std::regex_search(bob->err(),
                                std::regex("\nrecovered [1-9][0-9]* messages? sent between "
                                           "\\d\\d:\\d\\d:\\d\\d UTC and \\d\\d:\\d\\d:\\d\\d UTC "
                                           "from the node's archive\n")))
      << bob->err();
  EXPECT_EQ(bob->err().find("may be missing"), std::string::npos) << bob->err();
  // Bob's node itself missed what was sent while it was down: only the store node had it.
  const auto archived = [&](const std::string& node) {
    return count_of(e2e::read_file(store.file(node)), "\"contentTopic\":\"" + topic + "\"");
  };
  EXPECT_LT(archived("node-0.archive"), archived("node-2.archive"));
  EXPECT_EQ(archived("node-2.archive"), static_cast<std::size_t>(sent));
}

// 200 messages published at 32 a second (what `send` reaches at full speed on an idle machine
// of this kind) to nodes that keep 50 between polls 2 seconds apart: after a long reply the loops
// poll again at once and then often while the burst lasts, so each receiver on the 5-node net
// loses at most what overflowed before its first poll saw the burst, and says so when it did.
TEST(Net, ABurstReachesEveryReceiverAndALossIsSaid) {
  WakuNet net(5);
  std::vector<std::unique_ptr<Process>> receivers;
  for (std::size_t i = 0; i < 5; ++i) {
    receivers.push_back(receive(net.url(i), i % 2 == 0 ? kAlice : kCarol));
  }
  const std::string topic = room_topic("topic_msg");
  std::vector<std::string> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(sealed_message(std::string("burst ").append(std::to_string(i))));
  }
  // One every 31 ms by the clock. A publish takes longer than that on a busy machine (the node
  // answers once gossipsub took the message), so 8 publishers share the schedule. A loop asleep
  // when the burst begins sees its first 2 s and a poll's time, some 66 messages, of which the
  // node keeps 50.
  constexpr std::size_t kPublishers = 8;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> publishers;
  for (std::size_t k = 0; k < kPublishers; ++k) {
    publishers.emplace_back([&, k] {
      for (std::size_t i = k; i < burst.size(); i += kPublishers) {
        std::this_thread::sleep_until(start + i * 31ms);
        net.publish(1, topic, burst[i]);
      }
    });
  }
  for (auto& t : publishers) {
    t.join();
  }
  RecordProperty("burst_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count()));
  // A marker published once a receiver printed the one before was in none of the burst's
  // replies: when it is printed, every reply of the burst has been handled whole.
  net.publish(1, topic, sealed_message("end"));
  for (auto& p : receivers) {
    ASSERT_TRUE(p->wait_for_out("] end\n", kDelivery)) << p->err();
  }
  net.publish(1, topic, sealed_message("end again"));
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    SCOPED_TRACE(i);
    Process& p = *receivers[i];
    ASSERT_TRUE(p.wait_for_out("] end again\n", kDelivery)) << p.err();
    EXPECT_EQ(interrupt(p), 0);
    const std::size_t got = lines_of(p.out(), "burst ").size();
    RecordProperty("receiver_" + std::to_string(i), static_cast<int>(got));
    EXPECT_GE(got, 180u) << p.err();
    if (got < 200) {
      EXPECT_NE(p.err().find(kFullWarning), std::string::npos) << got << "\n" << p.err();
    }
  }
}

// More messages than a node without an archive keeps, all there before the first poll: the
// receiver gets the newest 50 and the warning that earlier ones may be lost; the node logged
// each eviction.
TEST(Net, ABurstThatCannotFitIsSaid) {
  WakuNet net(2, {"--log-evictions", "--no-store"});
  for (int i = 0; i < 60; ++i) {
    net.publish(1, room_topic("topic_msg"),
                sealed_message(std::string("early ").append(std::to_string(i))));
  }
  const std::string evicted =
      "wakunet: node 0: cache full (50), evicted a message of " + room_topic("topic_msg") + "\n";
  ASSERT_TRUE(wait_for_count([&] { return net.log(); }, evicted, 10, kDelivery)) << net.log();
  auto p = receive(net.url(0), kAlice);
  ASSERT_TRUE(p->wait_for_err("warning: 50" + kFullWarning, kDelivery)) << p->err();
  ASSERT_TRUE(wait_for_count([&] { return p->out(); }, "\n", 50, kDelivery)) << p->out();
  EXPECT_EQ(interrupt(*p), 0);
  std::set<std::string> newest;
  for (int i = 10; i < 60; ++i) {
    newest.insert(std::string("[T] early ").append(std::to_string(i)));
  }
  EXPECT_EQ(lines_of(p->out(), "early "), newest);
  EXPECT_EQ(p->err(), "Listening for messages (Ctrl+C to stop)...\nwarning: 50" + kFullWarning +
                          "\nStopped.\n");
  const std::string log = net.stop();
  EXPECT_EQ(count_of(log, evicted), 10u) << log;
  EXPECT_NE(log.find("wakunet: node 0: 10 evictions\n"), std::string::npos) << log;
}

// Catching up from the nodes' archives on a net of three: what Alice sent through node 1 while
// Bob listened nowhere reaches Bob's --since on node 3, every message once and in order, with
// the times they were sent, and the files; then a burst of 200 at full speed to node 1, far more
// than node 3's cache keeps between two polls, reaches him whole, the archive mending what the
// polls missed; and with 40 foreign messages a second on the shard filling every node's cache,
// 40 messages sent at 2 a second all reach him.
TEST(Net, CatchingUpAndBurstsFromTheArchive) {
  WakuNet net(3, {"--noise", "40"});
  const std::string topic = room_topic("topic_msg");
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(std::string("while away ").append(std::to_string(i)));
    net.publish(0, topic, sealed_message(sent.back()));
  }
  TempDir files;
  const std::string contents[] = {"one", std::string(50000, 'z'), ""};
  const std::string names[] = {"a.txt", "b.bin", "c.txt"};
  for (int i = 0; i < 3; ++i) {
    e2e::write_file(files.file(names[i]), contents[i]);
    send_file(net.url(0), kAlice, files.file(names[i]));
  }
  TempDir inbox;
  Process bob(
      {e2e::tool_path(), "receive", "--room", kBob, "--relay-url", net.url(2), "--since", "10m"});
  Process bob_files({e2e::tool_path(), "receive-files", "--room", kBob, "--output-dir",
                     inbox.path(), "--relay-url", net.url(2), "--since", "10m"});
  ASSERT_TRUE(bob.wait_for_out("] while away 39\n", kDelivery)) << bob.err();
  ASSERT_TRUE(bob_files.wait_for_err("c.txt", kDelivery)) << bob_files.err();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e2e::read_file(inbox.file(names[i])), contents[i]);
  }

  std::vector<std::string> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(sealed_message(std::string("burst ").append(std::to_string(i))));
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> publishers;
  for (std::size_t k = 0; k < 8; ++k) {
    publishers.emplace_back([&, k] {
      for (std::size_t i = k; i < burst.size(); i += 8) {
        net.publish(1, topic, burst[i]);
      }
    });
  }
  for (auto& t : publishers) {
    t.join();
  }
  const auto deadline = start + 40s;
  while (lines_of(bob.out(), "burst ").size() < 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  RecordProperty("burst_seconds", static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       std::chrono::steady_clock::now() - start)
                                                       .count()));
  for (int i = 0; i < 40; ++i) {
    net.publish(0, topic, sealed_message(std::string("steady ").append(std::to_string(i))));
    std::this_thread::sleep_for(500ms);
  }
  const auto steady_deadline = std::chrono::steady_clock::now() + 40s;
  while (lines_of(bob.out(), "steady ").size() < 40 &&
         std::chrono::steady_clock::now() < steady_deadline) {
    std::this_thread::sleep_for(200ms);
  }
  send(net.url(1), kAlice, "after all");
  ASSERT_TRUE(bob.wait_for_out("] after all\n", kDelivery)) << bob.err();
  EXPECT_EQ(interrupt(bob), 0);
  EXPECT_EQ(interrupt(bob_files), 0);
  const std::string out = without_times(bob.out());
  // The 40 first, in order, once each; then each of the 200 exactly once.
  std::string expected;
  for (const auto& text : sent) {
    expected += "[T] " + text + "\n";
  }
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_EQ(lines_of(bob.out(), "burst ").size(), 200u) << bob.err();
  EXPECT_EQ(lines_of(bob.out(), "steady ").size(), 40u) << bob.err();
  EXPECT_EQ(count_of(out, "\n"), 40u + 200 + 40 + 1) << out;
  EXPECT_NE(bob.err().find("recovered 40 messages sent between "), std::string::npos) << bob.err();
}

// Foreign traffic on the rooms' shard fills the node's one cache and pushes out the oldest
// messages, a room's among them; polled every 2 seconds beside 10 foreign messages a second, a
// room's message is still there when the loop comes.
TEST(Net, ForeignTrafficOnTheShardSharesTheCache) {
  WakuNet net(2, {"--noise", "10", "--log-evictions"});
  const std::string noise = "evicted a message of /orvane/1/noise/proto\n";
  ASSERT_TRUE(
      wait_for_count([&] { return net.log(); }, "node 0: cache full (50), " + noise, 1, kDelivery))
      << net.log();
  auto p = receive(net.url(0), kAlice);
  send(net.url(1), kBob, "through the noise");
  EXPECT_TRUE(p->wait_for_out("through the noise", kDelivery)) << p->err();
  EXPECT_EQ(interrupt(*p), 0);
  EXPECT_EQ(without_times(p->out()), "[T] through the noise\n");
}

// A relay URL with a path of its own reaches no relay route: the node answers 400 to every
// request, and each command fails at once with the node's words instead of polling for ever.
TEST(Net, ARelayUrlWithAWrongPathFailsClearly) {
  WakuNet net(1);
  const std::string url = net.url(0) + "/waku/";
  const std::string refusal =
      "400 Bad Request: Bad request initiated. Invalid path or method used.\n";
  const auto sent = run_tool({"send", "--room", kBob, "--message", "hi", "--relay-url", url});
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_EQ(sent.err, "error: Waku relay returned " + refusal);
  const auto received = run_tool({"receive", "--room", kAlice, "--relay-url", url});
  EXPECT_EQ(received.exit_code, 1);
  EXPECT_EQ(received.err,
            "error: relay subscription failed: Waku relay subscription returned " + refusal);
}

// A go-waku node: `null` for an empty poll, a buffer that starts at the subscription, and no
// publishing without a relay peer.
TEST(Net, AGoWakuNodeCarriesMessagesInItsOwnDialect) {
  WakuNet net(2, {"--dialect", "go-waku"});
  // Through the receiver's own node, which has settled it by the time it answers.
  send(net.url(0), kBob, "before anyone listened");
  auto p = receive(net.url(0), kAlice);
  ASSERT_EQ(net.poll(0, room_topic("topic_msg")).body, "null");
  send(net.url(1), kBob, "after the subscription");
  EXPECT_TRUE(p->wait_for_out("after the subscription", kDelivery)) << p->err();
  EXPECT_EQ(interrupt(*p), 0);
  EXPECT_EQ(without_times(p->out()), "[T] after the subscription\n");
  EXPECT_EQ(p->err(), "Listening for messages (Ctrl+C to stop)...\n\nStopped.\n");

  WakuNet alone(1, {"--dialect", "go-waku"});
  const auto r = run_tool({"send", "--room", kBob, "--message", "hi", "--relay-url", alone.url(0)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: Waku relay returned 400 Bad Request: not enough peers to publish\n");
}

}  // namespace
