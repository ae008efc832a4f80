// The program against someone who means it harm: a room member who names a file after one
// planted in the output directory, a local user who plants links and files where the program
// writes or reads its process list, a full disk, a kill at the wrong moment, a memory limit, and
// inputs that never end or never begin. Each case reproduces an attack and checks the sound
// outcome: nothing written through a planted name, nothing partial left, no core, no secret in
// the argument list, every failure a clear error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"

extern char** environ;

namespace {

using e2e::BurnServer;
using e2e::Options;
using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using e2e::WakuNode;
using namespace std::chrono_literals;

const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
const std::string kPackage = kArtifacts + "package.json";
const std::string kInvite = kArtifacts + "invite.json";
const std::string kRoomId = "room_ca2a4fe727fa";
constexpr uid_t kNobody = 65534;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Links, owners, signals, resource limits and /proc are POSIX matters: against the Windows
// build, run under wine, there is nothing to stage.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::kToolIsWindows) {
      GTEST_SKIP() << "POSIX attacks";
    }
  }
};

std::vector<std::string> tool(std::vector<std::string> args) {
  args.insert(args.begin(), e2e::tool_path());
  return args;
}

Options with_relay_env(const std::string& url) {
  Options o;
  o.env["ORVANE_WAKU_RELAY_URL"] = url;
  return o;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void send_file(const std::string& path, const std::string& content, const Options& env) {
  e2e::write_file(path, content);
  const auto sent = run_tool({"send-file", "--room", kInvite, "--file", path}, env);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
}

// Runs receive-files on `out` until the node has been polled twice, then stops it with Ctrl+C;
// gives its standard error.
std::string receive_files_into(const std::string& out, const WakuNode& node, const Options& env) {
  Process receiver(tool({"receive-files", "--room", kPackage, "--output-dir", out}), env);
  EXPECT_TRUE(node.wait_for_count("poll", 2)) << receiver.err();
  receiver.signal(SIGINT);
  EXPECT_EQ(receiver.wait(20s), std::optional<int>(0));
  return receiver.err();
}

// The program started directly, for the tests that need its raw wait status (whether it dumped
// core) or limits of its own.
class RawChild {
 public:
  RawChild(const std::vector<std::string>& args, const std::string& cwd, const Options& env) {
    test_support::Launch launch;
    launch.argv = tool(args);
    launch.env = {"HOME=" + m_dir.path()};
    for (const auto& [name, value] : env.env) {
      if (value) {
        launch.env.push_back(name + "=" + *value);
      }
    }
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (kv.rfind("HOME=", 0) != 0 && kv.rfind("ORVANE_WAKU_RELAY_URL=", 0) != 0) {
        launch.env.push_back(kv);
      }
    }
    launch.cwd = cwd;
    launch.opens = {{0, "/dev/null", O_RDONLY},
                    {1, "/dev/null", O_WRONLY},
                    {2, m_dir.file("stderr"), O_WRONLY | O_CREAT | O_TRUNC}};
    launch.default_signals = {SIGPIPE, SIGINT, SIGQUIT};
    launch.unblock_signals = false;
    m_pid = test_support::spawn(launch);
    EXPECT_GT(m_pid, 0);
  }
  ~RawChild() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      test_support::wait_child(m_pid, 0ms);
    }
  }
  RawChild(const RawChild&) = delete;
  RawChild& operator=(const RawChild&) = delete;

  pid_t pid() const { return m_pid; }
  std::string err() const { return e2e::read_file(m_dir.file("stderr")); }
  /// The raw wait status, or nullopt when the program is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto ended = test_support::try_reap(m_pid)) {
        m_pid = -1;
        return ended->raw_status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
};

// ---- Received files ---------------------------------------------------------------------

// A name in the output directory that another local user has made a hard link to a file of
// theirs, or a file of their own readable by all: the received file replaces the name with a
// new owner-only file, and what stood there is neither written nor changed.
TEST_F(Hostile, ReceivedFilesReplacePlantedNamesInsteadOfWritingThroughThem) {
  TempDir in;
  TempDir out;
  TempDir elsewhere;
  WakuNode node;
  const Options env = with_relay_env(node.url());
  const bool root = ::geteuid() == 0;
  send_file(in.file("linked.txt"), "room data one", env);
  if (root) {
    send_file(in.file("planted.txt"), "room data two", env);
  }

  const std::string victim = elsewhere.file("victim");
  e2e::write_file(victim, "outside the output directory");
  ASSERT_EQ(::link(victim.c_str(), out.file("linked.txt").c_str()), 0);
  const std::string planted = out.file("planted.txt");
  int planted_fd = -1;
  if (root) {
    e2e::write_file(planted, "another user's file");
    ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    planted_fd = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC);
  }

  const std::string o = out.path() + "/";
  std::string expected =
      "Listening for files (Ctrl+C to stop)...\n"
      "File received: linked.txt (13 bytes) \u2192 " +
      o + "linked.txt\n";
  if (root) {
    expected += "File received: planted.txt (13 bytes) \u2192 " + o + "planted.txt\n";
  }
  EXPECT_EQ(receive_files_into(out.path(), node, env), expected + "\nStopped.\n");

  EXPECT_EQ(e2e::read_file(victim), "outside the output directory");
  EXPECT_EQ(e2e::read_file(out.file("linked.txt")), "room data one");
  EXPECT_EQ(stat_of(out.file("linked.txt")).st_nlink, 1u);
  EXPECT_EQ(stat_of(victim).st_nlink, 1u);
  if (root) {
    const struct stat st = stat_of(planted);
    EXPECT_EQ(e2e::read_file(planted), "room data two");
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    char was[64] = {};
    EXPECT_EQ(::pread(planted_fd, was, sizeof was, 0), 19);
    EXPECT_EQ(std::string(was), "another user's file");
    ::close(planted_fd);
  }
  EXPECT_EQ(out.names().size(), root ? 2u : 1u);
}

// A local user who owns the output directory's parent renames the directory while the loop runs
// and puts a link to a directory of their choosing in its place: no file goes through the link,
// and since the file would not land where the report says, the loop ends before writing, with
// status 1 and the reason.
TEST_F(Hostile, ReceivedFilesNeverFollowADirectorySwappedForALink) {
  TempDir in;
  TempDir top;
  TempDir elsewhere;
  const std::string inbox = top.file("inbox");
  ASSERT_TRUE(std::filesystem::create_directory(inbox));
  WakuNode node;
  const Options env = with_relay_env(node.url());
  Process receiver(tool({"receive-files", "--room", kPackage, "--output-dir", inbox}), env);
  // The directory is opened before the subscription, and the first poll follows it.
  ASSERT_TRUE(node.wait_for_count("poll", 1)) << receiver.err();
  ASSERT_EQ(::rename(inbox.c_str(), top.file("moved").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), inbox.c_str()), 0);
  send_file(in.file("evilcron"), "* * * * * root sh\n", env);
  EXPECT_EQ(receiver.wait(30s), std::optional<int>(1)) << receiver.err();
  EXPECT_EQ(receiver.err(),
            "Listening for files (Ctrl+C to stop)...\nerror: the output directory '" + inbox +
                "' was moved or replaced while receiving; files would not land "
                "there\n");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(std::filesystem::is_empty(top.file("moved")));
}

// A tmpfs of a few pages stands in for a full disk: a received file that does not fit leaves
// the file of that name as it was and no partial file under any name, and the loop goes on.
TEST_F(Hostile, AFullDiskLeavesEarlierFilesWholeAndNothingPartial) {
  TempDir in;
  TempDir top;
  const std::string out = top.file("out");
  std::filesystem::create_directory(out);
  if (::geteuid() != 0 || ::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
    GTEST_SKIP() << "a small file system to fill needs root and the right to mount one";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{out};

  WakuNode node;
  const Options env = with_relay_env(node.url());
  send_file(in.file("victim.txt"), std::string(65536, 'n'), env);
  send_file(in.file("new.txt"), std::string(65536, 'm'), env);
  send_file(in.file("small.txt"), "fits", env);
  const std::string earlier(3000, 'e');
  e2e::write_file(out + "/victim.txt", earlier);

  const std::string full = "No space left on device (os error 28)";
  EXPECT_EQ(receive_files_into(out, node, env),
            "Listening for files (Ctrl+C to stop)...\n"
            "failed to write '" +
                out + "/victim.txt': " + full + "\n" + "failed to write '" + out +
                "/new.txt': " + full + "\n" + "File received: small.txt (4 bytes) \u2192 " + out +
                "/small.txt\n"
                "\nStopped.\n");
  const std::string victim = e2e::read_file(out + "/victim.txt");
  EXPECT_TRUE(victim == earlier) << victim.size() << " bytes, starting " << victim.substr(0, 8);
  EXPECT_EQ(TempDir::names_in(out), (std::vector<std::string>{"small.txt", "victim.txt"}));
}

// ---- The store --------------------------------------------------------------------------

// A hard link to an outside file, or another user's file, planted at the record's temporary
// name: the save is refused and writes nothing, so the room key and admin seed stay in the
// program and the planted file keeps its content and mode.
TEST_F(Hostile, PersistRefusesATemporaryRecordItDoesNotOwnAlone) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool other_user;
    std::string why;
  } cases[] = {
      {"hard link", false, "refusing a temporary file with 2 links"},
      {"another user's file", true, "refusing a temporary file owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case: the hard link was checked whoever runs the test.
    if (c.other_user && !root) {
      GTEST_SKIP() << "giving a file to another user needs root; the hard link case ran";
    }
    TempDir store;
    TempDir elsewhere;
    const std::string tmp = store.file(kRoomId + "-creator.json.tmp");
    const std::string victim = c.other_user ? tmp : elsewhere.file("victim");
    e2e::write_file(victim, "planted");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    if (c.other_user) {
      ASSERT_EQ(::chown(victim.c_str(), kNobody, kNobody), 0);
    } else {
      ASSERT_EQ(::link(victim.c_str(), tmp.c_str()), 0);
    }
    const auto r = run_tool({"persist-creator", kPackage, "--store-dir", store.path()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: persist failed: PersistError: cannot write temp file '" + tmp +
                         "': " + c.why + "\n");
    EXPECT_EQ(e2e::read_file(victim), "planted");
    EXPECT_EQ(stat_of(victim).st_mode & 07777, 0644u);
    EXPECT_EQ(store.names(), std::vector<std::string>{kRoomId + "-creator.json.tmp"});
  }
}

// ---- Core dumps and allocation failure ------------------------------------------------------

// A running receive holds the room's keys. Asked for a core (ulimit -c unlimited, then SIGQUIT)
// it still leaves none, in its directory or with a core handler: it turns dumps off at start.
TEST_F(Hostile, NoCoreDumpEvenWhenAskedForOne) {
  WakuNode node;
  TempDir cwd;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  if (saved.rlim_max == 0) {
    GTEST_SKIP() << "core dumps are off for this test run already";
  }
  rlimit unlimited{saved.rlim_max, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &unlimited), 0);
  RawChild receive({"receive", "--room", kPackage}, cwd.path(), with_relay_env(node.url()));
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &saved), 0);
  ASSERT_TRUE(node.wait_for_count("poll", 1)) << receive.err();

  const std::string limits = e2e::read_file("/proc/" + std::to_string(receive.pid()) + "/limits");
  std::smatch core;
  ASSERT_TRUE(std::regex_search(limits, core, std::regex(R"(Max core file size +(\S+) +(\S+))")))
      << limits;
  EXPECT_EQ(core[1].str() + " " + core[2].str(), "0 0");

  ::kill(receive.pid(), SIGQUIT);
  const std::optional<int> status = receive.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGQUIT) << *status;
  EXPECT_FALSE(WCOREDUMP(*status));
  EXPECT_TRUE(cwd.names().empty());
}

// An endless text that only the whole-text reading could take (whitespace beyond ASCII leads
// it) under a 400 MB address-space limit: the read runs out of memory, which ends the command
// like any failure, with the keys wiped on the way out, not in an abort.
TEST_F(Hostile, RunningOutOfMemoryIsAnError) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit can be set";
  }
  const auto sealed = run_tool({"seal", "--message", "x", "--quiet"});
  ASSERT_EQ(sealed.exit_code, 0);
  const std::string key = sealed.out.substr(sealed.out.find('\n') + 1, 44);
  Process open({"/bin/sh", "-c",
                "ulimit -v 400000 && { printf '\\302\\240'; tr '\\000' A </dev/zero; } | "
                "\"$0\" \"$@\"",
                e2e::tool_path(), "open", "--key", key, "--blob", "/dev/stdin"});
  EXPECT_EQ(open.wait(60s), std::optional<int>(1));
  EXPECT_EQ(open.out(), "");
  EXPECT_EQ(open.err(), "error: open: out of memory\n");
}

// A blob text whose first character that is not a blank cannot start any blob is refused at
// that character, with the words the whole-text reading gives it, without reading on: an
// endless device or pipe is not read to the 4 GiB that bound other faults.
TEST_F(Hostile, ATextThatCannotStartABlobIsRefusedAtOnce) {
  const auto sealed = run_tool({"seal", "--message", "x", "--quiet"});
  ASSERT_EQ(sealed.exit_code, 0);
  const std::string key = sealed.out.substr(sealed.out.find('\n') + 1, 44);
  const std::string open = "\"$0\" open --key \"$1\" --blob";
  const struct {
    std::string script;
    std::string err;
  } cases[] = {
      {open + " /dev/zero", "error: invalid blob encoding in file: Invalid symbol 0, offset 0.\n"},
      {"yes '!' | " + open + " /dev/stdin",
       "error: invalid blob encoding in file: Invalid symbol 33, offset 0.\n"},
      {"{ printf ' \\n\\t'; yes '='; } | " + open + " /dev/stdin",
       "error: invalid blob encoding in file: Invalid symbol 61, offset 0.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = std::chrono::steady_clock::now();
    Process p({"/bin/sh", "-c", c.script, e2e::tool_path(), key});
    EXPECT_EQ(p.wait(20s), std::optional<int>(1));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), c.err);
  }
}

// ---- Signals ------------------------------------------------------------------------------

// A polite request to stop (SIGTERM) or the end of the terminal session (SIGHUP) stops the
// receive loops as Ctrl+C does; a hang-up ignored at the start (nohup) stays ignored.
TEST_F(Hostile, TermAndHangUpStopTheReceiveLoopsLikeCtrlC) {
  WakuNode node;
  TempDir out;
  const Options env = with_relay_env(node.url());
  const struct {
    std::vector<std::string> args;
    const char* listening;
  } loops[] = {
      {{"receive", "--room", kPackage}, "Listening for messages (Ctrl+C to stop)...\n"},
      {{"receive-files", "--room", kPackage, "--output-dir", out.path()},
       "Listening for files (Ctrl+C to stop)...\n"},
  };
  for (const auto& loop : loops) {
    for (const int sig : {SIGTERM, SIGHUP}) {
      SCOPED_TRACE(loop.args[0] + " " + std::to_string(sig));
      Process p(tool(loop.args), env);
      ASSERT_TRUE(p.wait_for_err(loop.listening, 20s)) << p.err();
      p.signal(sig);
      EXPECT_EQ(p.wait(20s), std::optional<int>(0));
      EXPECT_EQ(p.err(), std::string(loop.listening) + "\nStopped.\n");
    }
  }
  std::vector<std::string> nohup{"/bin/sh", "-c", "trap '' HUP && exec \"$0\" \"$@\""};
  const auto receive = tool(loops[0].args);
  nohup.insert(nohup.end(), receive.begin(), receive.end());
  Process p(nohup, env);
  ASSERT_TRUE(p.wait_for_err(loops[0].listening, 20s)) << p.err();
  p.signal(SIGHUP);
  EXPECT_EQ(p.wait(3s), std::nullopt);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(20s), std::optional<int>(0));
  EXPECT_EQ(p.err(), std::string(loops[0].listening) + "\nStopped.\n");
}

// A node that answers every poll with millions of tiny, different elements, each a payload too
// short for an envelope: the reply is read element by element, at most 100 of them are reported
// in a minute (the rest in one line), and Ctrl+C is honoured between envelopes, so the loop
// stops at the signal instead of reading the whole reply first. (Fewer elements under
// AddressSanitizer, whose every read is many times slower.)
TEST_F(Hostile, AFloodOfTinyElementsIsReadAndStoppable) {
  WakuNode node;
  const std::string state = e2e::read_file(kArtifacts + "creator_state.json");
  const std::string key = "\"topic_msg\": \"";
  const std::string topic =
      "/orvane/1/" + state.substr(state.find(key) + key.size(), 64) + "/proto";
  const std::size_t count = kAddressSanitizer ? 500000 : 2500000;
  node.control(R"({"flood":{"topic":")" + topic +
               R"(","element":"{\"payload\":\"{n}\"}","count":)" + std::to_string(count) + "}}");
  Process p(tool({"receive", "--room", kPackage}), with_relay_env(node.url()));
  const std::string report =
      "decrypt error (skipping): envelope too short: expected at least 28 bytes, got 4\n";
  ASSERT_TRUE(p.wait_for_err(report, 60s)) << p.err().substr(0, 200);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(20s), std::optional<int>(0));
  const std::string err = p.err();
  const std::string listening = "Listening for messages (Ctrl+C to stop)...\n";
  ASSERT_EQ(err.substr(0, listening.size()), listening);
  std::size_t at = listening.size();
  std::size_t reports = 0;
  for (; err.compare(at, report.size(), report) == 0; at += report.size()) {
    ++reports;
  }
  const std::string rest = err.substr(at);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      rest, parts,
      std::regex("(warning: (\\d+) messages in one poll; [^\n]*\n)?"
                 "(decrypt error \\(skipping\\): (\\d+) more in the last minute not shown\n)?"
                 "\nStopped.\n")))
      << rest.substr(0, 400);
  // Between the first report and the signal more may have been read; not the whole reply, and
  // never more than 100 reports.
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 100u);
  const std::size_t unsaid = parts[3].matched ? std::stoul(parts[4]) : 0;
  EXPECT_EQ(parts[3].matched, reports == 100u);
  EXPECT_LT(reports + unsaid, count / 2);
  if (parts[1].matched) {
    EXPECT_EQ(std::stoul(parts[2]), reports + unsaid);
  }
}

// Whether `pid` has a file under `dir` open (the blob being written).
bool writes_into(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().rfind(dir + "/", 0) == 0) {
      return true;
    }
  }
  return false;
}

// `seal --output` stopped by a signal in the middle of writing a large blob leaves the earlier
// blob as it was and no other file: the new one has no name until it is complete.
TEST_F(Hostile, AnInterruptedSealLeavesNoTemporaryFile) {
  TempDir in;
  const std::string content = in.file("content");
  {
    const int fd = ::open(content.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{200} << 20), 0);
    ::close(fd);
  }
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir out;
    e2e::write_file(out.file("blob"), "the earlier blob");
    Process seal(tool({"seal", "--file", content, "--output", out.file("blob"), "--quiet"}));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!writes_into(seal.pid(), out.path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    seal.signal(sig);
    EXPECT_EQ(seal.wait(20s), std::optional<int>(128 + sig));
    EXPECT_EQ(out.names(), std::vector<std::string>{"blob"});
    EXPECT_EQ(e2e::read_file(out.file("blob")), "the earlier blob");
  }
}

// ---- The argument list ------------------------------------------------------------------

// Every local user can read /proc/PID/cmdline. While the program waits on a server that never
// answers, the values of --message and --key are no longer there; the rest of the command is.
TEST_F(Hostile, SecretArgumentsLeaveTheProcessList) {
  BurnServer server({"--hang"});
  const std::string secret = "SECRET-message-text";
  const auto sealed = run_tool({"seal", "--message", "x", "--quiet"});
  ASSERT_EQ(sealed.exit_code, 0);
  const std::string key = sealed.out.substr(sealed.out.find('\n') + 1, 44);
  const struct {
    std::vector<std::string> args;
    std::string value;
  } cases[] = {
      {{"seal", "--message", secret, "--upload", server.url()}, secret},
      {{"open", "--key", key, "--url", server.url() + "/store/v2/burn_secret/a"}, key},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.args[0]);
    Process p(tool(c.args));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.requests().size() <= i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.requests().size(), i + 1);
    const std::string cmdline = e2e::read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
    // Every byte of the value is NUL and the slot keeps its length, so nothing of the secret
    // (not its tail, not its length's neighbours) is left, and the other arguments stand as
    // they were.
    std::string expected;
    for (const std::string& arg : tool(c.args)) {
      expected += (arg == c.value ? std::string(arg.size(), '\0') : arg) + std::string(1, '\0');
    }
    EXPECT_EQ(cmdline, expected);
    p.signal(SIGKILL);
  }
}

// ---- Output that cannot be written ----------------------------------------------------------

TEST_F(Hostile, VersionAndHelpThatCannotBeWrittenFail) {
  Process version({"/bin/sh", "-c", "exec \"$0\" --version >/dev/full", e2e::tool_path()});
  EXPECT_EQ(version.wait(20s), std::optional<int>(1));
  EXPECT_EQ(version.err(),
            "error: failed to write output: No space left on device (os error 28)\n");
  Process help({"/bin/sh", "-c", "exec \"$0\" --help 2>/dev/full", e2e::tool_path()});
  EXPECT_EQ(help.wait(20s), std::optional<int>(1));
}

// ---- Inputs that never end or never begin -------------------------------------------------

// send-file refuses a file over its 64 KB limit from the file's size: a sparse 3 GB file is
// refused at once, reading nothing, with its real size.
TEST_F(Hostile, SendFileRefusesAHugeSparseFileBeforeReadingIt) {
  TempDir dir;
  const std::string huge = dir.file("huge.bin");
  {
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
    ::close(fd);
  }
  // Holding the file would take 3 GB; the limit leaves room for far less.
  std::vector<std::string> limited{
      "/bin/sh", "-c",
      kAddressSanitizer ? "exec \"$0\" \"$@\"" : "ulimit -v 1000000 && exec \"$0\" \"$@\""};
  const auto send = tool({"send-file", "--room", kInvite, "--file", huge, "--relay-url",
                          "http://127.0.0.1:" + std::to_string(e2e::closed_port())});
  limited.insert(limited.end(), send.begin(), send.end());
  Process p(limited);
  EXPECT_EQ(p.wait(60s), std::optional<int>(1));
  EXPECT_EQ(p.err(),
            "error: file too large: 3221225472 bytes exceeds maximum 65536 bytes (64 KB)\n");
}

// A named pipe that nobody writes to, given as the file to send or the blob to open, is refused
// at once, as a room file is, instead of holding the program forever.
TEST_F(Hostile, APipeWithoutAWriterIsRefusedNotWaitedFor) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sealed = run_tool({"seal", "--message", "x", "--quiet"});
  ASSERT_EQ(sealed.exit_code, 0);
  const std::string key = sealed.out.substr(sealed.out.find('\n') + 1, 44);
  const std::string url = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"send-file", "--room", kInvite, "--file", fifo, "--relay-url", url},
       "error: failed to read file '" + fifo + "': pipe has no writer\n"},
      {{"open", "--key", key, "--blob", fifo},
       "error: failed to read blob file '" + fifo + "': pipe has no writer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Options o;
    o.timeout = 10s;
    const auto r = run_tool(c.args, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
