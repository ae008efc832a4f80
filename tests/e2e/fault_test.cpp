// The program when its surroundings misbehave: standard output closed by its reader, an input far
// larger than any artifact, and room files that are named pipes nobody writes to or devices
// that never end. Each case must end promptly with a clear failure (or success), never hang or
// grow without bound.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"

extern char** environ;

namespace {

using e2e::Options;
using e2e::run_tool;
using e2e::TempDir;
using namespace std::chrono_literals;

const std::string kArtifacts = TEST_DATA_DIR "/artifacts/";
const std::string kPackage = kArtifacts + "package.json";
const std::string kInvite = kArtifacts + "invite.json";
constexpr const char* kBrokenPipe = "error: failed to write output: Broken pipe (os error 32)\n";

// The faults staged here (named pipes, devices, inherited descriptors, a closed pipe's signal)
// are POSIX ones: against the Windows build, run under wine, there is nothing to stage.
#if defined(TOOL_IS_WINDOWS) && TOOL_IS_WINDOWS
constexpr bool kPosixTool = false;
#else
constexpr bool kPosixTool = true;
#endif

class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kPosixTool) {
      GTEST_SKIP() << "POSIX faults";
    }
  }
};

// The tests write into pipes whose reader may be gone: that must be a failed write here too.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Finished {
  int status = -1;       // exit status, 128 + signal, or -1 when it had to be killed
  long max_rss_kib = 0;  // peak resident memory of the process
  std::string err;
};

// The program with chosen descriptors: `fds` maps a descriptor of the child to one of ours.
// Standard input is /dev/null and standard error goes to a file unless `fds` says otherwise.
// HOME is a fresh directory and the relay variable is unset.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::pair<int, int>>& fds) {
    test_support::Launch launch;
    launch.argv = {e2e::tool_path()};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = {"HOME=" + m_dir.path()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (kv.rfind("HOME=", 0) != 0 && kv.rfind("ORVANE_WAKU_RELAY_URL=", 0) != 0) {
        launch.env.push_back(kv);
      }
    }
    launch.opens = {{0, "/dev/null", O_RDONLY},
                    {1, "/dev/null", O_WRONLY},
                    {2, m_dir.file("stderr"), O_WRONLY | O_CREAT | O_TRUNC}};
    launch.dups = fds;
    launch.default_signals = {SIGPIPE};
    launch.unblock_signals = false;
    m_pid = test_support::spawn(launch);
    EXPECT_GT(m_pid, 0) << std::strerror(errno);
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      test_support::wait_child(m_pid, 0ms);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return m_pid; }

  /// Waits for the end; a process still running after `timeout` is killed (status -1).
  Finished wait(std::chrono::seconds timeout) {
    const test_support::Ended ended = test_support::wait_child(m_pid, timeout);
    m_pid = -1;
    Finished f;
    f.status = ended.code();
    f.max_rss_kib = ended.usage.ru_maxrss;
    f.err = e2e::read_file(m_dir.file("stderr"));
    return f;
  }

 private:
  TempDir m_dir;
  pid_t m_pid = -1;
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) {
      ::close(fds[0]);
      fds[0] = -1;
    }
  }
  void close_write() {
    if (fds[1] >= 0) {
      ::close(fds[1]);
      fds[1] = -1;
    }
  }
  int read_end() const { return fds[0]; }
  int write_end() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// Waits until process `pid` has opened the pipe that `our_end` belongs to a second time (by
// name, beside the descriptor it inherited) and sleeps: it then waits on the pipe itself.
bool waits_on_pipe(pid_t pid, int our_end, std::chrono::seconds timeout) {
  struct stat pipe_st {};
  if (::fstat(our_end, &pipe_st) != 0) {
    return false;
  }
  const std::string pipe_name = "pipe:[" + std::to_string(pipe_st.st_ino) + "]";
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int opened = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(entry.path(), link_ec).string() == pipe_name) {
        ++opened;
      }
    }
    const std::string stat = e2e::read_file(proc + "/stat");
    const std::size_t close = stat.rfind(')');
    if (opened >= 2 && close != std::string::npos && stat.compare(close, 4, ") S ") == 0) {
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// ---- Standard output closed by its reader ---------------------------------------------

TEST_F(Fault, StandardOutputClosedBeforeTheFirstWrite) {
  Pipe out;
  out.close_read();
  Child generate({"generate", "--created-at", "2026-12-14T09:30:00Z"}, {{1, out.write_end()}});
  const Finished f = generate.wait(30s);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, kBrokenPipe);
}

TEST_F(Fault, StandardOutputClosedAfterOneByteOfALargeContent) {
  TempDir dir;
  // Far more than a pipe holds, so the reader is gone while the content is still being written.
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>('a' + i % 26);
  }
  e2e::write_file(dir.file("content"), content);
  const auto sealed =
      run_tool({"seal", "--file", dir.file("content"), "--output", dir.file("blob"), "--quiet"});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  std::string key = sealed.out;
  key.pop_back();

  Pipe out;
  Child open({"open", "--blob", dir.file("blob"), "--key", key}, {{1, out.write_end()}});
  out.close_write();
  char first = 0;
  ASSERT_EQ(::read(out.read_end(), &first, 1), 1);
  EXPECT_EQ(first, 'a');
  out.close_read();
  const Finished f = open.wait(60s);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, kBrokenPipe);
}

TEST_F(Fault, StandardOutputClosedWhileMessagesArrive) {
  e2e::WakuNode node;
  const std::string url = node.url();
  for (const char* message : {"first", "second"}) {
    const auto sent =
        run_tool({"send", "--room", kInvite, "--message", message, "--relay-url", url});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }
  Pipe out;
  out.close_read();
  Child receive({"receive", "--room", kPackage, "--relay-url", url}, {{1, out.write_end()}});
  const Finished f = receive.wait(30s);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, std::string("Listening for messages (Ctrl+C to stop)...\n") + kBrokenPipe);
  EXPECT_EQ(node.count("poll"), 1);
}

// ---- Inputs --------------------------------------------------------------------------

// Artifacts have no size limit; a member the reader does not know is checked and dropped, so
// a huge one costs its text and little more.
TEST_F(Fault, HundredMegabytePackageValidatesInBoundedMemory) {
  TempDir dir;
  const std::string path = dir.file("huge.json");
  std::string package = e2e::read_file(kPackage);
  const std::size_t padding = std::size_t{100} << 20;
  {
    const std::string head = package.substr(0, package.rfind('}')) + ",\n  \"padding\": \"";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(1 << 20, 'x');
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    for (std::size_t done = 0; done < padding; done += chunk.size()) {
      ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    ASSERT_EQ(::write(fd, "\"\n}\n", 4), 4);
    ::close(fd);
  }
  const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child validate({"validate-package", path}, {{1, out}});
  const Finished f = validate.wait(120s);
  ::close(out);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(e2e::read_file(dir.file("out")), "{\"status\":\"ok\"}\n");
  // The text is held whole, and the dropped member's contents pass through one buffer of the
  // reader; the sanitizers' shadow memory and quarantine come on top of that.
  const long input_kib = static_cast<long>(padding >> 10);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(f.max_rss_kib, 4 * input_kib);
#else
  EXPECT_LT(f.max_rss_kib, 2 * input_kib + 64 * 1024);
#endif
}

// A named pipe as input is read like standard input: the program waits for its writer.
TEST_F(Fault, InputFromANamedPipeWaitsForItsWriter) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child validate({"validate-package", fifo}, {{1, out}});
  ::close(out);
  // Opening for writing waits until the program has opened the pipe for reading.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string package = e2e::read_file(kPackage);
  EXPECT_EQ(::write(writer, package.data(), package.size()), static_cast<ssize_t>(package.size()));
  ::close(writer);
  const Finished f = validate.wait(30s);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(e2e::read_file(dir.file("out")), "{\"status\":\"ok\"}\n");
}

// ---- Room files ------------------------------------------------------------------------

// A room file is read whole before anything else: a pipe nobody writes to, a device or a file
// beyond any room's size are refused at once instead of holding the program or its memory.
TEST_F(Fault, RoomFilesThatNeverEndOrNeverBegin) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.file("huge.json");
  {
    // Blanks after a valid room file: exactly at the limit it is read, one byte more is not.
    std::string text = e2e::read_file(kInvite);
    text.resize(std::size_t{16} << 20, ' ');
    e2e::write_file(dir.file("limit.json"), text);
    text.push_back(' ');
    e2e::write_file(huge, text);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  const std::string refused = "error: Waku relay POST failed: Couldn't connect to server: .*\n";
  const struct {
    std::vector<std::string> args;
    std::string err;  // a pattern
  } cases[] = {
      {{"send", "--room", fifo, "--message", "m"},
       "error: failed to read '" + fifo + "': pipe has no writer\n"},
      {{"receive", "--room", fifo}, "error: failed to read '" + fifo + "': pipe has no writer\n"},
      {{"send-file", "--room", fifo, "--file", kInvite},
       "error: failed to read '" + fifo + "': pipe has no writer\n"},
      {{"receive-files", "--room", fifo, "--output-dir", dir.path()},
       "error: failed to read '" + fifo + "': pipe has no writer\n"},
      {{"send", "--room", "/dev/zero", "--message", "m"},
       "error: failed to read '/dev/zero': not a regular file or pipe\n"},
      {{"receive", "--room", "/dev/urandom"},
       "error: failed to read '/dev/urandom': not a regular file or pipe\n"},
      {{"send", "--room", huge, "--message", "m"},
       "error: failed to read '" + huge + "': too large \\(more than 16777216 bytes\\)\n"},
      {{"send", "--room", dir.file("limit.json"), "--message", "m"}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--relay-url", url});
    Options o;
    o.timeout = 30s;
    const auto r = run_tool(args, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

// A pipe that a process writes to is a room file like any other (a decrypting command's output,
// for instance), whether its writer is ahead of the program or behind it.
TEST_F(Fault, RoomFileFromAPipeWithAWriter) {
  const std::string url = "http://127.0.0.1:" + std::to_string(e2e::closed_port());
  const std::string invite = e2e::read_file(kInvite);
  for (const bool written_first : {true, false}) {
    SCOPED_TRACE(written_first ? "written before the start" : "written after the start");
    Pipe room;
    if (written_first) {
      ASSERT_EQ(::write(room.write_end(), invite.data(), invite.size()),
                static_cast<ssize_t>(invite.size()));
    }
    Child send({"send", "--room", "/dev/fd/3", "--message", "m", "--relay-url", url},
               {{3, room.read_end()}});
    room.close_read();
    if (!written_first) {
      ASSERT_TRUE(waits_on_pipe(send.pid(), room.write_end(), 20s));
      ASSERT_EQ(::write(room.write_end(), invite.data(), invite.size()),
                static_cast<ssize_t>(invite.size()));
    }
    room.close_write();
    const Finished f = send.wait(30s);
    EXPECT_EQ(f.status, 1);
    EXPECT_TRUE(std::regex_match(
        f.err, std::regex("error: Waku relay POST failed: Couldn't connect to server: .*\n")))
        << f.err;
  }
}

}  // namespace
