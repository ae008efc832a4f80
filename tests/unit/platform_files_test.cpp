// The platform layer against a hostile file system: names planted where the program writes
// (hard links, other users' files, links, pipes), a write that fails half-way, signals while a
// file is being written, and inputs that are pipes without a writer or far larger than allowed.
// The faults are POSIX ones; the Windows twins keep to what that system can stage.

#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"
#include "platform/output_file.hpp"
#include "platform/pending_file_posix.hpp"
#include "platform/private_files.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/small_file.hpp"
#include "platform/terminal.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

constexpr uid_t kNobody = 65534;

using test_support::TempDir;

std::string read_whole(const std::string& path) {
  return test_support::read_file(path);
}

void write_whole(const std::string& path, const std::string& data) {
  test_support::write_file(path, data);
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

base::ByteView bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `body` in a child process and gives its wait status. What the child finds is reported
// through its exit code or the signal that ends it. The child starts with the stop signals'
// own actions, as the program does, whatever other tests installed here.
template <class F>
int in_child(F body) {
  const test_support::Ended ended = test_support::in_child(body);
  EXPECT_TRUE(ended.finished);
  return ended.raw_status;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }

 private:
  mode_t m_old;
};

// ---- Received files ---------------------------------------------------------------------

// Whatever regular file stands at the name, the new content arrives as a new file of this
// process's own, owner-only, and the file that stood there is left as it was.
TEST(WriteFileNoFollow, ReplacesWhatStandsAtTheNameWithoutWritingThroughIt) {
  const ScopedUmask umask(022);
  enum class Planted { Nothing, OwnFile, HardLink, OtherUsersFile };
  const struct {
    const char* name;
    Planted planted;
  } cases[] = {
      {"nothing there", Planted::Nothing},
      {"an earlier file", Planted::OwnFile},
      {"a hard link to a file elsewhere", Planted::HardLink},
      {"another user's file, mode 0666", Planted::OtherUsersFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.planted == Planted::OtherUsersFile && ::geteuid() != 0) {
      continue;  // only root can give a file away
    }
    TempDir out;
    TempDir elsewhere;
    const std::string target = out.file("report.txt");
    // The file planted at the name, held open to look at it afterwards.
    int planted = -1;
    if (c.planted != Planted::Nothing) {
      const std::string at = c.planted == Planted::HardLink ? elsewhere.file("victim") : target;
      write_whole(at, "the victim's own words");
      ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
      if (c.planted == Planted::OtherUsersFile) {
        ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
      }
      if (c.planted == Planted::HardLink) {
        ASSERT_EQ(::link(at.c_str(), target.c_str()), 0);
      }
      planted = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(planted, 0);
    }
    ASSERT_TRUE(platform::write_file_no_follow(target, bytes_of("room data")));
    EXPECT_EQ(read_whole(target), "room data");
    const struct stat st = stat_of(target);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(out.names(), std::vector<std::string>{"report.txt"});
    if (planted >= 0) {
      char was[64] = {};
      EXPECT_EQ(::pread(planted, was, sizeof was, 0), 22);
      EXPECT_EQ(std::string(was), "the victim's own words");
      struct stat held {};
      ASSERT_EQ(::fstat(planted, &held), 0);
      EXPECT_EQ(held.st_mode & 07777, 0666u);
      EXPECT_NE(held.st_ino, st.st_ino);
      ::close(planted);
    }
  }
}

TEST(WriteFileNoFollow, RefusalsLeaveTheNameAsItWas) {
  TempDir out;
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), out.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(out.file("dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(out.file("fifo").c_str(), 0600), 0);
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"link", "Too many levels of symbolic links (os error 40)"},
      {"dir", "Is a directory (os error 21)"},
      {"fifo", "No such device or address (os error 6)"},
      {"nul" + std::string(1, '\0') + "x", "file name contains a NUL byte"},
      {"missing/x", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto written = platform::write_file_no_follow(out.file(c.name), bytes_of("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
  }
  EXPECT_EQ(out.names(), (std::vector<std::string>{"dir", "fifo", "link"}));
  EXPECT_TRUE(std::filesystem::is_empty(out.file("dir")));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// The directory is the one found at the open: renamed, and a link to another directory put in
// its place, it still takes the files. Both kinds of pending file (nameless, and named where a
// file system has no nameless files) are created and committed relative to it.
TEST(OutputDirectory, FilesGoWhereTheDirectoryWentNeverThroughItsReplacement) {
  using platform::posix::PendingName;
  for (const PendingName mode : {PendingName::None, PendingName::Visible}) {
    SCOPED_TRACE(mode == PendingName::None ? "nameless" : "visible");
    TempDir top;
    TempDir elsewhere;
    const std::string inbox = top.file("inbox");
    ASSERT_EQ(::mkdir(inbox.c_str(), 0700), 0);
    auto opened = platform::OutputDirectory::open(inbox);
    ASSERT_TRUE(opened) << opened.error();
    const int dir = ::open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_TRUE(opened->write_file("before", bytes_of("1")));
    ASSERT_EQ(::rename(inbox.c_str(), top.file("moved").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), inbox.c_str()), 0);

    ASSERT_TRUE(opened->write_file("after", bytes_of("2")));
    {
      auto pending = platform::posix::PendingFile::create("pending", 0600, mode, dir);
      ASSERT_TRUE(pending) << pending.error();
      ASSERT_EQ(::write(pending->fd(), "3", 1), 1);
      ASSERT_TRUE(pending->commit(platform::posix::PendingSync::Yes));
      // Dropped uncommitted, a named one goes from the right directory too.
      auto dropped = platform::posix::PendingFile::create("dropped", 0600, mode, dir);
      ASSERT_TRUE(dropped) << dropped.error();
    }
    ::close(dir);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    EXPECT_EQ(TempDir::names_in(top.file("moved")),
              (std::vector<std::string>{"after", "before", "pending"}));
    EXPECT_EQ(read_whole(top.file("moved/before")), "1");
    EXPECT_EQ(read_whole(top.file("moved/after")), "2");
    EXPECT_EQ(read_whole(top.file("moved/pending")), "3");
  }
}

TEST(OutputDirectory, RefusesWhatIsNoDirectoryAndNamesWithASeparator) {
  TempDir top;
  write_whole(top.file("file"), "x");
  ASSERT_EQ(::symlink(top.file("file").c_str(), top.file("link").c_str()), 0);
  for (const std::string& path : {top.file("file"), top.file("link")}) {
    const auto opened = platform::OutputDirectory::open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Not a directory (os error 20)");
  }
  // A link to a directory is followed at the open, as the set-up check always did.
  ASSERT_EQ(::mkdir(top.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(top.file("real").c_str(), top.file("dirlink").c_str()), 0);
  auto opened = platform::OutputDirectory::open(top.file("dirlink"));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->write_file("f", bytes_of("x")));
  EXPECT_EQ(read_whole(top.file("real/f")), "x");
  const auto nested = opened->write_file("sub/f", bytes_of("x"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "Invalid argument (os error 22)");
}

// A write that fails half-way (here the file size limit stands in for a full disk) leaves the
// earlier file whole and nothing else.
TEST(WriteFileNoFollow, AFailedWriteLeavesTheEarlierFileAndNothingElse) {
  TempDir out;
  const std::string earlier(3000, 'e');
  write_whole(out.file("victim.txt"), earlier);
  const std::string content(65536, 'n');

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto replaced = platform::write_file_no_follow(out.file("victim.txt"), bytes_of(content));
  const auto created = platform::write_file_no_follow(out.file("new.txt"), bytes_of(content));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  for (const auto* r : {&replaced, &created}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_whole(out.file("victim.txt")), earlier);
  EXPECT_EQ(out.names(), std::vector<std::string>{"victim.txt"});
}

// In a directory where everyone may create files but only owners remove or replace them, a
// file of another user at the name cannot be replaced: the write fails and leaves nothing.
TEST(WriteFileNoFollow, AnotherUsersFileInAStickyDirectoryIsReported) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as two users";
  }
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string shared = top.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write_whole(shared + "/report.txt", "root's file");
  const int status = in_child([&] {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      test_support::exit_child(10);
    }
    // As the program runs: not dumpable, which also hands its /proc entries to root.
    platform::prepare_process();
    const auto written = platform::write_file_no_follow(shared + "/report.txt", bytes_of("x"));
    if (written || written.error() != "Operation not permitted (os error 1)") {
      test_support::exit_child(11);
    }
    // A name of its own in the same directory is written as usual.
    if (!platform::write_file_no_follow(shared + "/mine.txt", bytes_of("mine"))) {
      test_support::exit_child(12);
    }
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_whole(shared + "/report.txt"), "root's file");
  EXPECT_EQ(read_whole(shared + "/mine.txt"), "mine");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(shared)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mine.txt", "report.txt"}));
}

// ---- Files written beside their target ------------------------------------------------------

// A file with a name of its own before commit (where the system has no nameless files) is
// removed when a stop signal ends the process; a process that handles the signal itself goes
// on and drops the file in its own time. After commit the signals act as before.
TEST(PendingFile, AVisibleFileGoesWithTheSignalThatEndsTheProcess) {
  using platform::posix::PendingFile;
  using platform::posix::PendingName;
  using platform::posix::PendingSync;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string target = dir.file("blob");
    write_whole(target, "old");
    const int status = in_child([&] {
      auto file = PendingFile::create(target, 0644, PendingName::Visible);
      if (!file || !file->visible() || ::write(file->fd(), "new", 3) != 3) {
        test_support::exit_child(10);
      }
      ::kill(::getpid(), sig);
      test_support::exit_child(11);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"blob"});
    EXPECT_EQ(read_whole(target), "old");

    // Handled signals are left to the handler.
    const int handled = in_child([&] {
      if (!platform::install_interrupt_handler()) {
        test_support::exit_child(10);
      }
      {
        auto file = PendingFile::create(target, 0644, PendingName::Visible);
        if (!file) {
          test_support::exit_child(11);
        }
        ::kill(::getpid(), sig);
        if (platform::running_flag().load()) {
          test_support::exit_child(12);
        }
      }
    });
    EXPECT_TRUE(WIFEXITED(handled) && WEXITSTATUS(handled) == 0) << handled;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"blob"});

    // Committed, the file is the target and the signal's own action is back.
    const int committed = in_child([&] {
      auto file = PendingFile::create(target, 0644, PendingName::Visible);
      if (!file || ::write(file->fd(), "new", 3) != 3 || !file->commit(PendingSync::No)) {
        test_support::exit_child(10);
      }
      ::kill(::getpid(), sig);
      test_support::exit_child(11);
    });
    EXPECT_TRUE(WIFSIGNALED(committed) && WTERMSIG(committed) == sig) << committed;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"blob"});
    EXPECT_EQ(read_whole(target), "new");
  }
}

// A nameless file leaves nothing even when the process is killed outright.
TEST(PendingFile, ANamelessFileLeavesNothingWhateverEndsTheProcess) {
  TempDir dir;
  const int status = in_child([&] {
    auto file = platform::posix::PendingFile::create(dir.file("blob"), 0644);
    if (!file) {
      test_support::exit_child(10);
    }
    if (file->visible()) {
      test_support::exit_child(20);  // no nameless files here
    }
    if (::write(file->fd(), "partial", 7) != 7) {
      test_support::exit_child(11);
    }
    ::kill(::getpid(), SIGKILL);
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 20) {
    GTEST_SKIP() << "the temporary directory's file system has no nameless files";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(dir.names().empty());
}

TEST(AtomicFile, CommitReplacesTheTargetAndFailuresLeaveNothing) {
  TempDir dir;
  write_whole(dir.file("blob"), "old");
  {
    auto file = platform::AtomicFile::create(dir.file("blob"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new content"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"blob"});
    ASSERT_TRUE(file->commit());
  }
  EXPECT_EQ(read_whole(dir.file("blob")), "new content");
  {
    auto dropped = platform::AtomicFile::create(dir.file("blob"));
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("never committed"));
  }
  EXPECT_EQ(read_whole(dir.file("blob")), "new content");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"blob"});

  ASSERT_EQ(::mkdir(dir.file("taken").c_str(), 0700), 0);
  const auto refused = platform::AtomicFile::create(dir.file("taken"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
  const auto missing = platform::AtomicFile::create(dir.file("no/such/blob"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"blob", "taken"}));
}

// ---- Store temporaries ------------------------------------------------------------------

TEST(AtomicReplacePrivate, RefusesATemporaryNameThatIsNotOwnFile) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    bool other_user;
    std::string error;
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
    const std::string record = store.file("room_0123456789ab-creator.json");
    const std::string tmp = record + ".tmp";
    const std::string victim = elsewhere.file("victim");
    write_whole(victim, "victim");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    if (c.other_user) {
      ASSERT_EQ(::chown(victim.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::rename(victim.c_str(), tmp.c_str()), 0);
    } else {
      ASSERT_EQ(::link(victim.c_str(), tmp.c_str()), 0);
    }
    const auto replaced = platform::atomic_replace_private(record, tmp, "SECRET RECORD");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().stage, platform::ReplaceStage::WriteTemp);
    EXPECT_EQ(replaced.error().description, c.error);
    EXPECT_EQ(read_whole(tmp), "victim");
    EXPECT_EQ(stat_of(tmp).st_mode & 07777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

// ---- Bounded and pipe-safe reads ------------------------------------------------------------

// A pipe that a thread writes `text` to and then closes, opened by name as /proc/self/fd/N: its
// writer is there before the reader opens it, as a command's output piped in is.
class WrittenPipe {
 public:
  explicit WrittenPipe(std::string text) {
    EXPECT_EQ(::pipe(m_ends), 0);
    m_writer = std::thread([fd = m_ends[1], text = std::move(text)] {
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~WrittenPipe() {
    m_writer.join();
    ::close(m_ends[0]);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(m_ends[0]); }

 private:
  int m_ends[2] = {-1, -1};
  std::thread m_writer;
};

TEST(ReadFileLimited, ChecksSizesBeforeReadingAndNeverWaitsForAPipe) {
  TempDir dir;
  constexpr std::size_t kLimit = 65536;
  write_whole(dir.file("at-limit"), std::string(kLimit, 'a'));
  write_whole(dir.file("over-limit"), std::string(kLimit + 1, 'a'));
  write_whole(dir.file("empty"), "");
  {
    // Three gigabytes that take no room: refused from the size alone, at once.
    const int fd = ::open(dir.file("sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
    ::close(fd);
  }
  ASSERT_EQ(::mkfifo(dir.file("no-writer").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);

  using platform::LimitedReadError;
  using platform::TooLarge;
  const auto too_large = [](const auto& r) -> std::optional<std::pair<std::uint64_t, bool>> {
    if (r || !std::holds_alternative<TooLarge>(r.error())) {
      return std::nullopt;
    }
    const auto& t = std::get<TooLarge>(r.error());
    return std::pair(t.size, t.exact);
  };
  const auto failure = [](const auto& r) -> std::string {
    return !r && std::holds_alternative<std::string>(r.error()) ? std::get<std::string>(r.error())
                                                                : "";
  };

  auto at_limit = platform::read_file_limited(dir.file("at-limit"), kLimit);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(*at_limit, std::string(kLimit, 'a'));
  auto empty = platform::read_file_limited(dir.file("empty"), kLimit);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(too_large(platform::read_file_limited(dir.file("over-limit"), kLimit)),
            std::pair(std::uint64_t{kLimit + 1}, true));
  EXPECT_EQ(too_large(platform::read_file_limited(dir.file("sparse"), kLimit)),
            std::pair(std::uint64_t{3} << 30, true));
  EXPECT_EQ(too_large(platform::read_file_limited("/dev/zero", kLimit)),
            std::pair(std::uint64_t{kLimit + 1}, false));
  EXPECT_EQ(failure(platform::read_file_limited(dir.file("no-writer"), kLimit)),
            "pipe has no writer");
  EXPECT_EQ(failure(platform::read_file_limited(dir.file("dir"), kLimit)),
            "Is a directory (os error 21)");
  EXPECT_EQ(failure(platform::read_file_limited(dir.file("missing"), kLimit)),
            "No such file or directory (os error 2)");
  {
    // A pipe with a writer is read to its end; past the limit its bytes are only counted.
    WrittenPipe pipe(std::string(3 * kLimit + 5, 'p'));
    EXPECT_EQ(too_large(platform::read_file_limited(pipe.path(), kLimit)),
              std::pair(std::uint64_t{3 * kLimit + 5}, true));
  }
  {
    WrittenPipe pipe("through a pipe");
    auto read = platform::read_file_limited(pipe.path(), kLimit);
    ASSERT_TRUE(read) << failure(read);
    EXPECT_EQ(*read, "through a pipe");
  }
}

// The readers of open --blob: a pipe nobody writes to is refused at once, one with a writer is
// read as a file; the default still waits, as artifact inputs do.
TEST(PipeWriterRequired, ReadersRefuseAPipeWithoutAWriterAndReadOneWithIt) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("no-writer").c_str(), 0600), 0);
  const auto text = platform::read_text_file(dir.file("no-writer"), platform::PipeWriter::Require);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "pipe has no writer");
  {
    auto input = platform::InputFile::open(dir.file("no-writer"), platform::PipeWriter::Require);
    ASSERT_TRUE(input);
    EXPECT_FALSE(input->size());
    std::vector<std::uint8_t> buffer(16);
    const auto n = input->read(buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), "pipe has no writer");
  }
  {
    WrittenPipe pipe("blob text");
    const auto read = platform::read_text_file(pipe.path(), platform::PipeWriter::Require);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "blob text");
  }
  {
    WrittenPipe pipe(std::string(100000, 'i'));
    auto input = platform::InputFile::open(pipe.path(), platform::PipeWriter::Require);
    ASSERT_TRUE(input);
    std::vector<std::uint8_t> buffer(200000);
    const auto n = input->read(buffer);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 100000u);
  }
}

// ---- The process ------------------------------------------------------------------------

TEST(PrepareProcess, LeavesNoCoreDumpAndNoWayToAttach) {
  const int status = in_child([] {
    platform::prepare_process();
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
      test_support::exit_child(10);
    }
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
      test_support::exit_child(11);
    }
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IsTerminal, TellsATerminalFromAPipe) {
  const int status = in_child([] {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      test_support::exit_child(10);
    }
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    int pipe_ends[2];
    if (terminal < 0 || ::pipe(pipe_ends) != 0) {
      test_support::exit_child(11);
    }
    using platform::StdStream;
    if (::dup2(terminal, 1) < 0 || ::dup2(pipe_ends[1], 2) < 0) {
      test_support::exit_child(12);
    }
    if (!platform::is_terminal(StdStream::Out) || platform::is_terminal(StdStream::Err)) {
      test_support::exit_child(13);
    }
    if (::dup2(pipe_ends[1], 1) < 0 || ::dup2(terminal, 2) < 0) {
      test_support::exit_child(14);
    }
    if (platform::is_terminal(StdStream::Out) || !platform::is_terminal(StdStream::Err)) {
      test_support::exit_child(15);
    }
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

#endif  // _WIN32
