// The promises of a store, checked on the SQLite one: what comes back once, the tombstone, the
// expiry, the race of many takers, the quota, and nothing of a burned blob left in its files.

#include "burnd/sqlite_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/random.hpp"
#include "support/files.hpp"

namespace {

using burnd::BlobState;
using burnd::IdHash;
using test_support::TempDir;

// Every byte is n, so each small n gives a distinct id.
IdHash id(unsigned char n) {
  IdHash h{};
  h.fill(n);
  return h;
}

// Each test opens its own file in its own directory; a failed open is reported with the store's
// error text.
std::unique_ptr<burnd::SqliteStore> open(const TempDir& dir, burnd::Quotas quotas = {}) {
  auto store = burnd::SqliteStore::open(dir.file("blobs.db"), quotas);
  EXPECT_TRUE(store) << store.error();
  return std::move(store).value();
}

TEST(BurndSqliteStore, OnceThenTombstoneUntilExpiryThenNothing) {
  TempDir dir;
  auto store = open(dir);
  // The blob carries a NUL and a 0xff byte with an explicit length of 9, so the store has to keep
  // bytes past the first NUL.
  const std::string blob("\x00\x01 blob \xff", 9);
  // The arguments read as expiry 100 at time 10; the later calls pass the current time the same
  // way.
  ASSERT_TRUE(store->put(id(1), blob, 100, 10));
  EXPECT_EQ(*store->peek(id(1), 10), BlobState::present);
  EXPECT_EQ(store->usage()->blobs, 1u);
  EXPECT_EQ(store->usage()->bytes, blob.size());

  const auto first = store->take(id(1), 50);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, BlobState::present);
  EXPECT_EQ(first->ciphertext, blob);
  // Usage counts only unread blobs, so the tombstone adds nothing.
  EXPECT_EQ(store->usage()->blobs, 0u);

  const auto second = store->take(id(1), 99);
  EXPECT_EQ(second->state, BlobState::burned);
  EXPECT_EQ(second->ciphertext, "");
  EXPECT_EQ(*store->peek(id(1), 99), BlobState::burned);
  // At the blob's own expiry the tombstone goes too.
  EXPECT_EQ(store->take(id(1), 100)->state, BlobState::absent);
  EXPECT_EQ(store->take(id(2), 10)->state, BlobState::absent);
  // An id in use is no place for another blob, burned or not.
  ASSERT_TRUE(store->put(id(3), "x", 100, 10));
  EXPECT_EQ(store->put(id(3), "y", 100, 10).error().fault, burnd::StoreFault::collision);
  EXPECT_EQ(store->put(id(1), "y", 100, 10).error().fault, burnd::StoreFault::collision);
}

// At time 160, id 1 (expired at 100, unread) is swept and counted, and id 3's tombstone (expiry
// 150) goes uncounted. That leaves id 2 alone: 1 blob, 3 bytes.
TEST(BurndSqliteStore, ExpiredIsGoneAndSweptAway) {
  TempDir dir;
  auto store = open(dir);
  ASSERT_TRUE(store->put(id(1), "old", 100, 10));
  ASSERT_TRUE(store->put(id(2), "new", 200, 10));
  ASSERT_TRUE(store->put(id(3), "read", 150, 10));
  ASSERT_TRUE(store->take(id(3), 20));
  EXPECT_EQ(store->take(id(1), 100)->state, BlobState::absent);
  EXPECT_EQ(*store->peek(id(1), 100), BlobState::absent);
  EXPECT_EQ(*store->sweep(160), 1u);  // the unread expired one; the tombstone is no blob
  EXPECT_EQ(store->usage()->blobs, 1u);
  EXPECT_EQ(store->usage()->bytes, 3u);
  EXPECT_EQ(*store->peek(id(3), 20), BlobState::absent);  // its tombstone was swept
  EXPECT_EQ(store->take(id(2), 160)->state, BlobState::present);
}

// Each of 20 rounds uses a fresh id and starts 64 concurrent takers on it. Exactly one may see the
// blob and the other 63 must see its tombstone. The lambda reads round by reference, which holds
// because every thread is joined before round changes.
TEST(BurndSqliteStore, SixtyFourTakersOneWinner) {
  TempDir dir;
  auto store = open(dir);
  for (unsigned char round = 0; round < 20; ++round) {
    ASSERT_TRUE(store->put(id(round), "the secret", 1000, 10));
    std::atomic<int> present{0};
    std::atomic<int> burned{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 64; ++i) {
      takers.emplace_back([&] {
        const auto t = store->take(id(round), 20);
        ASSERT_TRUE(t);
        (t->state == BlobState::present ? present : burned).fetch_add(1);
      });
    }
    for (auto& t : takers) {
      t.join();
    }
    ASSERT_EQ(present.load(), 1) << "round " << int(round);
    ASSERT_EQ(burned.load(), 63);
  }
}

// commits() counts commits to the file. Fewer than 32 commits for 64 concurrent puts means writers
// that waited were committed together.
TEST(BurndSqliteStore, WaitingWritesShareACommit) {
  TempDir dir;
  auto store = open(dir);
  const std::uint64_t before = store->commits();
  std::vector<std::thread> writers;
  for (unsigned char i = 0; i < 64; ++i) {
    writers.emplace_back([&, i] { ASSERT_TRUE(store->put(id(i), "blob", 1000, 10)); });
  }
  for (auto& t : writers) {
    t.join();
  }
  EXPECT_EQ(store->usage()->blobs, 64u);
  // One fsync each would be 64 commits.
  EXPECT_LT(store->commits() - before, 32u);
}

TEST(BurndSqliteStore, QuotasAnswerFull) {
  TempDir dir;
  // A quota of 10 bytes and 2 blobs. 5 + 6 = 11 bytes is full, 5 + 5 = 10 fits exactly, and a
  // third blob is full. Once id 1 is taken, 5 bytes and 1 blob leave room again.
  auto store = open(dir, {10, 2});
  ASSERT_TRUE(store->put(id(1), "12345", 100, 10));
  EXPECT_EQ(store->put(id(2), "123456", 100, 10).error().fault, burnd::StoreFault::full);
  ASSERT_TRUE(store->put(id(3), "12345", 100, 10));
  EXPECT_EQ(store->put(id(4), "1", 100, 10).error().fault, burnd::StoreFault::full);
  ASSERT_TRUE(store->take(id(1), 20));
  EXPECT_TRUE(store->put(id(4), "1", 100, 10));
}

// After reopening, usage is recounted from the file (one unread blob, the 4 bytes of "kept"), and
// the tombstone of id 2 survives too.
TEST(BurndSqliteStore, KeptAcrossReopenAndCountedAgain) {
  TempDir dir;
  {
    auto store = open(dir);
    ASSERT_TRUE(store->put(id(1), "kept", 100, 10));
    ASSERT_TRUE(store->put(id(2), "burned", 100, 10));
    ASSERT_TRUE(store->take(id(2), 20));
  }
  auto store = open(dir);
  EXPECT_EQ(store->usage()->blobs, 1u);
  EXPECT_EQ(store->usage()->bytes, 4u);
  EXPECT_EQ(store->take(id(2), 20)->state, BlobState::burned);
  EXPECT_EQ(store->take(id(1), 20)->ciphertext, "kept");
}

// Whether any 16-byte block of `blob` (at a multiple of 16) stands in `file`: any 32-byte run of
// the blob holds such a block whole.
bool holds_a_run_of(const std::string& file, const std::string& blob) {
  std::unordered_set<std::string_view> blocks;
  // Blob blocks start at multiples of 16, while the file is scanned at every offset, because the
  // store may place the bytes at any position; a trailing partial block of the blob is ignored.
  for (std::size_t i = 0; i + 16 <= blob.size(); i += 16) {
    blocks.insert(std::string_view(blob).substr(i, 16));
  }
  for (std::size_t i = 0; i + 16 <= file.size(); ++i) {
    if (blocks.count(std::string_view(file).substr(i, 16)) != 0) {
      return true;
    }
  }
  return false;
}

TEST(BurndSqliteStore, BurnedBytesLeaveTheFiles) {
  TempDir dir;
  auto store = open(dir);
  std::string blob(64 * 1024, '\0');
  // Random contents make a chance 16-byte match negligible, so any hit is the blob itself.
  platform::os_random().fill(std::span(reinterpret_cast<std::uint8_t*>(blob.data()), blob.size()));
  std::string kept(4096, '\0');
  platform::os_random().fill(std::span(reinterpret_cast<std::uint8_t*>(kept.data()), kept.size()));
  ASSERT_TRUE(store->put(id(1), blob, 1000, 10));
  ASSERT_TRUE(store->put(id(2), kept, 1000, 10));
  // The check can see a blob: the unread one is there.
  const auto files = [&] {
    std::string all = test_support::read_file(dir.file("blobs.db"));
    if (test_support::file_exists(dir.file("blobs.db-wal"))) {
      all += test_support::read_file(dir.file("blobs.db-wal"));
    }
    return all;
  };
  ASSERT_TRUE(holds_a_run_of(files(), blob));
  ASSERT_EQ(store->take(id(1), 20)->ciphertext, blob);
  // The blob must be gone from both files once taken, while the unread one is still found, which
  // shows the scan still sees what is there.
  EXPECT_FALSE(holds_a_run_of(files(), blob));
  EXPECT_TRUE(holds_a_run_of(files(), kept));
}

}  // namespace
