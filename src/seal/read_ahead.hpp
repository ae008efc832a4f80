#pragma once

// A source read on a thread of its own, a few slots ahead of its reader.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "seal/sources.hpp"

namespace seal {

// Reads a source on a thread of its own, a few slots ahead of the caller, so that reading and
// decoding a large blob overlap the rest of the work. A transform, when set, is work that
// thread also does on the bytes before the caller gets them: the second pass of an opening
// deciphers there, which leaves the caller only the writing. Where no thread can be started,
// the source is read, and transformed, on the caller's.
class ReadAhead final : public RereadableSource {
 public:
  /// Work on `bytes`, which start `at` bytes into the source (counted from the last rewind);
  /// a failure ends the source with its text.
  using Transform =
      std::function<base::Result<void, std::string>(std::uint64_t at, std::span<std::uint8_t>)>;

  explicit ReadAhead(RereadableSource& source) : m_source(source) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() override { halt(); }

  /// Applies from the next rewind on.
  void set_transform(Transform transform) { m_transform = std::move(transform); }

  /// Stops the thread and wipes the slots: what a transform made of the bytes (content, for an
  /// opening) does not stay behind, and the transform is no longer called.
  void halt() {
    stop();
    for (auto& slot : m_slots) {
      platform::wipe(slot.bytes);
    }
  }

  base::Result<void, std::string> rewind() override {
    stop();
    TRY(m_source.rewind());
    m_produced = 0;
    m_head = m_filled = m_offset = 0;
    m_stopping = m_ended = false;
    for (auto& slot : m_slots) {
      slot.bytes.resize(kSlotBytes);
    }
    try {
      m_worker = std::thread([this] { produce(); });
      m_threaded = true;
    } catch (const std::system_error&) {
      m_threaded = false;
    }
    return {};
  }

  base::Result<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (!m_threaded) {
      TRY_ASSIGN(const std::size_t n, m_source.read(out));
      TRY(transform(out.first(n)));
      return n;
    }
    std::size_t used = 0;
    while (used < out.size() && !m_ended) {
      Slot& slot = m_slots[m_head % kSlots];
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_filled > 0; });
      }
      if (!slot.error.empty()) {
        m_ended = true;
        return base::unexpected(slot.error);
      }
      if (slot.size == 0) {
        m_ended = true;
        break;
      }
      const std::size_t n = std::min(out.size() - used, slot.size - m_offset);
      std::copy_n(slot.bytes.begin() + static_cast<std::ptrdiff_t>(m_offset), n,
                  out.begin() + static_cast<std::ptrdiff_t>(used));
      used += n;
      m_offset += n;
      if (m_offset == slot.size) {
        m_offset = 0;
        ++m_head;
        const std::lock_guard<std::mutex> lock(m_mutex);
        --m_filled;
        m_changed.notify_all();
      }
    }
    return used;
  }

  std::uint64_t size_at_most() const override { return m_source.size_at_most(); }

 private:
  static constexpr std::size_t kSlots = 4;
  static constexpr std::size_t kSlotBytes = std::size_t{1} << 20;
  struct Slot {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;  // 0: the source's end
    std::string error;     // the source's failure, which ends it too
  };

  void produce() {
    for (std::size_t tail = 0;; ++tail) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopping || m_filled < kSlots; });
        if (m_stopping) {
          return;
        }
      }
      Slot& slot = m_slots[tail % kSlots];
      auto n = read_fully(m_source, slot.bytes);
      auto done =
          n ? transform(std::span(slot.bytes).first(*n)) : base::Result<void, std::string>{};
      slot.error = !n ? std::move(n).error() : !done ? std::move(done).error() : std::string();
      slot.size = n && done ? *n : 0;
      {
        const std::lock_guard<std::mutex> lock(m_mutex);
        ++m_filled;
        m_changed.notify_all();
      }
      if (slot.size == 0) {
        return;
      }
    }
  }

  base::Result<void, std::string> transform(std::span<std::uint8_t> bytes) {
    const std::uint64_t at = m_produced;
    m_produced += bytes.size();
    if (!m_transform || bytes.empty()) {
      return {};
    }
    return m_transform(at, bytes);
  }

  void stop() {
    if (!m_threaded) {
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
      m_changed.notify_all();
    }
    m_worker.join();
    m_threaded = false;
  }

  RereadableSource& m_source;
  Transform m_transform;
  std::uint64_t m_produced = 0;  // bytes read (and transformed) since the last rewind
  std::array<Slot, kSlots> m_slots;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::thread m_worker;
  bool m_threaded = false;
  bool m_stopping = false;
  bool m_ended = false;
  std::size_t m_filled = 0;  // slots the worker filled and the reader has not used up
  std::size_t m_head = 0;    // the slot the reader takes from
  std::size_t m_offset = 0;  // bytes of that slot already taken
};
}  // namespace seal
