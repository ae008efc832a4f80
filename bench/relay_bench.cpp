// The receive loop under a flood: one poll hands out 5,000 distinct envelopes, the next the same
// 5,000 again. Measured in process with a scripted HTTP client, so the figure is the program's own
// work (reply parsing, base64, the seen set, decryption, message lines), not the network's.
// Also the heap the seen set holds per envelope.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "platform/random.hpp"
#include "relay/envelope.hpp"
#include "relay/receive_loop.hpp"
#include "relay/seen.hpp"

namespace {

constexpr int kEnvelopes = 5000;

// Answers every poll with the same reply body.
class ReplayHttp final : public platform::Http {
 public:
  explicit ReplayHttp(std::string body) : m_body(std::move(body)) {}
  base::Result<platform::HttpResponse, std::string> request(std::string_view, const std::string&,
                                                            std::string_view, std::string_view,
                                                            const platform::HttpLimits&) override {
    return platform::HttpResponse{200, m_body};
  }

 private:
  std::string m_body;
};

base::Bytes32 bench_key() {
  base::Bytes32 key;
  key.fill(0x42);
  return key;
}

// 5,000 envelopes of typical chat lines, as the node's reply array.
std::string flood_reply() {
  const base::Bytes32 key = bench_key();
  std::string body = "[";
  for (int i = 0; i < kEnvelopes; ++i) {
    const std::string text = "message number " + std::to_string(i) + " of the flood, some words";
    const auto envelope = relay::encrypt(key, base::as_bytes(text), platform::os_random());
    body.append(i > 0 ? "," : "").append(R"({"payload":")");
    body.append(base::b64::encode(*envelope, base::b64::Alphabet::Standard));
    body.append(
        R"(","contentTopic":"/orvane/1/t/proto","version":0,"timestamp":1734000000000000000,)"
        R"("ephemeral":false,"proof":""})");
  }
  return body.append("]");
}

void BM_ReceiveFloodThenRepeat(benchmark::State& state) {
  ReplayHttp http(flood_reply());
  base::Bytes32 raw = bench_key();
  const relay::Secret32 key(raw);
  std::size_t printed = 0;
  for (auto _ : state) {
    std::atomic<bool> running{true};
    int polls = 0;
    std::string out;
    relay::LoopIo io{
        http,
        platform::os_random(),
        running,
        // A reply this long is polled after at once: the one pause follows the repeat.
        [&](std::chrono::milliseconds) {
          if (++polls == 1) {
            running.store(false);
          }
        },
        [] { return std::uint64_t{1734000000}; },
        [&](std::string_view text) -> base::Outcome {
          out.append(text);
          return {};
        },
        [](std::string_view) {},
        false,
    };
    const auto r = relay::receive_messages(io, "http://n", "/orvane/1/t/proto", key);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    printed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["envelopes_per_poll"] = kEnvelopes;
  state.counters["stdout_bytes"] = static_cast<double>(printed);
}
BENCHMARK(BM_ReceiveFloodThenRepeat)->Unit(benchmark::kMillisecond);

// Heap held by the seen set, per envelope, counted by malloc itself.
void BM_SeenSetMemory(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<base::Bytes> envelopes;
  for (std::size_t i = 0; i < count; ++i) {
    envelopes.emplace_back(100, static_cast<std::uint8_t>(i));
    std::memcpy(envelopes.back().data(), &i, sizeof i);
  }
  double heap_per_envelope = 0;
  double table_per_envelope = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    auto seen = std::make_unique<relay::SeenSet>(platform::os_random());
    for (const auto& e : envelopes) {
      seen->insert(e);
    }
    const std::size_t after = mallinfo2().uordblks;
    heap_per_envelope = static_cast<double>(after - before) / static_cast<double>(count);
    table_per_envelope =
        static_cast<double>(seen->memory_bytes()) / static_cast<double>(seen->size());
    benchmark::DoNotOptimize(seen.get());
  }
  state.counters["heap_bytes_per_envelope"] = heap_per_envelope;
  state.counters["table_bytes_per_envelope"] = table_per_envelope;
}
BENCHMARK(BM_SeenSetMemory)->Arg(5000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
