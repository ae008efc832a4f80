// JSON reader throughput on a 10 MB document of many keys and long escaped strings.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.hpp"

namespace {

// Grows one object until it passes ten million characters, then closes it, so the result
// overshoots by at most one member and the brace.
std::string big_document() {
  std::string out = "{";
  const std::string chunk =
      "line with \\\"quotes\\\", a tab\\t, a backslash \\\\ and \xC3\xA9\xC3\xA8 \\u00e9 plain "
      "text to make the run longer than the escapes";
  std::size_t i = 0;
  while (out.size() < 10'000'000) {
    if (i > 0) {
      out += ",\n  ";
    }
    out += "\"key_" + std::to_string(i) + "\": \"";
    // Value i holds 1 + i % 9 copies of the chunk: key_0 has one, key_8 nine, key_9 one again.
    for (std::size_t k = 0; k < 1 + i % 9; ++k) {
      out += chunk;
    }
    out += "\"";
    ++i;
  }
  out += "}";
  return out;
}

void BM_JsonParse10MB(benchmark::State& state) {
  const std::string doc = big_document();
  for (auto _ : state) {
    auto v = base::json::parse(doc);
    // A parse error ends the run with the reader's message instead of timing failures.
    if (!v) {
      state.SkipWithError(v.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_JsonParse10MB)->Unit(benchmark::kMillisecond);

}  // namespace
