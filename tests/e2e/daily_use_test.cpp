// The room in daily use: rooms named by their stored id wherever a room file is taken, the words
// for a wrong environment or relay URL, and what generate tells a person about a creation time
// its package will not pass with. Notes are checked on a real pseudo-terminal; a pipe gets the
// program's own bytes only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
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
using e2e::WakuNode;
using namespace std::chrono_literals;

const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
const std::string kPackage = kArtifacts + "package.json";
const std::string kInvite = kArtifacts + "invite.json";
const std::string kRoom = "room_ca2a4fe727fa";
const std::string kNote = "orvane-elite: note: ";

std::vector<std::string> tool(std::vector<std::string> args) {
  args.insert(args.begin(), e2e::tool_path());
  return args;
}

Options with_env(std::map<std::string, std::optional<std::string>> env) {
  Options o;
  o.env = std::move(env);
  return o;
}

void expect_failure(const e2e::Run& r, const std::string& err) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
}

// Runs `args` with standard error on a pipe, then on a pseudo-terminal: the pipe gets `err`
// alone, the terminal `err` and then `notes`. Gives what the terminal run printed on standard
// output.
std::string expect_on_both(const std::vector<std::string>& args, const Options& options, int status,
                           const std::string& err, const std::string& notes) {
  const auto piped = run_tool(args, options);
  EXPECT_EQ(piped.exit_code, status);
  EXPECT_EQ(piped.err, err);
  Terminal terminal;
  Options on_terminal = options;
  on_terminal.stderr_fd = terminal.terminal_fd();
  const auto shown = run_tool(args, on_terminal);
  EXPECT_EQ(shown.exit_code, status);
  const std::string expected = err + notes;
  EXPECT_TRUE(terminal.wait_for(expected, 10s)) << terminal.text();
  if (notes.empty()) {
    EXPECT_FALSE(terminal.wait_for(expected + "o", 300ms)) << terminal.text();
  }
  EXPECT_EQ(terminal.text(), expected);
  return shown.out;
}

// ---- Rooms by id ------------------------------------------------------------------------

// The creator sends with the room id from the default store under HOME, the joiner receives
// with the id from a store named by --store-dir; where no creator record stands, the joiner
// record serves.
TEST(RoomsById, TrafficFromTheStore) {
  TempDir alice;
  TempDir bob;
  const std::string bob_store = bob.file("store");
  Options as_alice = with_env({{"HOME", alice.path()}});
  ASSERT_EQ(run_tool({"persist-creator", kPackage}, as_alice).exit_code, 0);
  ASSERT_EQ(run_tool({"persist-joiner", kInvite, "--store-dir", bob_store}).exit_code, 0);

  WakuNode node;
  as_alice.env["ORVANE_WAKU_RELAY_URL"] = node.url();
  const auto sent = run_tool({"send", "--room", kRoom, "--message", "from the store"}, as_alice);
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.err, "Message sent.\n");
  e2e::write_file(bob.file("notes.txt"), "a file by id");
  const auto file_sent = run_tool({"send-file", "--room", kRoom, "--file", bob.file("notes.txt"),
                                   "--relay-url", node.url(), "--store-dir", bob_store});
  EXPECT_EQ(file_sent.exit_code, 0) << file_sent.err;

  Process receiver(
      tool({"receive", "--store-dir", bob_store, "--room", kRoom, "--relay-url", node.url()}),
      with_env({{"HOME", bob.path()}}));
  EXPECT_TRUE(receiver.wait_for_out("] from the store\n", 20s)) << receiver.err();
  receiver.signal(SIGINT);
  EXPECT_EQ(receiver.wait(20s), std::optional<int>(0));
  // Bob's HOME has no store: nothing was looked for there.
  EXPECT_FALSE(e2e::file_exists(bob.file(".orvane")));
}

TEST(RoomsById, WhatIsTakenAndWhatIsRefused) {
  TempDir tmp;
  const std::string store = tmp.file("store");
  ASSERT_EQ(run_tool({"persist-creator", kPackage, "--store-dir", store}).exit_code, 0);
  ASSERT_EQ(run_tool({"persist-joiner", kInvite, "--store-dir", store}).exit_code, 0);
  const std::string creator_record = store + "/" + kRoom + "-creator.json";
  const std::string joiner_record = store + "/" + kRoom + "-joiner.json";
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  // Loaded: the request is made, and fails at the closed port.
  const auto expect_posted = [](const e2e::Run& r) {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("error: Waku relay POST failed: Couldn't connect to server", 0), 0u)
        << r.err;
  };
  // A file of the id's name, in the working directory, is not what the id names.
  e2e::write_file(tmp.file("room_0123456789ab"), e2e::read_file(kInvite));
  Options in_tmp = with_env({{"HOME", tmp.path()}});
  in_tmp.cwd = tmp.path();

  const auto send = [&](const std::string& room) {
    return run_tool({"send", "--room", room, "--message", "m", "--relay-url", unreachable,
                     "--store-dir", store},
                    in_tmp);
  };
  expect_posted(send(kRoom));
  expect_failure(send("room_0123456789ab"),
                 "error: 'room_0123456789ab' is not a room in the store '" + store +
                     "'; to read the file of that name, write it as a path: ./room_0123456789ab\n");
  expect_posted(send("./room_0123456789ab"));
  expect_failure(
      send("room_00000000000a"),
      "error: 'room_00000000000a' is neither a file nor a room in the store '" + store + "'\n");
  expect_failure(send("room_CA2A4FE727FA"),
                 "error: failed to read 'room_CA2A4FE727FA': No such file or directory (os error "
                 "2)\n");

  // The creator record comes first, and is loaded with every check of load-creator.
  const std::string saved = e2e::read_file(creator_record);
  e2e::write_file(joiner_record, "{}");
  expect_posted(send(kRoom));
  e2e::write_file(creator_record, saved.substr(0, saved.size() - 1));
  expect_failure(send(kRoom), "error: load failed: PersistError: cannot parse creator record '" +
                                  creator_record +
                                  "': " + "EOF while parsing an object at line 11 column 0\n");
  // Without a creator record, the joiner record serves, with the checks of load-joiner.
  std::filesystem::remove(creator_record);
  expect_failure(send(kRoom), "error: load failed: PersistError: cannot parse joiner record '" +
                                  joiner_record +
                                  "': missing field `record_type` at line 1 "
                                  "column 2\n");
}

TEST(RoomsById, ATerminalIsToldWhatIsStored) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "a pseudo-terminal is no Windows console";
  }
  TempDir tmp;
  const std::string full = tmp.file("full");
  const std::string joiners = tmp.file("joiners");
  const std::string empty = tmp.file("empty");
  for (const auto& dir : {full, joiners, empty}) {
    ASSERT_EQ(run_tool({"load-creator", "room_0123456789ab", "--store-dir", dir}).exit_code, 1);
  }
  // Only the names count in a listing.
  for (int i = 0; i < 12; ++i) {
    const char digit = "0123456789ab"[i];
    e2e::write_file(full + "/room_00000000000" + digit + "-creator.json", "");
  }
  e2e::write_file(full + "/room_ffffffffffff-joiner.json", "");
  e2e::write_file(joiners + "/room_ffffffffffff-joiner.json", "");
  const auto not_read = [](const std::string& dir, const std::string& role) {
    return "error: load failed: PersistError: cannot read " + role + " record '" + dir +
           "/room_0123456789ab-" + role + ".json': No such file or directory (os error 2)\n";
  };
  const std::string first_ten =
      "room_000000000000, room_000000000001, room_000000000002, room_000000000003, "
      "room_000000000004, room_000000000005, room_000000000006, room_000000000007, "
      "room_000000000008, room_000000000009";
  const struct {
    std::vector<std::string> args;
    std::string err;
    std::string notes;
  } cases[] = {
      {{"load-creator", "room_0123456789ab", "--store-dir", full},
       not_read(full, "creator"),
       kNote + "creator records in '" + full + "': " + first_ten + " and 2 more\n"},
      {{"load-joiner", "room_0123456789ab", "--store-dir", full},
       not_read(full, "joiner"),
       kNote + "joiner records in '" + full + "': room_ffffffffffff\n"},
      {{"load-creator", "room_0123456789ab", "--store-dir", joiners},
       not_read(joiners, "creator"),
       kNote + "the store '" + joiners + "' holds no creator record\n"},
      {{"load-joiner", "room_0123456789ab", "--store-dir", empty},
       not_read(empty, "joiner"),
       kNote + "the store '" + empty + "' is empty\n"},
      {{"send", "--room", "room_0123456789ab", "--message", "m", "--relay-url",
        "http://127.0.0.1:9", "--store-dir", full},
       "error: 'room_0123456789ab' is neither a file nor a room in the store '" + full + "'\n",
       kNote + "rooms in '" + full + "': " + first_ten + " and 3 more\n"},
      // A malformed id: the error's words are the store's own; a terminal hears the form, and
      // the rooms stored are what was probably meant.
      {{"load-creator", "room_0123", "--store-dir", full},
       "error: load failed: PersistError: invalid room_id format: 'room_0123'\n",
       kNote + "a room id is room_ and 12 lowercase hex digits\n" + kNote + "creator records in '" +
           full + "': " + first_ten + " and 2 more\n"},
      {{"load-joiner", "room_0123456789AB", "--store-dir", full},
       "error: load failed: PersistError: invalid room_id format: 'room_0123456789AB'\n",
       kNote + "a room id is room_ and 12 lowercase hex digits\n" + kNote + "joiner records in '" +
           full + "': room_ffffffffffff\n"},
      {{"send", "--room", "room_0123456789AB", "--message", "m", "--relay-url",
        "http://127.0.0.1:9", "--store-dir", joiners},
       "error: failed to read 'room_0123456789AB': No such file or directory (os error 2)\n",
       kNote + "a room id is room_ and 12 lowercase hex digits\n" + kNote + "rooms in '" + joiners +
           "': room_ffffffffffff\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    expect_on_both(c.args, {}, 1, c.err, c.notes);
  }
}

// A room id names the stored room, whatever stands under that name in the working directory
// (anyone who can write there and has seen the id could plant a file of their own key); a file
// there is read when written as a path, and whatever a room file holds is held to the room id it
// names.
TEST(RoomsById, AnIdNamesTheStoreNotAFileOfThatName) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "a pseudo-terminal is no Windows console";
  }
  TempDir tmp;
  const std::string store = tmp.file("store");
  ASSERT_EQ(run_tool({"persist-creator", kPackage, "--store-dir", store}).exit_code, 0);
  // The all-zero key of the reference vectors: a bare k_room_b64, and a state of this room
  // whose key was replaced by it.
  const std::string zero_key = R"({"k_room_b64":")" + std::string(43, 'A') + "=\"}";
  const std::string zero_room = "room_66687aadf862";
  std::string forged = e2e::read_file(kArtifacts + "creator_state.json");
  const std::string real_key = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
  forged.replace(forged.find(real_key), real_key.size(), std::string(43, 'A') + "=");
  const std::string room_topic =
      "/orvane/1/422a2fd8e8178dd295f7aca087d540eae618fb4ea190771d86766388718f3f1b/proto";
  const std::string zero_topic =
      "/orvane/1/ba0a67570a2b0891e07569a21f430e2296cace1c0b97cdd253c1b14d7327add2/proto";

  WakuNode node;
  const std::vector<std::string> send = {"send",     "--message",   "m",   "--relay-url",
                                         node.url(), "--store-dir", store, "--room"};
  const auto sending = [&](const std::string& room) {
    std::vector<std::string> args = send;
    args.push_back(room);
    return args;
  };
  const auto in_dir = [](const std::string& dir) {
    Options o;
    o.cwd = dir;
    return o;
  };
  const std::string id_note = kNote + kRoom +
                              " names the room of the store, not the file of that name in the "
                              "working directory; to read that file, write it as a path: "
                              "--room ./" +
                              kRoom + "\n";
  TempDir planted;
  e2e::write_file(planted.file(kRoom), zero_key);
  // The id: the store's room, twice (pipe and terminal), never the planted key.
  expect_on_both(sending(kRoom), in_dir(planted.path()), 0, "Message sent.\n", id_note);
  EXPECT_EQ(node.cached(room_topic), 2);
  EXPECT_EQ(node.cached(zero_topic), -1);  // nothing was ever published there
  // The file, named as a path: a bare key is taken, and a terminal hears its room.
  expect_on_both(
      sending("./" + kRoom), in_dir(planted.path()), 0, "Message sent.\n",
      kNote + "the room file './" + kRoom + "' names no room; its key gives " + zero_room + "\n");
  EXPECT_EQ(node.cached(zero_topic), 2);
  // A file that names a room its key does not give is refused, whatever its name.
  e2e::write_file(planted.file(kRoom), forged);
  expect_on_both(sending("./" + kRoom), in_dir(planted.path()), 1,
                 "error: room file './" + kRoom + "': room_id mismatch: stored '" + kRoom +
                     "', derived '" + zero_room + "'\n",
                 "");
  e2e::write_file(planted.file("forged.json"), R"({"room_id":7,)" + zero_key.substr(1));
  expect_on_both(sending(planted.file("forged.json")), {}, 0, "Message sent.\n",
                 kNote + "the room file '" + planted.file("forged.json") +
                     "' names no room; its key gives " + zero_room + "\n");
  e2e::write_file(planted.file("forged.json"), R"({"room_id":"room",)" + zero_key.substr(1));
  expect_on_both(sending(planted.file("forged.json")), {}, 1,
                 "error: room file '" + planted.file("forged.json") +
                     "': room_id mismatch: stored a value that is no room id, derived '" +
                     zero_room + "'\n",
                 "");
  EXPECT_EQ(node.cached(zero_topic), 4);
  EXPECT_EQ(node.cached(room_topic), 2);

  // A directory or a link to nothing of the id's name does not hide the stored room.
  TempDir dir_here;
  std::filesystem::create_directory(dir_here.file(kRoom));
  expect_on_both(sending(kRoom), in_dir(dir_here.path()), 0, "Message sent.\n",
                 kNote + kRoom +
                     " names the room of the store, not the directory of that name in the "
                     "working directory\n");
  TempDir link_here;
  std::filesystem::create_symlink(link_here.file("gone"), link_here.file(kRoom));
  expect_on_both(sending(kRoom), in_dir(link_here.path()), 0, "Message sent.\n",
                 kNote + kRoom +
                     " names the room of the store, not the link to nothing of that name in the "
                     "working directory\n");
  EXPECT_EQ(node.cached(room_topic), 6);
}

// ---- Store records ------------------------------------------------------------------------

// The same artifact saved again over a record others can read (an admin seed readable by all)
// makes the record the owner's alone; the pipe's bytes are those of any save, and a terminal is
// told what the mode was.
TEST(StoreRecords, SavingAgainMakesALoosenedRecordPrivate) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "Windows files have no mode bits";
  }
  TempDir tmp;
  const std::string store = tmp.file("store");
  const std::vector<std::string> persist = {"persist-creator", kPackage, "--store-dir", store};
  ASSERT_EQ(run_tool(persist).exit_code, 0);
  const std::string record = store + "/" + kRoom + "-creator.json";
  const auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(record.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const std::string status = R"({"status":"ok","room_id":")" + kRoom + "\"}\n";
  ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
  const auto piped = run_tool(persist);
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.out, status);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(mode(), 0600u);

  ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
  Terminal terminal;
  Options on_terminal;
  on_terminal.stderr_fd = terminal.terminal_fd();
  const auto shown = run_tool(persist, on_terminal);
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.out, status);
  const std::string expected =
      kNote + "'" + record + "' had mode 0644, readable beyond its owner; it is now 0600\n" +
      "SAS fingerprint: 636563. Compare it with the other person over a channel you trust.\n";
  EXPECT_TRUE(terminal.wait_for(expected, 10s)) << terminal.text();
  EXPECT_EQ(terminal.text(), expected);
  EXPECT_EQ(mode(), 0600u);
}

// ---- Environment and relay URL --------------------------------------------------------------

// What is wrong with HOME or the relay URL is said as it is, before any room file, file to send
// or output directory is looked at.
TEST(EnvironmentWords, SayWhatIsWrong) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "a Windows environment holds UTF-16 text, never stray bytes";
  }
  TempDir tmp;
  const std::string missing = tmp.file("missing");
  const std::string query_refused =
      "error: invalid --relay-url URL: a relay URL takes no query ('?') or fragment ('#')\n";
  const std::string env_fragment_refused =
      "error: invalid ORVANE_WAKU_RELAY_URL: a relay URL takes no query ('?') or fragment "
      "('#')\n";
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  } cases[] = {
      {{"persist-creator", kPackage},
       {{"HOME", "/home/\xff"}},
       "error: store directory error: PersistError: HOME environment variable is not valid "
       "UTF-8\n"},
      {{"send", "--room", missing, "--message", "m"},
       {{"ORVANE_WAKU_RELAY_URL", "http://127.0.0.1:9/\xff"}},
       "error: invalid ORVANE_WAKU_RELAY_URL: the variable is not valid UTF-8\n"},
      {{"send", "--room", missing, "--message", "m", "--relay-url", "http://127.0.0.1:9/?t=1"},
       {},
       query_refused},
      {{"send-file", "--room", missing, "--file", missing, "--relay-url", "http://h/#x"},
       {},
       query_refused},
      {{"receive", "--room", missing},
       {{"ORVANE_WAKU_RELAY_URL", "http://127.0.0.1:9/#top"}},
       env_fragment_refused},
      {{"receive-files", "--room", missing, "--output-dir", missing},
       {{"ORVANE_WAKU_RELAY_URL", "http://127.0.0.1:9?"}},
       env_fragment_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.err);
    expect_failure(run_tool(c.args, with_env(c.env)), c.err);
  }
}

// ---- generate ---------------------------------------------------------------------------

// Any creation time gives a package that holds it; a terminal is told when validate-package will
// refuse the package (in the validator's words) or when the time is not an ISO 8601 date-time.
TEST(GenerateNotes, ACreationTimeThatWillNotPassIsPointedOut) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "a pseudo-terminal is no Windows console";
  }
  TempDir tmp;
  const auto blank = run_tool({"generate", "--created-at", " "});
  ASSERT_EQ(blank.exit_code, 0);
  e2e::write_file(tmp.file("blank.json"), blank.out);
  const auto validated = run_tool({"validate-package", tmp.file("blank.json")});
  ASSERT_EQ(validated.exit_code, 1);
  const std::string prefix = "error: validation failed: ";
  ASSERT_EQ(validated.err.substr(0, prefix.size()), prefix);
  const std::string refusal = kNote + "validate-package and import will reject this package: " +
                              validated.err.substr(prefix.size());

  const struct {
    std::string created_at;
    std::string notes;
  } cases[] = {
      {"", refusal},
      {" \t", refusal},
      {"now",
       kNote + "'now' is not an ISO 8601 date-time such as 2026-12-14T09:30:00Z; the package keeps "
               "it as given\n"},
      {"2026-12-14",
       kNote + "'2026-12-14' is not an ISO 8601 date-time such as 2026-12-14T09:30:00Z; the "
               "package keeps it as given\n"},
      {"2026-12-14T09:30:00+01:00", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.created_at + "'");
    const std::string out =
        expect_on_both({"generate", "--created-at", c.created_at}, {}, 0, "", c.notes);
    std::string escaped = c.created_at;
    if (escaped == " \t") {
      escaped = " \\t";
    }
    EXPECT_NE(out.find("\"created_at_utc\": \"" + escaped + "\""), std::string::npos) << out;
  }
}

}  // namespace
