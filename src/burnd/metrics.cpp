/*
 * Counts requests, burns, expiries, refusals and store-call times, and renders them in the
 * Prometheus text format. The request map and the latency histogram are guarded by m_mutex. Burns,
 * expiries and refusals are read with atomic loads. render holds the lock for the whole text, so
 * the histogram's buckets, sum and count always come from one consistent state.
 */
#include "burnd/metrics.hpp"

#include <cstdio>
#include <tuple>

namespace burnd {

namespace {

// The name at index i labels counter m_refusals[i] in render.
constexpr std::string_view kRefusalNames[] = {
    "preview", "rate_uploads", "rate_retrievals", "rate_misses",       "too_large",
    "busy",    "bad_request",  "quota",           "store_unavailable",
};

std::string number(double value) {
  char text[32];
  // %.6g prints a bucket bound such as 0.005 as "0.005", with no trailing zeros.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

}  // namespace

void Metrics::request(std::string_view method, std::string_view route, unsigned status) {
  std::lock_guard lock(m_mutex);
  ++m_requests[{std::string(method), std::string(route), status}];
}

void Metrics::store_call(double seconds) {
  std::lock_guard lock(m_mutex);
  // The buckets are cumulative: a call of 0.003 s raises every bucket whose bound is at least
  // 0.003, not just the first such bucket.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++m_latency_buckets[i];
    }
  }
  ++m_latency_count;
  m_latency_sum += seconds;
}

std::string Metrics::render(const std::optional<Usage>& usage) const {
  std::string out;
  std::lock_guard lock(m_mutex);
  out += "# HELP burnd_requests_total Requests answered, by method, route and status.\n";
  out += "# TYPE burnd_requests_total counter\n";
  for (const auto& [key, count] : m_requests) {
    const auto& [method, route, status] = key;
    out += "burnd_requests_total{method=\"" + method + "\",route=\"" + route + "\",status=\"" +
           std::to_string(status) + "\"} " + std::to_string(count) + "\n";
  }
  // The stored-blob gauges are left out when no usage was given, for example when the store did
  // not answer.
  if (usage) {
    out += "# HELP burnd_blobs_stored Blobs stored now, unread.\n# TYPE burnd_blobs_stored gauge\n";
    out += "burnd_blobs_stored " + std::to_string(usage->blobs) + "\n";
    out +=
        "# HELP burnd_bytes_stored Bytes of blobs stored now.\n# TYPE burnd_bytes_stored gauge\n";
    out += "burnd_bytes_stored " + std::to_string(usage->bytes) + "\n";
  }
  out += "# HELP burnd_burns_total Blobs given to their reader and removed.\n";
  out += "# TYPE burnd_burns_total counter\nburnd_burns_total " + std::to_string(m_burns.load()) +
         "\n";
  out += "# HELP burnd_expiries_total Blobs removed unread at their expiry.\n";
  out += "# TYPE burnd_expiries_total counter\nburnd_expiries_total " +
         std::to_string(m_expiries.load()) + "\n";
  out += "# HELP burnd_refusals_total Requests refused, by reason.\n";
  out += "# TYPE burnd_refusals_total counter\n";
  for (std::size_t i = 0; i < kRefusals; ++i) {
    out += "burnd_refusals_total{reason=\"" + std::string(kRefusalNames[i]) + "\"} " +
           std::to_string(m_refusals[i].load()) + "\n";
  }
  out += "# HELP burnd_store_seconds Time of store calls, commit included.\n";
  out += "# TYPE burnd_store_seconds histogram\n";
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    out += "burnd_store_seconds_bucket{le=\"" + number(kBuckets[i]) + "\"} " +
           std::to_string(m_latency_buckets[i]) + "\n";
  }
  // Every call falls under +Inf, so that bucket equals the count.
  out += "burnd_store_seconds_bucket{le=\"+Inf\"} " + std::to_string(m_latency_count) + "\n";
  out += "burnd_store_seconds_sum " + number(m_latency_sum) + "\n";
  out += "burnd_store_seconds_count " + std::to_string(m_latency_count) + "\n";
  return out;
}

}  // namespace burnd
