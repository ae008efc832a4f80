#pragma once

// The server's storage: blobs keyed by the SHA-256 of their id, so that no database file or dump
// holds a usable link. Every call is safe from many threads at once. A call returns only when what
// it changed is durable: an upload is acknowledged only once it would survive a crash, and a burn
// is answered only once the removal would.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace burnd {

/// SHA-256 of the id's 22-character text.
using IdHash = std::array<unsigned char, 32>;

enum class StoreFault {
  unavailable,  // the store does not answer (503)
  full,         // a quota would be passed (507)
  collision,    // the id is taken (the caller draws another)
};

struct StoreError {
  StoreFault fault;
  std::string message;  // for the log and the operator; never holds an id or a ciphertext
};

enum class BlobState {
  present,  // stored and unread
  burned,   // read once; answered 410 until its original expiry
  absent,   // unknown or expired (404)
};

struct Taken {
  BlobState state;
  std::string ciphertext;  // the stored text when `state` is present, else empty
};

struct Usage {
  std::uint64_t blobs = 0;
  std::uint64_t bytes = 0;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  /// Stores a blob that expires at `expires_at` (seconds since the epoch).
  virtual base::Result<void, StoreError> put(const IdHash& id, std::string_view ciphertext,
                                             std::int64_t expires_at, std::int64_t now) = 0;

  /// The burn: one atomic operation that removes the blob, leaves a tombstone until its
  /// original expiry, and returns what was stored. Of any number of concurrent callers for one
  /// id, at most one ever sees `present`, across processes sharing the store too.
  virtual base::Result<Taken, StoreError> take(const IdHash& id, std::int64_t now) = 0;

  /// What `take` would find, changing nothing (HEAD).
  virtual base::Result<BlobState, StoreError> peek(const IdHash& id, std::int64_t now) = 0;

  /// Drops expired blobs and tombstones; returns how many blobs expired unread.
  virtual base::Result<std::uint64_t, StoreError> sweep(std::int64_t now) = 0;

  /// What is stored now, for the quota and the metrics.
  virtual base::Result<Usage, StoreError> usage() = 0;

  /// Whether the store answers (readiness).
  virtual base::Result<void, StoreError> ping() = 0;
};

}  // namespace burnd
