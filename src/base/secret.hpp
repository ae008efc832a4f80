#pragma once

// The one family of holders for secrets: a fixed 32-byte key, a byte buffer and a text. Each
// zeroes its memory when it goes out of scope, so every early return wipes too, and none can be
// copied by accident: a second copy is made only by asking for it by name.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/wipe.hpp"

namespace base {

/// A 32-byte key. Moving leaves the source zeroed: only one copy is ever live.
class Secret32 {
 public:
  Secret32() { m_bytes.fill(0); }
  /// Takes the bytes and zeroes `bytes`.
  explicit Secret32(Bytes32& bytes) : m_bytes(bytes) { base::wipe(bytes); }
  /// A second live copy of `bytes`, which the caller still owns.
  static Secret32 copy_of(const Bytes32& bytes) {
    Bytes32 copy = bytes;
    return Secret32(copy);
  }
  Secret32(Secret32&& other) noexcept : m_bytes(other.m_bytes) { other.wipe(); }
  Secret32& operator=(Secret32&& other) noexcept {
    if (this != &other) {
      m_bytes = other.m_bytes;
      other.wipe();
    }
    return *this;
  }
  Secret32(const Secret32&) = delete;
  Secret32& operator=(const Secret32&) = delete;
  ~Secret32() { wipe(); }

  const Bytes32& bytes() const { return m_bytes; }
  Bytes32& mutable_bytes() { return m_bytes; }
  std::span<const std::uint8_t, 32> span() const { return m_bytes; }
  void wipe() { base::wipe(m_bytes); }

 private:
  Bytes32 m_bytes;
};

/// Secret bytes of any length (a decoded key, a plaintext). A move hands over the buffer.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes bytes) : m_bytes(std::move(bytes)) {}
  SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {
    other.m_bytes.clear();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      m_bytes = std::move(other.m_bytes);
      other.m_bytes.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  const Bytes& bytes() const { return m_bytes; }
  Bytes& mutable_bytes() { return m_bytes; }
  ByteView view() const { return m_bytes; }
  void wipe() { base::wipe(m_bytes); }

 private:
  Bytes m_bytes;
};

/// A secret text (a key in base64url or hex, a record holding one).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : m_text(std::move(text)) {}
  SecretText(SecretText&& other) noexcept : m_text(std::move(other.m_text)) {
    other.wipe_moved_from();
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      m_text = std::move(other.m_text);
      other.wipe_moved_from();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  const std::string& text() const { return m_text; }
  std::string& mutable_text() { return m_text; }
  std::string_view view() const { return m_text; }
  void wipe() { base::wipe(std::span<char>(m_text)); }

 private:
  // A short text moves by copying out of the string's own inline buffer, which keeps the old
  // bytes: growing the emptied string over that buffer (no allocation) zeroes them.
  void wipe_moved_from() {
    m_text.resize(m_text.capacity());
    wipe();
    m_text.clear();
  }
  std::string m_text;
};

/// Zeroes every key and string of a parsed document once its secrets have been read out.
inline void wipe_strings(json::Value& value) {
  switch (value.type()) {
    case json::Type::String:
      base::wipe(std::span<char>(value.as_string()));
      break;
    case json::Type::Array:
      for (auto& element : value.as_array()) {
        wipe_strings(element);
      }
      break;
    case json::Type::Object:
      for (auto& member : value.members()) {
        base::wipe(std::span<char>(member.key));
        wipe_strings(member.value);
      }
      break;
    default:
      break;
  }
}

}  // namespace base
