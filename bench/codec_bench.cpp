// Base64 throughput on large blobs. Both benchmarks count the binary side (64 MiB), so the
// figures compare directly: decoding also reads a third more text than it writes bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/base64.hpp"

namespace {

constexpr std::size_t kBlobBytes = std::size_t{64} << 20;

base::Bytes blob() {
  base::Bytes bytes(kBlobBytes);
  std::uint64_t x = 0x243f6a8885a308d3u;
  for (auto& b : bytes) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    b = static_cast<std::uint8_t>(x >> 56);
  }
  return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
  const base::Bytes bytes = blob();
  std::string text(base::b64::encoded_size(bytes.size()), '\0');
  for (auto _ : state) {
    base::b64::encode_into(bytes, text.data(), base::b64::Alphabet::UrlSafe);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const base::Bytes bytes = blob();
  const std::string text = base::b64::encode(bytes, base::b64::Alphabet::UrlSafe);
  base::Bytes out(base::b64::decoded_size_max(text.size()));
  for (auto _ : state) {
    const auto written = base::b64::decode_into(text, out.data(), base::b64::Alphabet::UrlSafe);
    if (!written || *written != bytes.size()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

}  // namespace
