#pragma once

// What the server counts, and its Prometheus text form.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "burnd/blob_store.hpp"

namespace burnd {

/// Reasons a request is refused before the store sees it, or by the store.
enum class Refusal {
  preview,
  rate_uploads,
  rate_retrievals,
  rate_misses,
  too_large,
  busy,
  bad_request,
  quota,
  store_unavailable,
};

class Metrics {
 public:
  void request(std::string_view method, std::string_view route, unsigned status);
  void refused(Refusal reason) { m_refusals[static_cast<std::size_t>(reason)].fetch_add(1); }
  void burned() { m_burns.fetch_add(1); }
  void expired(std::uint64_t n) { m_expiries.fetch_add(n); }
  void store_call(double seconds);

  /// The Prometheus text exposition, with what the store holds now (when it answers).
  std::string render(const std::optional<Usage>& usage) const;

 private:
  static constexpr std::size_t kRefusals = 9;
  static constexpr std::array<double, 10> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,  0.1,    0.25,  1.0,  5.0};
  mutable std::mutex m_mutex;
  std::map<std::tuple<std::string, std::string, unsigned>, std::uint64_t> m_requests;
  std::array<std::uint64_t, kBuckets.size()> m_latency_buckets{};
  std::uint64_t m_latency_count = 0;
  double m_latency_sum = 0;
  std::array<std::atomic<std::uint64_t>, kRefusals> m_refusals{};
  std::atomic<std::uint64_t> m_burns{0};
  std::atomic<std::uint64_t> m_expiries{0};
};

}  // namespace burnd
