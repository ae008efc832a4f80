#pragma once

// The embedded store: one SQLite file in WAL mode with synchronous=FULL, so that a commit is on
// disk before it returns, and secure_delete, so that a burned blob's bytes are overwritten.
// Every retrieval is a write, and the fsync of a commit bounds how many a second one file can
// take: so one writer thread commits all requests that are waiting together, in one
// transaction with one fsync, and each caller returns when the commit that holds its change is
// durable.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "burnd/blob_store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace burnd {

struct Quotas {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_blobs = 100000;
};

class SqliteStore final : public BlobStore {
 public:
  /// Opens (or creates, mode 0600) the database at `path`; fails with a sentence naming it.
  static base::Result<std::unique_ptr<SqliteStore>, std::string> open(const std::string& path,
                                                                      Quotas quotas);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  base::Result<void, StoreError> put(const IdHash& id, std::string_view ciphertext,
                                     std::int64_t expires_at, std::int64_t now) override;
  base::Result<Taken, StoreError> take(const IdHash& id, std::int64_t now) override;
  base::Result<BlobState, StoreError> peek(const IdHash& id, std::int64_t now) override;
  base::Result<std::uint64_t, StoreError> sweep(std::int64_t now) override;
  base::Result<Usage, StoreError> usage() override;
  base::Result<void, StoreError> ping() override;

  /// How many commits (and so fsyncs of the log) the writer made: fewer than the changes when
  /// requests come together.
  std::uint64_t commits() const;

 private:
  struct Op;
  struct Statements;
  SqliteStore(sqlite3* writer, sqlite3* reader, Quotas quotas);
  base::Result<void, StoreError> submit(Op& op);
  void writer_loop();
  void run_batch(std::deque<Op*>& batch);
  base::Result<void, StoreError> run_op(Op& op, Usage& usage, bool& burned);
  void checkpoint();

  sqlite3* m_writer;
  sqlite3* m_reader;
  std::unique_ptr<Statements> m_statements;
  Quotas m_quotas;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;  // the writer: work came, or stop
  std::condition_variable m_done;  // the callers: a batch is committed
  std::deque<Op*> m_queue;
  bool m_stopping = false;
  Usage m_usage;  // guarded by m_mutex; changed only by the writer
  std::uint64_t m_commits = 0;

  std::mutex m_reader_mutex;
  std::thread m_thread;
};

}  // namespace burnd
