// A store record survives its writer being killed at any moment: a child process saves two
// versions of one room's record in turn until it is killed with SIGKILL after a random delay,
// many times over, and after each kill the record loads as one of the two versions, whole, with
// nothing else ever standing under its name.

// fork and SIGKILL: a POSIX test. (The Windows build replaces records with MoveFileEx.)
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "lifecycle/import_full.hpp"
#include "store/persist.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace {

using test_support::read_file;
using test_support::TempDir;

TEST(PersistCrash, KilledSaverLeavesTheOldOrTheNewRecord) {
  TempDir tmp;
  auto opened = store::PersistStore::create(tmp.path() + "/store");
  ASSERT_TRUE(opened);
  const store::PersistStore store = std::move(opened).value();
  auto imported =
      lifecycle::import_full_from_json(read_file(TEST_DATA_DIR "/artifacts/package.json"));
  ASSERT_TRUE(imported);
  // Two versions of different lengths, so that a record cut short or mixed cannot pass for one.
  lifecycle::ZodirRoomState first = *imported;
  lifecycle::ZodirRoomState second = *imported;
  second.created_at_utc = "2027-01-01T00:00:00Z, saved again " + std::string(300, '.');
  ASSERT_TRUE(store.save_creator(first));
  const std::string record = store.creator_path(first.room_id);
  const std::string first_text = read_file(record);
  ASSERT_TRUE(store.save_creator(second));
  const std::string second_text = read_file(record);
  ASSERT_NE(first_text, second_text);

  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int left_temporary = 0;
  constexpr int kKills = 120;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const pid_t pid = test_support::start_child([&] {
      for (;;) {
        (void)store.save_creator(first);
        (void)store.save_creator(second);
      }
    });
    ASSERT_GE(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(test_support::wait_child(pid, std::chrono::seconds(60)).killed_by(SIGKILL));

    const std::string text = read_file(record);
    EXPECT_TRUE(text == first_text || text == second_text) << text.size() << " bytes:\n" << text;
    const auto loaded = store.load_creator(first.room_id);
    ASSERT_TRUE(loaded) << model::to_string(loaded.error());
    EXPECT_TRUE(*loaded == first || *loaded == second);
    for (const auto& entry : std::filesystem::directory_iterator(store.dir())) {
      const std::string name = entry.path().filename().string();
      if (name == first.room_id + "-creator.json.tmp") {
        ++left_temporary;
      } else {
        EXPECT_EQ(name, first.room_id + "-creator.json");
      }
    }
  }
  // A kill between the temporary file's creation and its rename leaves it behind; the next save
  // that changes the record takes it over (one that changes nothing writes nothing).
  RecordProperty("kills_leaving_a_temporary_file", left_temporary);
  const bool holds_first = read_file(record) == first_text;
  ASSERT_TRUE(store.save_creator(holds_first ? second : first));
  EXPECT_EQ(read_file(record), holds_first ? second_text : first_text);
  EXPECT_FALSE(std::filesystem::exists(record + ".tmp"));
}

}  // namespace

#endif  // _WIN32
