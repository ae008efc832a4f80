// Base64 throughput on large blobs. Both benchmarks count the binary side (64 MiB), so the
// figures compare directly: decoding also reads a third more text than it writes bytes. The plain
// ones run what the program runs; the /0, /1, /2 ones each kernel (scalar, AVX2, AVX-512 VBMI)
// that this processor has.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/base64.hpp"
#include "base/base64_kernels.hpp"

namespace {

constexpr std::size_t kBlobBytes = std::size_t{64} << 20;
constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

base::Bytes blob(std::size_t size = kBlobBytes) {
  base::Bytes bytes(size);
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

using base::b64::detail::Kernel;

// The kernel numbered by the benchmark's first argument, if this processor has it. The second is
// the size: the 64 MiB blob, or one piece of the streamed seal and open (in cache).
bool pick_kernel(benchmark::State& state, Kernel& kernel) {
  kernel = static_cast<Kernel>(state.range(0));
  state.SetLabel(std::string(base::b64::detail::kernel_name(kernel)));
  for (const Kernel k : base::b64::detail::supported_kernels()) {
    if (k == kernel) {
      return true;
    }
  }
  state.SkipWithError("not supported by this processor");
  return false;
}

void BM_Base64EncodeKernel(benchmark::State& state) {
  Kernel kernel{};
  if (!pick_kernel(state, kernel)) {
    return;
  }
  const base::Bytes bytes = blob(static_cast<std::size_t>(state.range(1)));
  std::string text(base::b64::encoded_size(bytes.size()), '\0');
  for (auto _ : state) {
    base::b64::detail::encode_into(bytes, text.data(), base::b64::Alphabet::UrlSafe, kernel);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64EncodeKernel)
    ->ArgsProduct({{0, 1, 2}, {kPieceBytes, kBlobBytes}})
    ->Unit(benchmark::kMicrosecond);

void BM_Base64DecodeKernel(benchmark::State& state) {
  Kernel kernel{};
  if (!pick_kernel(state, kernel)) {
    return;
  }
  const base::Bytes bytes = blob(static_cast<std::size_t>(state.range(1)));
  const std::string text = base::b64::encode(bytes, base::b64::Alphabet::UrlSafe);
  base::Bytes out(base::b64::decoded_size_max(text.size()));
  for (auto _ : state) {
    const auto written =
        base::b64::detail::decode_into(text, out.data(), base::b64::Alphabet::UrlSafe, kernel);
    if (!written || *written != bytes.size()) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64DecodeKernel)
    ->ArgsProduct({{0, 1, 2}, {kPieceBytes, kBlobBytes}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
