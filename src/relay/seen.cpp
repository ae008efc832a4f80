/*
 * Keeps a receive run's memory of envelopes in two forms. SeenSet is an open-addressing table of
 * HMAC digests under a key drawn once per run: an all-zero entry marks a free slot, so the
 * all-zero digest itself is tracked by a flag. RecentDigests pairs a fixed-size ring, which sets
 * the order of eviction, with an unordered_set for lookups.
 */
#include "relay/seen.hpp"

#include <algorithm>
#include <cstring>

#include "platform/crypto.hpp"

namespace relay {

namespace {

base::Bytes32 random_key(platform::RandomSource& random) {
  base::Bytes32 key;
  random.fill(key);
  return key;
}

// The table fills to 4/5 and grows by half: between 40 and 60 bytes per entry.
constexpr std::size_t kMinSlots = 16;
// Checked with the count after the insert. With 16 slots, the 13th entry gives 65 > 64, so a table
// holds at most 12 entries in 16 slots before it grows.
bool too_full(std::size_t size, std::size_t slots) {
  return size * 5 > slots * 4;
}

// Uses the digest's first 8 bytes, reduced modulo the slot count.
std::size_t home_slot(const base::Bytes32& digest, std::size_t slots) {
  std::uint64_t h;
  std::memcpy(&h, digest.data(), sizeof h);
  return static_cast<std::size_t>(h % slots);
}

bool is_zero(const base::Bytes32& digest) {
  std::uint8_t any = 0;
  for (const std::uint8_t b : digest) {
    any |= b;
  }
  return any == 0;
}

}  // namespace

SeenSet::SeenSet(platform::RandomSource& random) {
  base::Bytes32 key = random_key(random);
  m_key = base::Secret32(key);
}

SeenSet::Digest SeenSet::digest(base::ByteView envelope) const {
  return platform::hmac_sha256(m_key.bytes(), envelope);
}

bool SeenSet::contains(const Digest& digest) const {
  if (is_zero(digest)) {
    return m_has_zero;
  }
  if (m_slots.empty()) {
    return false;
  }
  // This probe always ends, because the load limit keeps at least one slot free.
  for (std::size_t i = home_slot(digest, m_slots.size());; i = (i + 1) % m_slots.size()) {
    if (m_slots[i] == digest) {
      return true;
    }
    if (is_zero(m_slots[i])) {
      return false;
    }
  }
}

bool SeenSet::insert(const Digest& digest) {
  if (is_zero(digest)) {
    const bool fresh = !m_has_zero;
    m_has_zero = true;
    // The zero digest counts toward m_size, so it also weighs in the load check of later inserts.
    m_size += fresh ? 1 : 0;
    return fresh;
  }
  if (m_slots.empty() || too_full(m_size + 1, m_slots.size())) {
    grow();
  }
  for (std::size_t i = home_slot(digest, m_slots.size());; i = (i + 1) % m_slots.size()) {
    Digest& slot = m_slots[i];
    if (slot == digest) {
      return false;
    }
    if (is_zero(slot)) {
      slot = digest;
      ++m_size;
      return true;
    }
  }
}

void SeenSet::grow() {
  // Growth runs 16, 24, 36 and so on: half as many slots again each time.
  const std::size_t slots = std::max(kMinSlots, m_slots.size() + m_slots.size() / 2);
  std::vector<Digest> old;
  old.swap(m_slots);
  m_slots.assign(slots, Digest{});
  // Old entries are already distinct, so they are placed at the first free slot with no equality
  // check.
  for (const Digest& digest : old) {
    if (!is_zero(digest)) {
      std::size_t i = home_slot(digest, slots);
      while (!is_zero(m_slots[i])) {
        i = (i + 1) % slots;
      }
      m_slots[i] = digest;
    }
  }
}

// ---- Envelopes that did not open ---------------------------------------------------------

// The digests are keyed HMACs: their first bytes are as good a hash as any, and nobody outside
// can aim at one bucket.
std::size_t RecentDigests::Hash::operator()(const SeenSet::Digest& digest) const {
  std::size_t h;
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

RecentDigests::RecentDigests(std::size_t capacity)
    : m_capacity(std::max<std::size_t>(capacity, 1)) {}

bool RecentDigests::insert(const SeenSet::Digest& digest) {
  if (m_members.contains(digest)) {
    return false;
  }
  if (m_order.size() < m_capacity) {
    m_order.push_back(digest);
  } else {
    // Once full, m_next indexes the oldest digest. With capacity 3 holding a, b, c, inserting d
    // overwrites a at index 0 and moves m_next to 1.
    m_members.erase(m_order[m_next]);
    m_order[m_next] = digest;
    m_next = (m_next + 1) % m_capacity;
  }
  m_members.insert(digest);
  return true;
}

bool RecentDigests::contains(const SeenSet::Digest& digest) const {
  return m_members.contains(digest);
}

}  // namespace relay
