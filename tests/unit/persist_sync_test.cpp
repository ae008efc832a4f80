// A record's bytes must be on disk before the rename makes them the record: when the flush of
// the temporary file fails, the save fails and the earlier record stays. The fault is staged by
// giving this test binary its own fsync, which the program's code calls instead of the C
// library's; unless a test arms it, it does what the system call does. POSIX only.

#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "lifecycle/generate.hpp"
#include "lifecycle/import_full.hpp"
#include "model/error.hpp"
#include "platform/random.hpp"
#include "store/persist.hpp"
#include "support/files.hpp"

namespace {

// Which descriptors fail: regular files (the record's temporary file) or directories (the
// store, synced after the rename).
enum class FailingSync { None, Files, Directories };
std::atomic<FailingSync> g_failing{FailingSync::None};
std::atomic<int> g_failed_calls{0};

}  // namespace

extern "C" int fsync(int fd) {
  const FailingSync failing = g_failing.load();
  if (failing != FailingSync::None) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 &&
        (failing == FailingSync::Files ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode))) {
      ++g_failed_calls;
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

class ScopedSyncFault {
 public:
  explicit ScopedSyncFault(FailingSync failing) {
    g_failed_calls = 0;
    g_failing = failing;
  }
  ~ScopedSyncFault() { g_failing = FailingSync::None; }
  ScopedSyncFault(const ScopedSyncFault&) = delete;
  ScopedSyncFault& operator=(const ScopedSyncFault&) = delete;
};

class CountingRandom : public platform::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      b = m_next++;
    }
  }

 private:
  std::uint8_t m_next = 40;
};

TEST(PersistSync, AFailedFlushFailsTheSaveAndKeepsTheEarlierRecord) {
  test_support::TempDir tmp;
  auto opened = store::PersistStore::create(tmp.file("store"));
  ASSERT_TRUE(opened);
  const store::PersistStore store = std::move(opened).value();
  CountingRandom random;
  auto state = lifecycle::import_full(lifecycle::generate_package("first", random));
  ASSERT_TRUE(state);
  ASSERT_TRUE(store.save_creator(*state));
  const std::string record = store.creator_path(state->room_id);
  const std::string earlier = test_support::read_file(record);

  state->created_at_utc = "second";
  {
    const ScopedSyncFault fault(FailingSync::Files);
    const auto saved = store.save_creator(*state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(model::to_string(saved.error()), "PersistError: cannot write temp file '" + record +
                                                   ".tmp': Input/output error (os error 5)");
    EXPECT_EQ(g_failed_calls.load(), 1);
  }
  EXPECT_EQ(test_support::read_file(record), earlier);

  // The directory is flushed after the rename: its failure is reported, with the new record
  // already in place.
  {
    const ScopedSyncFault fault(FailingSync::Directories);
    const auto saved = store.save_creator(*state);
    ASSERT_FALSE(saved);
    EXPECT_EQ(model::to_string(saved.error()), "PersistError: cannot sync directory of '" + record +
                                                   "': Input/output error (os error 5)");
    EXPECT_EQ(g_failed_calls.load(), 1);
  }
  EXPECT_NE(test_support::read_file(record), earlier);
  ASSERT_TRUE(store.save_creator(*state));
}

}  // namespace

#endif
