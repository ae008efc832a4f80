#pragma once

// The pipeline of pieces behind every large sealing: the content is read and encrypted on a
// worker thread while the caller encodes and writes the text of the pieces before.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "platform/random.hpp"
#include "platform/xchacha.hpp"
#include "seal/sources.hpp"

namespace seal {

// Small content is sealed without the pipeline's thread and without libcrypto: a message or a
// small file is sealed about as fast as the other offline commands start.
static_assert(kOneCallContentBytes <= platform::kXChaChaSodiumMostBytes);

// Reads and encrypts the content on a worker thread while the caller encodes the text of the
// pieces before and writes it: the two halves cost about the same, so together they take about
// half the time. A few pieces in flight keep memory fixed whatever the content's size.
class SealPipeline {
 public:
  SealPipeline(ContentSource& source, platform::XChaChaSealer sealer, base::b64::Alphabet alphabet)
      : m_source(source),
        m_sealer(std::move(sealer)),
        m_alphabet(alphabet),
        m_text(base::b64::encoded_size(kSealPiece + kTagBytes), '\0') {
    for (auto& slot : m_slots) {
      slot.bytes.resize(kSealPiece + kTagBytes);
    }
    // Without a second thread the same work is done in turn, on the caller's thread.
    try {
      m_worker = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~SealPipeline() {
    {
      const std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    if (m_worker.joinable()) {
      m_worker.join();
    }
    // Only a failure leaves plaintext in a slot, but what is left is not worth sorting out.
    for (auto& slot : m_slots) {
      platform::wipe(slot.bytes);
    }
  }
  SealPipeline(const SealPipeline&) = delete;
  SealPipeline& operator=(const SealPipeline&) = delete;

  /// The text of the next piece, valid until the next call; empty once the last piece (the one
  /// that ends with the tag) has been given. Fails with the source's or the cipher's text.
  base::Result<std::string_view, std::string> next() {
    if (m_done) {
      return std::string_view();
    }
    Slot& slot = m_slots[m_next % kSlots];
    if (m_worker.joinable()) {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return slot.ready; });
    } else {
      produce(slot);
    }
    if (slot.failed) {
      m_done = true;
      return base::unexpected(slot.error);
    }
    const std::size_t size = slot.size;
    base::b64::encode_into(base::ByteView(slot.bytes.data(), size), m_text.data(), m_alphabet);
    m_done = slot.last;
    {
      const std::lock_guard lock(m_mutex);
      slot.ready = false;
    }
    m_changed.notify_all();
    ++m_next;
    return std::string_view(m_text.data(), base::b64::encoded_size(size));
  }

 private:
  static constexpr std::size_t kSlots = 4;
  // Between `ready` turning true and back to false the consumer owns the slot, otherwise the
  // worker does; `ready` itself is guarded by the mutex.
  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
    bool ready = false;
    bool last = false;
    bool failed = false;
    std::string error;
  };

  void run() {
    for (std::size_t i = 0;; ++i) {
      Slot& slot = m_slots[i % kSlots];
      {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stop || !slot.ready; });
        if (m_stop) {
          return;
        }
      }
      produce(slot);
      {
        const std::lock_guard lock(m_mutex);
        slot.ready = true;
      }
      m_changed.notify_all();
      if (slot.last || slot.failed) {
        return;
      }
    }
  }

  // Fills the slot with the next piece of content, encrypted where it was read; the piece that
  // finds the content's end also holds the tag.
  void produce(Slot& slot) {
    const auto fail = [&](std::string why) {
      platform::wipe(slot.bytes);
      slot.failed = true;
      slot.error = std::move(why);
    };
    std::size_t filled = 0;
    bool end = false;
    while (filled < kSealPiece) {
      const auto n = m_source.read(std::span(slot.bytes).subspan(filled, kSealPiece - filled));
      if (!n) {
        return fail(n.error());
      }
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
    }
    if (auto r = m_sealer.update(base::ByteView(slot.bytes.data(), filled), slot.bytes.data());
        !r) {
      return fail("encryption failed: " + r.error());
    }
    if (end) {
      const auto tag = m_sealer.finish();
      if (!tag) {
        return fail("encryption failed: " + tag.error());
      }
      std::copy(tag->begin(), tag->end(), slot.bytes.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += kTagBytes;
    }
    slot.size = filled;
    slot.last = end;
  }

  ContentSource& m_source;
  platform::XChaChaSealer m_sealer;  // used by the worker only
  base::b64::Alphabet m_alphabet;
  std::array<Slot, kSlots> m_slots;
  std::string m_text;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stop = false;
  std::size_t m_next = 0;
  bool m_done = false;
  std::thread m_worker;  // last: it starts once everything above is in place
};

// A blob's key and nonce, drawn in that order: every way of sealing draws them alike, so that
// one random source gives one blob whichever way seals it.
struct Start {
  explicit Start(platform::RandomSource& random) {
    random.fill(key.mutable_bytes());
    random.fill(nonce);
  }
  base::Secret32 key;
  std::array<std::uint8_t, kNonceBytes> nonce{};
};

/// The piecewise cipher under the drawn key and nonce.
base::Result<platform::XChaChaSealer, std::string> start_sealer(const Start& drawn);

/// The text of the drawn nonce, with which a blob's text starts.
std::string nonce_text(const Start& start, base::b64::Alphabet alphabet);

}  // namespace seal
