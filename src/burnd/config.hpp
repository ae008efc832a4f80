#pragma once

// The server's flags: what they are, their defaults, and the one reader of the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "burnd/limits.hpp"

namespace burnd {

struct Config {
  std::string listen = "127.0.0.1:8420";
  std::string store = "sqlite:/var/lib/orvane-burnd/blobs.db";
  std::uint64_t max_body_bytes = std::uint64_t{16} << 20;
  std::uint64_t max_inflight_bytes = std::uint64_t{256} << 20;
  std::uint64_t max_ttl_seconds = 7 * 86400;
  std::uint64_t max_stored_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_stored_blobs = 100000;
  std::uint32_t limit_uploads = 60;
  std::uint32_t limit_retrievals = 600;
  std::uint32_t limit_misses = 60;
  std::uint32_t max_addresses = 65536;
  std::uint32_t per_address_connections = 16;
  std::uint32_t max_connections = 1024;
  std::uint32_t idle_timeout_seconds = 30;
  std::uint32_t threads = 0;  // 0: one per processor, at least 2
  std::uint32_t store_workers = 64;
  std::uint32_t sweep_interval_seconds = 60;
  std::vector<Cidr> trusted_proxies;
  std::optional<std::string> admin_listen;
  bool admin_allow_remote = false;
  bool allow_previews = false;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
};

enum class Action { run, help, version };

struct Parsed {
  Action action = Action::run;
  Config config;
};

/// Reads the flags (without the program's name). Fails with one line, for exit status 2.
base::Result<Parsed, std::string> parse_flags(const std::vector<std::string_view>& args);

/// The text of --help.
extern const std::string_view kUsage;
inline constexpr std::string_view kVersionLine = "orvane-burnd 0.1.0\n";

/// An "ADDR:PORT" (IPv6 in brackets) as its parts; fails when it is not one.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
base::Result<HostPort, std::string> parse_host_port(std::string_view text);

}  // namespace burnd
