#include "burnd/redis_store.hpp"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "support/redis_server.hpp"

namespace {

using burnd::BlobState;
using burnd::IdHash;
using burnd::RedisAddress;
using burnd::RedisStore;
using burnd::StoreFault;
using test_support::RedisServer;

// What the server's ACL user may run, as the README gives it: no GET, no KEYS, nothing else.
const std::vector<std::string> kAclUser = {
    "--user", "burnd",   "on",      ">pw-of-burnd", "~orvane-burnd:*", "resetchannels",
    "-@all",  "+set",    "+getdel", "+exists",      "+strlen",         "+multi",
    "+exec",  "+dbsize", "+info",   "+ping",        "+select"};

std::int64_t now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

IdHash id_hash(unsigned n) {
  IdHash id{};
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<unsigned char>((n >> (8 * (i % 4))) + i * 7);
  }
  return id;
}

std::unique_ptr<RedisStore> store_at(const std::string& url, burnd::RedisTimings timings = {}) {
  auto address = burnd::parse_redis_url(url);
  EXPECT_TRUE(address) << address.error();
  return std::make_unique<RedisStore>(std::move(*address), timings);
}

/// A plain connection to look at what the store left in Redis.
struct Raw {
  explicit Raw(int port) : context(redisConnect("127.0.0.1", port)) {}
  ~Raw() { redisFree(context); }
  std::string string(const std::string& command) {
    auto* reply = static_cast<redisReply*>(redisCommand(context, command.c_str()));
    std::string text =
        reply == nullptr ? "<no reply>"
        : reply->type == REDIS_REPLY_INTEGER
            ? std::to_string(reply->integer)
            : (reply->str == nullptr ? "<nil>" : std::string(reply->str, reply->len));
    freeReplyObject(reply);
    return text;
  }
  redisContext* context;
};

class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis.ok()) << redis.log(); }
  RedisServer redis{REDIS_SERVER_PATH};
};

TEST(ParseRedisUrl, ReadsEachFormAndRefusesWithoutQuotingThePassword) {
  using Kind = RedisAddress::Kind;
  const struct {
    std::string url;
    Kind kind;
    std::string host_or_path;
    int port;
    int db;
    std::string user;
    std::string password;
  } good[] = {
      {"redis://127.0.0.1", Kind::tcp, "127.0.0.1", 6379, 0, "", ""},
      {"redis://redis.internal:7000/3", Kind::tcp, "redis.internal", 7000, 3, "", ""},
      {"redis://h:1/", Kind::tcp, "h", 1, 0, "", ""},
      {"redis://[::1]:6380/2", Kind::tcp, "::1", 6380, 2, "", ""},
      {"redis://[::1]", Kind::tcp, "::1", 6379, 0, "", ""},
      {"redis://:s3cret@h", Kind::tcp, "h", 6379, 0, "", "s3cret"},
      {"redis://burnd:p%40ss%3a@h:6379/1", Kind::tcp, "h", 6379, 1, "burnd", "p@ss:"},
      {"redis://u:a@b@h", Kind::tcp, "h", 6379, 0, "u", "a@b"},  // the last @ ends the user info
      {"redis+unix:///run/redis/redis.sock", Kind::unix_socket, "/run/redis/redis.sock", 6379, 0,
       "", ""},
      {"redis+unix:///tmp/r.sock?db=5", Kind::unix_socket, "/tmp/r.sock", 6379, 5, "", ""},
      {"redis+unix://burnd:pw@/tmp/r.sock", Kind::unix_socket, "/tmp/r.sock", 6379, 0, "burnd",
       "pw"},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.url);
    const auto address = burnd::parse_redis_url(c.url);
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(address->kind, c.kind);
    EXPECT_EQ(c.kind == Kind::tcp ? address->host : address->path, c.host_or_path);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->db, c.db);
    EXPECT_EQ(address->user, c.user);
    EXPECT_EQ(address->password.text(), c.password);
    EXPECT_TRUE(burnd::is_redis_url(c.url));
  }

  const struct {
    std::string url;
    std::string error;
  } bad[] = {
      {"sqlite:/var/lib/x.db", "a Redis URL starts with redis:// or redis+unix://"},
      {"rediss://h", "a Redis URL starts with redis:// or redis+unix://"},
      {"redis://", "the Redis URL has no host"},
      {"redis://:pw@:1", "the Redis URL has no host"},
      {"redis://h:", "the Redis URL's port is empty"},
      {"redis://h:0", "the Redis URL's port is not a number from 1 to 65535"},
      {"redis://h:65536", "the Redis URL's port is not a number from 1 to 65535"},
      {"redis://h:6379x", "the Redis URL's port is not a number from 1 to 65535"},
      {"redis://h/db1", "the Redis URL's database is not a number from 0 to 1000000"},
      {"redis://h/-1", "the Redis URL's database is not a number from 0 to 1000000"},
      {"redis://[::1", "the Redis URL's IPv6 address lacks its ']'"},
      {"redis://[::1]x", "the Redis URL has text after its IPv6 address"},
      {"redis://burnd@h",
       "the Redis URL names a user without a password (write redis://USER:PASSWORD@HOST)"},
      {"redis://u:%zzsecret@h",
       "the Redis URL's user or password has a '%' that is not followed by two hex digits"},
      {"redis+unix://relative.sock",
       "a Redis socket URL needs an absolute path (redis+unix:///path/to/redis.sock)"},
      {"redis+unix:///", "the Redis socket URL has no path"},
      {"redis+unix:///r.sock?password=x", "a Redis socket URL takes no query but ?db=N"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.url);
    const auto address = burnd::parse_redis_url(c.url);
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error(), c.error);
  }
  EXPECT_FALSE(burnd::is_redis_url("sqlite:redis://"));
}

TEST_F(RedisStoreTest, StoresBurnsOnceAndKeepsTheTombstoneUntilTheOriginalExpiry) {
  auto store = store_at(redis.url());
  const IdHash id = id_hash(1);
  const std::string blob = "c2VhbGVkIGJsb2I=" + std::string(4000, 'A');
  ASSERT_TRUE(store->put(id, blob, now() + 600, now()));

  const auto second_put = store->put(id, "other", now() + 600, now());
  ASSERT_FALSE(second_put);
  EXPECT_EQ(second_put.error().fault, StoreFault::collision);

  auto peeked = store->peek(id, now());
  ASSERT_TRUE(peeked);
  EXPECT_EQ(*peeked, BlobState::present);

  // Redis holds the hash's hex under the prefix, never the id's text.
  Raw raw(redis.port());
  const std::string key = "orvane-burnd:" + base::hex::encode(base::ByteView(id.data(), id.size()));
  EXPECT_EQ(raw.string("DBSIZE"), "1");
  EXPECT_EQ(raw.string("EXISTS " + key), "1");
  const std::string ttl_before = raw.string("TTL " + key);

  auto first = store->take(id, now());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, BlobState::present);
  EXPECT_EQ(first->ciphertext, blob);

  // The tombstone keeps the blob's own expiry.
  EXPECT_EQ(raw.string("GET " + key), "");
  const std::string ttl_after = raw.string("TTL " + key);
  EXPECT_GE(std::stoi(ttl_after), std::stoi(ttl_before) - 1);
  EXPECT_LE(std::stoi(ttl_after), 600);
  for (int i = 0; i < 2; ++i) {
    auto again = store->take(id, now());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state, BlobState::burned);
    EXPECT_EQ(again->ciphertext, "");
  }
  peeked = store->peek(id, now());
  ASSERT_TRUE(peeked);
  EXPECT_EQ(*peeked, BlobState::burned);

  auto unknown = store->take(id_hash(2), now());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->state, BlobState::absent);
  peeked = store->peek(id_hash(2), now());
  ASSERT_TRUE(peeked);
  EXPECT_EQ(*peeked, BlobState::absent);
  // A take of an unknown id must not leave a key behind.
  EXPECT_EQ(raw.string("DBSIZE"), "1");
}

TEST_F(RedisStoreTest, BurnedTurnsAbsentAtTheOriginalExpiryAsDoesAnUnreadBlob) {
  auto store = store_at(redis.url());
  ASSERT_TRUE(store->put(id_hash(1), "read-me", now() + 1, now()));
  ASSERT_TRUE(store->put(id_hash(2), "never-read", now() + 1, now()));
  ASSERT_TRUE(store->put(id_hash(3), "long-lived", now() + 600, now()));
  auto taken = store->take(id_hash(1), now());
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->state, BlobState::present);
  taken = store->take(id_hash(1), now());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state, BlobState::burned);

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (const unsigned n : {1U, 2U}) {
    SCOPED_TRACE(n);
    taken = store->take(id_hash(n), now());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->state, BlobState::absent);
  }
  taken = store->take(id_hash(3), now());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state, BlobState::present);
  taken = store->take(id_hash(3), now());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state, BlobState::burned);
}

TEST_F(RedisStoreTest, SixtyFourTakersFromTwoStoresGetOneBlobOnce) {
  // Two stores: two independent sets of connections, as two server processes would have.
  auto first = store_at(redis.url());
  auto second = store_at(redis.url());
  constexpr int kThreads = 64;
  constexpr unsigned kRounds = 40;
  std::atomic<unsigned> round_id{0};
  std::atomic<int> present{0};
  std::atomic<int> burned{0};
  std::atomic<int> other{0};
  std::vector<int> winners(kRounds, 0);
  std::barrier sync(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      RedisStore& store = t % 2 == 0 ? *first : *second;
      for (unsigned r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();  // the blob of round r is stored
        const auto taken = store.take(id_hash(1000 + round_id.load()), now());
        if (!taken) {
          ++other;
        } else if (taken->state == BlobState::present) {
          ++present;
          __atomic_add_fetch(&winners[r], 1, __ATOMIC_RELAXED);
        } else if (taken->state == BlobState::burned) {
          ++burned;
        } else {
          ++other;
        }
        sync.arrive_and_wait();  // every taker is done
      }
    });
  }
  for (unsigned r = 0; r < kRounds; ++r) {
    round_id = r;
    const auto put = first->put(id_hash(1000 + r), "blob-" + std::to_string(r), now() + 600, now());
    EXPECT_TRUE(put) << put.error().message;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (unsigned r = 0; r < kRounds; ++r) {
    EXPECT_EQ(winners[r], 1) << "round " << r;
  }
  EXPECT_EQ(present.load(), static_cast<int>(kRounds));
  EXPECT_EQ(burned.load(), static_cast<int>(kRounds) * (kThreads - 1));
  EXPECT_EQ(other.load(), 0);
}

TEST_F(RedisStoreTest, UnreachableIsUnavailableNeverAbsentAndItReconnectsWhenRedisIsBack) {
  burnd::RedisTimings fast;
  fast.connect_timeout = std::chrono::milliseconds(500);
  fast.command_timeout = std::chrono::milliseconds(2000);
  fast.backoff_first = std::chrono::milliseconds(20);
  fast.backoff_most = std::chrono::milliseconds(200);
  auto store = store_at(redis.url(), fast);
  ASSERT_TRUE(store->put(id_hash(1), "survives", now() + 600, now()));
  ASSERT_TRUE(store->put(id_hash(2), "burned-before", now() + 600, now()));
  ASSERT_TRUE(store->take(id_hash(2), now()));

  redis.kill();
  // Every call fails as unavailable, the first on the pooled connection that died and the rest
  // on connecting or in the back-off; none reads as absent, none crashes.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto taken = store->take(id_hash(1), now());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().fault, StoreFault::unavailable);
    EXPECT_EQ(taken.error().message.find("survives"), std::string::npos);
    const auto peeked = store->peek(id_hash(1), now());
    ASSERT_FALSE(peeked);
    EXPECT_EQ(peeked.error().fault, StoreFault::unavailable);
    const auto put = store->put(id_hash(3), "x", now() + 600, now());
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().fault, StoreFault::unavailable);
    ASSERT_FALSE(store->ping());
    ASSERT_FALSE(store->usage());
  }

  ASSERT_TRUE(redis.start()) << redis.log();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!store->ping() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(store->ping());
  // What was acknowledged before the crash came back from the append-only file, burns too.
  auto taken = store->take(id_hash(1), now());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state, BlobState::present);
  EXPECT_EQ(taken->ciphertext, "survives");
  taken = store->take(id_hash(2), now());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->state, BlobState::burned);
}

TEST_F(RedisStoreTest, NeverStartedRedisIsUnavailable) {
  auto store = store_at("redis://127.0.0.1:" + std::to_string(RedisServer::free_port()));
  const auto taken = store->take(id_hash(1), now());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().fault, StoreFault::unavailable);
  EXPECT_NE(taken.error().message.find("Redis is unreachable"), std::string::npos)
      << taken.error().message;
}

TEST(RedisStoreAcl, WorksWithOnlyTheCommandsItNeedsInItsDatabaseAndHidesThePassword) {
  RedisServer redis(REDIS_SERVER_PATH, kAclUser);
  ASSERT_TRUE(redis.ok()) << redis.log();
  const std::string urls[] = {
      "redis://burnd:pw-of-burnd@127.0.0.1:" + std::to_string(redis.port()) + "/3",
      "redis+unix://burnd:pw-of-burnd@" + redis.socket_path() + "?db=3"};
  for (unsigned n = 0; n < 2; ++n) {
    SCOPED_TRACE(urls[n]);
    auto store = store_at(urls[n]);
    ASSERT_TRUE(store->ping());
    const IdHash id = id_hash(7 + n);
    const auto put = store->put(id, "acl-blob", now() + 600, now());
    ASSERT_TRUE(put) << put.error().message;
    auto peeked = store->peek(id, now());
    ASSERT_TRUE(peeked) << peeked.error().message;
    EXPECT_EQ(*peeked, BlobState::present);
    auto usage = store->usage();
    ASSERT_TRUE(usage) << usage.error().message;
    EXPECT_EQ(usage->blobs, n + 1);  // the tombstone of the round before counts
    EXPECT_GT(usage->bytes, 0U);
    auto taken = store->take(id, now());
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->ciphertext, "acl-blob");
    taken = store->take(id, now());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->state, BlobState::burned);
    // The key went to database 3; database 0 holds nothing.
    Raw raw(redis.port());
    EXPECT_EQ(raw.string("AUTH burnd pw-of-burnd"), "OK");
    EXPECT_EQ(raw.string("DBSIZE"), "0");
    EXPECT_EQ(raw.string("SELECT 3"), "OK");
    EXPECT_EQ(raw.string("DBSIZE"), std::to_string(n + 1));
    EXPECT_NE(raw.string("GET orvane-burnd:x").find("NOPERM"), std::string::npos);
  }

  auto wrong = store_at("redis://burnd:not-the-password@127.0.0.1:" + std::to_string(redis.port()));
  const auto ping = wrong->ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().fault, StoreFault::unavailable);
  EXPECT_NE(ping.error().message.find("WRONGPASS"), std::string::npos) << ping.error().message;
  EXPECT_EQ(ping.error().message.find("not-the-password"), std::string::npos);
}

TEST(RedisStoreFull, OutOfMemoryIsFullAndBurnsStillWork) {
  RedisServer redis(REDIS_SERVER_PATH);
  ASSERT_TRUE(redis.ok()) << redis.log();
  auto store = store_at(redis.url());
  const std::string blob(64 * 1024, 'B');
  for (unsigned n = 0; n < 16; ++n) {
    ASSERT_TRUE(store->put(id_hash(n), blob, now() + 600, now()));
  }
  // Used memory now stands above the limit, which Redis refuses every SET for.
  Raw raw(redis.port());
  ASSERT_EQ(raw.string("CONFIG SET maxmemory 1mb"), "OK");
  const auto put = store->put(id_hash(100), blob, now() + 600, now());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().fault, StoreFault::full) << put.error().message;
  EXPECT_EQ(put.error().message.find("BBBB"), std::string::npos);

  // A burn still hands its blob to one reader, and only one.
  for (unsigned n = 0; n < 3; ++n) {
    auto taken = store->take(id_hash(n), now());
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->state, BlobState::present);
    EXPECT_EQ(taken->ciphertext, blob);
    taken = store->take(id_hash(n), now());
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_NE(taken->state, BlobState::present);
  }
}

}  // namespace
