// The receiving side of file transfer. The input is used twice: as a raw envelope for decrypt
// and decrypt_file, which must refuse it or open it, and as the plaintext of an envelope sealed
// under the message key of the reference room (k_room = 40..5f, so that envelopes captured from
// the program are seeds), so that the FileEnvelope reader (decrypt_file) and extract_file_data are
// reached without forging a tag. Envelopes round-trip through encrypt and decrypt; a record that
// reads well, sent again with encrypt_file, reads back with the same name and content.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "relay/envelope.hpp"
#include "relay/file_transfer.hpp"

namespace {

const relay::Secret32 kMessageKey = [] {
  base::Bytes32 k_room{};
  for (std::size_t i = 0; i < k_room.size(); ++i) {
    k_room[i] = static_cast<std::uint8_t>(0x40 + i);
  }
  return relay::derive_message_key(k_room);
}();
const std::span<const std::uint8_t, 32> kKey = kMessageKey.span();

void check_record(const relay::FileEnvelope& record) {
  // A name that has been through the rules is left as it is by them.
  const auto name = relay::sanitize_filename(record.filename);
  if (!name || *name != record.filename) {
    fuzz::fail();
  }
  const auto content = relay::extract_file_data(record);
  if (!content) {
    return;
  }
  if (content->size() != record.size) {
    fuzz::fail();
  }
  fuzz::FixedRandom random(7);
  const auto resent = relay::encrypt_file(kKey, record.filename, *content, random);
  if (!resent) {
    // Only a record larger than the sender's limit is refused.
    if (content->size() <= relay::kMaxFileSize) {
      fuzz::fail();
    }
    return;
  }
  const auto back = relay::decrypt_file(kKey, *resent);
  if (!back || back->filename != record.filename || back->size != record.size) {
    fuzz::fail();
  }
  const auto back_content = relay::extract_file_data(*back);
  if (!back_content || *back_content != *content) {
    fuzz::fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView input(data, size);

  if (relay::decrypt(kKey, input)) {
    if (const auto record = relay::decrypt_file(kKey, input)) {
      check_record(*record);
    }
  }

  fuzz::FixedRandom random(size & 0xff);
  const auto envelope = relay::encrypt(kKey, input, random);
  if (!envelope || envelope->size() != input.size() + relay::kMinEnvelopeSize) {
    fuzz::fail();
  }
  const auto plaintext = relay::decrypt(kKey, *envelope);
  if (!plaintext || !fuzz::same(*plaintext, input)) {
    fuzz::fail();
  }
  if (const auto record = relay::decrypt_file(kKey, *envelope)) {
    check_record(*record);
  }
  return 0;
}
