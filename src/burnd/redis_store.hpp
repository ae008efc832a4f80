#pragma once

// The Redis store: for several server processes that share one Redis, or an operator who runs
// Redis already. Each blob is one string key, the prefix and the hex of the id's hash (the id
// itself never reaches Redis), set with `SET key value NX EX ttl`. The burn is one command,
// `SET key "" XX KEEPTTL GET`: it hands the old value to exactly one caller and leaves an empty
// tombstone that expires when the blob would have, so later readers learn it was read. Redis
// expires blobs and tombstones itself.
//
// Redis keeps the promise of the store only when it runs with `appendonly yes` and
// `appendfsync always` (a reply then follows the fsync), and `maxmemory-policy noeviction` (an
// evicted blob would be lost, a evicted tombstone would turn 410 into 404).
//
// A hiredis context serves one thread at a time, so each call borrows a connection of its own
// from a pool, which grows to the number of threads calling at once. A connection that fails is
// dropped with every idle one (Redis restarted: they all died); new connections are tried with a
// doubling back-off, and calls in between fail at once. Every Redis fault is `unavailable` (or
// `full` when Redis is out of memory), never `absent`: a live blob must not look gone.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "burnd/blob_store.hpp"

struct redisContext;

namespace burnd {

/// Where Redis listens and who we are to it, from a `--store` URL.
struct RedisAddress {
  enum class Kind { tcp, unix_socket };
  Kind kind = Kind::tcp;
  std::string host;  // tcp: a name or an address (an IPv6 address without its brackets)
  int port = 6379;   // tcp
  std::string path;  // unix_socket
  int db = 0;
  std::string user;           // an ACL user, or empty for the default user
  base::SecretText password;  // empty: no AUTH
};

/// Reads `redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]` or
/// `redis+unix://[[USER]:PASSWORD@]/PATH[?db=DB]`; user and password may be percent-encoded.
/// Fails with a sentence that never quotes the password.
base::Result<RedisAddress, std::string> parse_redis_url(std::string_view url);

/// Whether `url` names a Redis store (by its scheme), so the caller knows whose error it reads.
bool is_redis_url(std::string_view url);

struct RedisTimings {
  std::chrono::milliseconds connect_timeout{2000};
  // appendfsync always puts an fsync under every write; a slow disk must not read as a fault.
  std::chrono::milliseconds command_timeout{5000};
  std::chrono::milliseconds backoff_first{50};
  std::chrono::milliseconds backoff_most{2000};
};

class RedisStore final : public BlobStore {
 public:
  /// Connects on first use, so a server may start before its Redis does (and answers 503).
  explicit RedisStore(RedisAddress address, RedisTimings timings = {},
                      std::string key_prefix = "orvane-burnd:");
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  base::Result<void, StoreError> put(const IdHash& id, std::string_view ciphertext,
                                     std::int64_t expires_at, std::int64_t now) override;
  base::Result<Taken, StoreError> take(const IdHash& id, std::int64_t now) override;
  base::Result<BlobState, StoreError> peek(const IdHash& id, std::int64_t now) override;
  /// Redis expires blobs and tombstones on its own: nothing to do, and expiries are not
  /// counted (0).
  base::Result<std::uint64_t, StoreError> sweep(std::int64_t now) override;
  /// O(1), never a SCAN: `blobs` is DBSIZE, the keys of the selected database (tombstones too,
  /// so give the server a database of its own), `bytes` is Redis's used_memory_dataset.
  base::Result<Usage, StoreError> usage() override;
  base::Result<void, StoreError> ping() override;

 private:
  struct ContextFree {
    void operator()(redisContext* context) const;
  };
  using Connection = std::unique_ptr<redisContext, ContextFree>;
  class Lease;

  base::Result<Connection, StoreError> connect();
  base::Result<Connection, StoreError> borrow();
  void give_back(Connection connection);
  /// A connection failed: Redis went away, so the idle ones are dead too.
  void drop_idle();
  std::string key_of(const IdHash& id) const;

  const RedisAddress m_address;
  const RedisTimings m_timings;
  const std::string m_key_prefix;

  std::mutex m_mutex;  // guards what follows
  std::vector<Connection> m_idle;
  std::chrono::steady_clock::time_point m_retry_at{};
  std::chrono::milliseconds m_backoff{0};
};

/// A Redis store for a `redis://` or `redis+unix://` URL; fails only on a bad URL.
base::Result<std::unique_ptr<BlobStore>, std::string> open_redis_store(std::string_view url);

}  // namespace burnd
