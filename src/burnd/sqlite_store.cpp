/*
 * A SQLite-backed blob store in which one writer thread owns the read-write connection and a
 * second, read-only connection serves peek and ping under its own mutex. Callers of put, take and
 * sweep build an Op on their own stack, queue it, and block until the writer marks it done. The
 * writer runs everything queued as one transaction, so many requests share one commit. It keeps
 * the blob and byte counts in memory and publishes them only after a commit. A taken blob leaves a
 * tombstone until its original expiry. This lets take and peek tell burned from absent, and it
 * keeps the id from being stored again; the log is truncated after burns and expiries.
 */
#include "burnd/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace burnd {

namespace {

// Every SQLite failure becomes this fault, with the connection's latest message; writer_loop fails
// the whole batch on it.
StoreError unavailable(sqlite3* db, std::string_view what) {
  return {StoreFault::unavailable, std::string(what) + ": " + sqlite3_errmsg(db)};
}

// Statements of the writer's connection, prepared once.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS blobs (id_hash BLOB PRIMARY KEY, expires_at INTEGER NOT NULL, "
    "ciphertext BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS blobs_expiry ON blobs (expires_at);"
    "CREATE TABLE IF NOT EXISTS tombstones (id_hash BLOB PRIMARY KEY, expires_at INTEGER NOT "
    "NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS tombstones_expiry ON tombstones (expires_at);";

// Owns one prepared statement. A failed prepare leaves it null, which ok() reports and open()
// checks through Statements::ok.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return m_stmt != nullptr; }
  sqlite3_stmt* get() const { return m_stmt; }
  // Ready for a new run.
  sqlite3_stmt* fresh() const {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    return m_stmt;
  }
  // Ready for a new run with the id as parameter 1.
  sqlite3_stmt* with_id(const IdHash& id) const {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    // SQLITE_STATIC binds without copying, so the id's bytes must stay alive until the statement
    // has been stepped; the Op's id points at the caller's value, which lives through submit's
    // wait.
    sqlite3_bind_blob(m_stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    return m_stmt;
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

// The writer's statements. Insert is skipped when the id has a blob or any tombstone, expired or
// not. Burn deletes only an unexpired blob and returns what the tombstone and the reply need.
// BEGIN IMMEDIATE takes the write lock at the start of the transaction rather than at its first
// write.
struct SqliteStore::Statements {
  explicit Statements(sqlite3* db)
      : insert(db,
               "INSERT OR IGNORE INTO blobs (id_hash, expires_at, ciphertext) SELECT ?1, ?2, ?3 "
               "WHERE NOT EXISTS (SELECT 1 FROM tombstones WHERE id_hash = ?1)"),
        burn(db,
             "DELETE FROM blobs WHERE id_hash = ?1 AND expires_at > ?2 "
             "RETURNING ciphertext, expires_at"),
        tombstone(db, "INSERT OR REPLACE INTO tombstones (id_hash, expires_at) VALUES (?1, ?2)"),
        burned(db, "SELECT 1 FROM tombstones WHERE id_hash = ?1 AND expires_at > ?2"),
        expire(db, "DELETE FROM blobs WHERE expires_at <= ?1 RETURNING length(ciphertext)"),
        expire_tombstones(db, "DELETE FROM tombstones WHERE expires_at <= ?1"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT") {}
  bool ok() const {
    return insert.ok() && burn.ok() && tombstone.ok() && burned.ok() && expire.ok() &&
           expire_tombstones.ok() && begin.ok() && commit.ok();
  }
  Statement insert, burn, tombstone, burned, expire, expire_tombstones, begin, commit;
};

// Lives on the submitting thread's stack. The writer reads its inputs and fills its results, and
// sets done under m_mutex only after that, which is what submit waits for.
struct SqliteStore::Op {
  enum class Kind { put, take, sweep };
  explicit Op(Kind k) : kind(k) {}
  Kind kind;
  const IdHash* id = nullptr;
  std::string_view ciphertext;
  std::int64_t expires_at = 0;
  std::int64_t now = 0;
  // Results, set by the writer.
  bool done = false;
  std::optional<StoreError> error;
  Taken taken{BlobState::absent, {}};
  std::uint64_t expired = 0;
};

base::Result<std::unique_ptr<SqliteStore>, std::string> SqliteStore::open(const std::string& path,
                                                                          Quotas quotas) {
  auto fail = [&](sqlite3* db, std::string_view what) {
    std::string message = "cannot open the database " + path + ": " + std::string(what) +
                          (db != nullptr ? std::string(": ") + sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return base::unexpected(std::move(message));
  };
  // Blobs are for their one reader only: the file (and its log, which takes its mode) is the
  // owner's alone.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  // NOMUTEX is used because the writer connection is used only by open and then the writer thread,
  // and the reader only under m_reader_mutex.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  sqlite3* writer = nullptr;
  if (sqlite3_open_v2(path.c_str(), &writer, kFlags, nullptr) != SQLITE_OK) {
    return fail(writer, "open");
  }
  sqlite3_busy_timeout(writer, 5000);
  // WAL with synchronous=FULL: a commit returns once its log frames are fsynced. secure_delete:
  // a burned blob's bytes are overwritten, not left in free pages; the log is truncated after
  // burns (checkpoint) so that they do not linger there either.
  if (!exec(writer,
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;"
            "PRAGMA wal_autocheckpoint=1000;") ||
      !exec(writer, kSchema)) {
    return fail(writer, "set up");
  }
  // A separate read-only connection lets peek and ping skip the writer's queue; under WAL it reads
  // the last committed state while the writer commits.
  sqlite3* reader = nullptr;
  if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(writer);
    return fail(reader, "open for reading");
  }
  sqlite3_busy_timeout(reader, 5000);
  std::unique_ptr<SqliteStore> store(new SqliteStore(writer, reader, quotas));
  // On this return the store is destroyed with no writer thread yet, so the destructor only closes
  // both connections.
  if (!store->m_statements->ok()) {
    return base::unexpected("cannot open the database " + path + ": " + sqlite3_errmsg(writer));
  }
  sqlite3_stmt* count = nullptr;
  // Usage is kept in memory from here on, so it is counted once from the table at start-up.
  if (sqlite3_prepare_v2(writer, "SELECT count(*), coalesce(sum(length(ciphertext)), 0) FROM blobs",
                         -1, &count, nullptr) != SQLITE_OK ||
      sqlite3_step(count) != SQLITE_ROW) {
    sqlite3_finalize(count);
    return base::unexpected("cannot read the database " + path + ": " + sqlite3_errmsg(writer));
  }
  store->m_usage.blobs = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
  store->m_usage.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(count, 1));
  sqlite3_finalize(count);
  // The thread starts last, after m_usage is set, because its first batch copies m_usage.
  store->m_thread = std::thread([s = store.get()] { s->writer_loop(); });
  return store;
}

SqliteStore::SqliteStore(sqlite3* writer, sqlite3* reader, Quotas quotas)
    : m_writer(writer),
      m_reader(reader),
      m_statements(std::make_unique<Statements>(writer)),
      m_quotas(quotas) {}

// The writer exits only when the queue is empty and stopping is set, so ops queued before this
// still run. Statements are finalized before sqlite3_close, which refuses to close a connection
// with live statements.
SqliteStore::~SqliteStore() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) {
    m_thread.join();
  }
  m_statements.reset();
  sqlite3_close(m_reader);
  // The last connection to close checkpoints and removes the log.
  sqlite3_close(m_writer);
}

// Blocks the caller until the writer has run the op; m_done is notified once per batch and the
// predicate picks out this op.
base::Result<void, StoreError> SqliteStore::submit(Op& op) {
  std::unique_lock lock(m_mutex);
  if (m_stopping) {
    return base::unexpected(StoreError{StoreFault::unavailable, "the store is closing"});
  }
  m_queue.push_back(&op);
  m_wake.notify_one();
  m_done.wait(lock, [&] { return op.done; });
  if (op.error) {
    return base::unexpected(*op.error);
  }
  return {};
}

void SqliteStore::writer_loop() {
  auto last_checkpoint = std::chrono::steady_clock::now();
  bool checkpoint_due = false;
  std::unique_lock lock(m_mutex);
  for (;;) {
    // The timeout is 200 ms while a checkpoint is owed, so one happens even with no new work, and
    // 60 s otherwise.
    m_wake.wait_for(lock, std::chrono::milliseconds(checkpoint_due ? 200 : 60000),
                    [&] { return m_stopping || !m_queue.empty(); });
    std::deque<Op*> batch;
    // Everything queued so far becomes one batch, in one transaction with one fsync.
    batch.swap(m_queue);
    if (batch.empty() && m_stopping) {
      break;
    }
    // A working copy of the counts, which a failed batch throws away.
    Usage usage = m_usage;
    lock.unlock();
    bool burned = false;
    if (!batch.empty()) {
      const bool began = sqlite3_step(m_statements->begin.fresh()) == SQLITE_DONE;
      std::optional<StoreError> failed;
      if (!began) {
        failed = unavailable(m_writer, "begin");
      }
      for (Op* op : batch) {
        if (failed) {
          break;
        }
        auto ran = run_op(*op, usage, burned);
        // An unavailable fault aborts the batch. Full or collision fails only that op, which has
        // changed nothing, and the transaction goes on.
        if (!ran && ran.error().fault == StoreFault::unavailable) {
          failed = ran.error();
        } else if (!ran) {
          op->error = ran.error();
        }
      }
      if (!failed && sqlite3_step(m_statements->commit.fresh()) != SQLITE_DONE) {
        failed = unavailable(m_writer, "commit");
      }
      // After a rollback every op in the batch gets the error, including ones that had run; the
      // counts and the burn flag go back to their committed values.
      if (failed) {
        exec(m_writer, "ROLLBACK");
        for (Op* op : batch) {
          op->error = failed;
        }
        burned = false;
        usage = m_usage;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    checkpoint_due = checkpoint_due || burned;
    lock.lock();
    // Idle means nothing new was queued while this batch ran.
    const bool idle = m_queue.empty();
    lock.unlock();
    // After burns the log still holds the burned bytes: truncate it once the writer is idle, or
    // every 200 ms under load.
    if (checkpoint_due && (idle || now - last_checkpoint >= std::chrono::milliseconds(200))) {
      checkpoint();
      checkpoint_due = false;
      last_checkpoint = now;
    }
    lock.lock();
    // Counts are published and ops released under the lock, so a woken submit sees its results and
    // usage() sees the committed counts.
    m_usage = usage;
    if (!batch.empty()) {
      ++m_commits;
    }
    for (Op* op : batch) {
      op->done = true;
    }
    m_done.notify_all();
  }
  // A checkpoint still owed at shutdown is done before the thread ends.
  if (checkpoint_due) {
    lock.unlock();
    checkpoint();
  }
}

void SqliteStore::checkpoint() {
  // TRUNCATE copies the log into the database and empties the log file; its result is ignored, and
  // the next due checkpoint tries again.
  sqlite3_wal_checkpoint_v2(m_writer, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

base::Result<void, StoreError> SqliteStore::run_op(Op& op, Usage& usage, bool& burned) {
  const Statements& s = *m_statements;
  switch (op.kind) {
    case Op::Kind::put: {
      // With max_bytes 1000 and 900 in use, 100 bytes fits (1000) but 200 fails (1100); with
      // max_blobs 10 and 10 stored, any put is full.
      if (usage.blobs + 1 > m_quotas.max_blobs ||
          usage.bytes + op.ciphertext.size() > m_quotas.max_bytes) {
        return base::unexpected(StoreError{StoreFault::full, "the storage quota is reached"});
      }
      sqlite3_stmt* st = s.insert.with_id(*op.id);
      sqlite3_bind_int64(st, 2, op.expires_at);
      sqlite3_bind_blob64(st, 3, op.ciphertext.data(), op.ciphertext.size(), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) {
        return base::unexpected(unavailable(m_writer, "store"));
      }
      // No row changed means the id already has a blob, or has a tombstone the sweep has not yet
      // removed.
      if (sqlite3_changes(m_writer) == 0) {
        return base::unexpected(StoreError{StoreFault::collision, "the id is taken"});
      }
      usage.blobs += 1;
      usage.bytes += op.ciphertext.size();
      return {};
    }
    case Op::Kind::take: {
      sqlite3_stmt* st = s.burn.with_id(*op.id);
      sqlite3_bind_int64(st, 2, op.now);
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(st, 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, 0));
        // The ciphertext is copied here, because stepping again invalidates the column pointer.
        op.taken = Taken{BlobState::present, std::string(data, size)};
        const std::int64_t expires_at = sqlite3_column_int64(st, 1);
        // DELETE ... RETURNING must be stepped to SQLITE_DONE to finish the delete.
        rc = sqlite3_step(st);
        if (rc != SQLITE_DONE) {
          return base::unexpected(unavailable(m_writer, "burn"));
        }
        // The tombstone keeps the blob's expiry, so the id reads as burned until then and sweep
        // drops it at the same time.
        sqlite3_stmt* tomb = s.tombstone.with_id(*op.id);
        sqlite3_bind_int64(tomb, 2, expires_at);
        if (sqlite3_step(tomb) != SQLITE_DONE) {
          return base::unexpected(unavailable(m_writer, "burn"));
        }
        usage.blobs -= 1;
        usage.bytes -= size;
        burned = true;
        return {};
      }
      if (rc != SQLITE_DONE) {
        return base::unexpected(unavailable(m_writer, "burn"));
      }
      // There is no live blob, so a live tombstone is what tells burned from absent (never stored,
      // or expired).
      sqlite3_stmt* look = s.burned.with_id(*op.id);
      sqlite3_bind_int64(look, 2, op.now);
      rc = sqlite3_step(look);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        return base::unexpected(unavailable(m_writer, "burn"));
      }
      op.taken = Taken{rc == SQLITE_ROW ? BlobState::burned : BlobState::absent, {}};
      // Resetting ends the statement's read before the batch commits.
      sqlite3_reset(look);
      return {};
    }
    case Op::Kind::sweep: {
      // Each returned row is one expired blob and its length, taken off the counts.
      sqlite3_stmt* st = s.expire.fresh();
      sqlite3_bind_int64(st, 1, op.now);
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        op.expired += 1;
        usage.blobs -= 1;
        usage.bytes -= static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
      }
      if (rc != SQLITE_DONE) {
        return base::unexpected(unavailable(m_writer, "sweep"));
      }
      sqlite3_stmt* tombs = s.expire_tombstones.fresh();
      sqlite3_bind_int64(tombs, 1, op.now);
      if (sqlite3_step(tombs) != SQLITE_DONE) {
        return base::unexpected(unavailable(m_writer, "sweep"));
      }
      // Expired blobs leave bytes in the log as burns do, so they also make a checkpoint due;
      // expired tombstones do not.
      burned = burned || op.expired > 0;
      return {};
    }
  }
  return {};
}

// The id and the ciphertext view are only pointed to, which is enough because submit returns only
// after the writer is done with them.
base::Result<void, StoreError> SqliteStore::put(const IdHash& id, std::string_view ciphertext,
                                                std::int64_t expires_at, std::int64_t now) {
  Op op(Op::Kind::put);
  op.id = &id;
  op.ciphertext = ciphertext;
  op.expires_at = expires_at;
  op.now = now;
  return submit(op);
}

base::Result<Taken, StoreError> SqliteStore::take(const IdHash& id, std::int64_t now) {
  Op op(Op::Kind::take);
  op.id = &id;
  op.now = now;
  auto done = submit(op);
  if (!done) {
    return base::unexpected(std::move(done).error());
  }
  return std::move(op.taken);
}

base::Result<std::uint64_t, StoreError> SqliteStore::sweep(std::int64_t now) {
  Op op(Op::Kind::sweep);
  op.now = now;
  auto done = submit(op);
  if (!done) {
    return base::unexpected(std::move(done).error());
  }
  return op.expired;
}

// Prepared on each call on the reader connection. At most one row can match, because insert
// refuses a tombstoned id and a burn deletes the blob in the transaction that adds its tombstone.
// The result shows committed state and does not see queued ops.
base::Result<BlobState, StoreError> SqliteStore::peek(const IdHash& id, std::int64_t now) {
  std::lock_guard lock(m_reader_mutex);
  constexpr const char* kPeek =
      "SELECT 1 FROM blobs WHERE id_hash = ?1 AND expires_at > ?2 UNION ALL "
      "SELECT 2 FROM tombstones WHERE id_hash = ?1 AND expires_at > ?2";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(m_reader, kPeek, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
      SQLITE_OK) {
    return base::unexpected(unavailable(m_reader, "look up"));
  }
  sqlite3_bind_blob(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, now);
  const int rc = sqlite3_step(st);
  BlobState state = BlobState::absent;
  if (rc == SQLITE_ROW) {
    state = sqlite3_column_int(st, 0) == 1 ? BlobState::present : BlobState::burned;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    return base::unexpected(unavailable(m_reader, "look up"));
  }
  return state;
}

// These are the counts as of the last committed batch.
base::Result<Usage, StoreError> SqliteStore::usage() {
  std::lock_guard lock(m_mutex);
  return m_usage;
}

base::Result<void, StoreError> SqliteStore::ping() {
  std::lock_guard lock(m_reader_mutex);
  if (!exec(m_reader, "SELECT count(*) FROM sqlite_schema")) {
    return base::unexpected(unavailable(m_reader, "ping"));
  }
  return {};
}

// Counts non-empty batches the writer finished, including rolled-back ones, not single ops.
std::uint64_t SqliteStore::commits() const {
  std::lock_guard lock(m_mutex);
  return m_commits;
}

}  // namespace burnd
