#pragma once

// What a receive run remembers of the envelopes it has handled: the seen set of those that
// opened, and the ring of the most recent digests of those that did not.

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "platform/random.hpp"

namespace relay {

/// The envelopes one receive run has handled. It keeps a 32-byte HMAC-SHA-256 of each envelope
/// under a key drawn for the run, not the envelope: a long run stays small, and nobody who
/// publishes to the node can aim envelopes at one spot of the table. Two envelopes are taken for
/// the same only if their digests are equal, which for different envelopes no one can bring
/// about.
class SeenSet {
 public:
  using Digest = base::Bytes32;
  /// The digest key is drawn from `random`.
  explicit SeenSet(platform::RandomSource& random);
  /// Adds the envelope; false when it was there already.
  bool insert(base::ByteView envelope) { return insert(digest(envelope)); }
  /// The digest under this set's key, for insert and contains and for a RecentDigests beside it.
  Digest digest(base::ByteView envelope) const;
  /// Adds a digest; false when it was there already.
  bool insert(const Digest& digest);
  bool contains(const Digest& digest) const;
  std::size_t size() const { return m_size; }
  /// Heap bytes held for the entries.
  std::size_t memory_bytes() const { return m_slots.capacity() * sizeof(Digest); }

 private:
  void grow();

  base::Secret32 m_key;
  std::vector<Digest> m_slots;  // open addressing, linear probing; all zeros marks a free slot
  std::size_t m_size = 0;
  bool m_has_zero = false;  // the all-zero digest, which cannot sit in a slot
};

/// The last `capacity` digests added, the oldest forgotten first: the memory of envelopes that did
/// not open, which anyone who can publish to the node can make without end.
class RecentDigests {
 public:
  explicit RecentDigests(std::size_t capacity);
  /// Adds a digest, forgetting the oldest one when full; false when it was there already.
  bool insert(const SeenSet::Digest& digest);
  bool contains(const SeenSet::Digest& digest) const;
  std::size_t size() const { return m_members.size(); }

 private:
  struct Hash {
    std::size_t operator()(const SeenSet::Digest& digest) const;
  };
  std::size_t m_capacity;
  std::vector<SeenSet::Digest> m_order;  // a ring once full: m_next is the oldest
  std::size_t m_next = 0;
  std::unordered_set<SeenSet::Digest, Hash> m_members;
};

}  // namespace relay
