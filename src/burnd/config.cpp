/*
 * Turns the command line into a Config and checks it. parse_flags walks the arguments once: a
 * table routes each numeric flag to a 64-bit or 32-bit field, and the text flags are handled one
 * by one. Numbers go through parse_number, and listen addresses through parse_host_port, which
 * uses parse_address from limits. After the walk, rules that involve several flags are checked.
 * The admin address must be loopback unless --admin-allow-remote is given, tested with parse_cidr
 * and contains on the IPv4-mapped form.
 */
#include "burnd/config.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "burnd/wire.hpp"

namespace burnd {

// Printed as is for --help. The defaults written here are plain text, separate from the
// initializers in Config, so changing a default means editing both places.
const std::string_view kUsage =
    R"(Usage: orvane-burnd [options]

A burn-after-read server: it holds each uploaded blob until its first retrieval.

  --listen ADDR:PORT              where to serve (default 127.0.0.1:8420; port 0: any free port)
  --store URL                     sqlite:PATH (default sqlite:/var/lib/orvane-burnd/blobs.db),
                                  redis://[USER:PASSWORD@]HOST[:PORT][/DB] or
                                  redis+unix://[USER:PASSWORD@]/PATH[?db=DB]
  --max-body-bytes N              largest upload body (default 16777216)
  --max-inflight-bytes N          upload bodies held at once, all clients (default 268435456)
  --max-ttl SECONDS               longest ttl_seconds accepted (default 604800)
  --max-stored-bytes N            storage quota in bytes of blobs (default 1073741824)
  --max-stored-blobs N            storage quota in blobs (default 100000)
  --limit-uploads N               uploads per client address per minute (default 60; 0: none)
  --limit-retrievals N            retrievals per client address per minute (default 600; 0: none)
  --limit-misses N                retrievals of unknown ids per address per minute (default 60)
  --max-addresses N               client addresses the limits remember (default 65536)
  --per-address-connections N     open connections per client address (default 16; 0: none)
  --max-connections N             open connections in all (default 1024)
  --idle-timeout SECONDS          close a connection idle this long (default 30)
  --threads N                     HTTP threads (default: one per processor, at least 2)
  --store-workers N               requests waiting on the store at once (default 64)
  --sweep-interval SECONDS        how often expired blobs are removed (default 60)
  --trust-proxy CIDR              a reverse proxy whose X-Forwarded-For is believed (repeatable)
  --admin-listen ADDR:PORT        serve /healthz, /readyz and /metrics there (default off)
  --admin-allow-remote            let --admin-listen take an address other than loopback
  --allow-previews                let browsers and link previews burn blobs
  --tls-cert FILE, --tls-key FILE serve HTTPS with this PEM certificate and key
  --help, --version
)";

namespace {

// Reads an unsigned decimal from `text` and fails unless it lies in 0..`max`; `flag` only names
// the flag in the message.
base::Result<std::uint64_t, std::string> parse_number(std::string_view flag, std::string_view text,
                                                      std::uint64_t max) {
  std::uint64_t value = 0;
  // UINT64_MAX has 20 digits, so anything longer cannot fit. A sign, a blank, a hex prefix or an
  // empty text fails this test and is rejected before any arithmetic.
  const bool digits =
      !text.empty() && text.size() <= 20 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool overflow = false;
  if (digits) {
    for (const char c : text) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // The overflow test runs before the multiply. For "18446744073709551615" the last step has
      // value 1844674407370955161 and d 5, and (UINT64_MAX-5)/10 is that same value, so it passes.
      // For "…616" the bound is 1844674407370955160, so it overflows.
      if (value > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + d;
    }
  }
  // One message covers non-digits, overflow and a value past `max`.
  if (!digits || overflow || value > max) {
    return base::unexpected("flag " + quote(flag) + " takes a whole number from 0 to " +
                            std::to_string(max) + ", not " + quote(text));
  }
  return value;
}

}  // namespace

base::Result<HostPort, std::string> parse_host_port(std::string_view text) {
  // The last colon is taken, so the colons inside an IPv6 address stay in the host. A colon at
  // index 0 means an empty host, as in ":80".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return base::unexpected(quote(text) + " is not ADDR:PORT");
  }
  std::string_view host = text.substr(0, colon);
  // "[::1]:8420" gives host "::1". The brackets are dropped only when both are there, so the
  // stored host has none.
  if (host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Only a numeric IPv4 or IPv6 address passes; a host name fails here.
  if (!parse_address(host)) {
    return base::unexpected(quote(text) + " is not ADDR:PORT with a numeric address");
  }
  // Port 0 is accepted; the usage text reads it as "any free port". The message from parse_number
  // is replaced by one that names the whole text.
  auto port = parse_number("port", text.substr(colon + 1), 65535);
  if (!port) {
    return base::unexpected(quote(text) + " is not ADDR:PORT with a port up to 65535");
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(*port)};
}

// Handles the arguments left to right, and a repeated flag overwrites the earlier value, except
// --trust-proxy, which adds to a list. The first error stops the walk, so later arguments are
// never looked at.
base::Result<Parsed, std::string> parse_flags(const std::vector<std::string_view>& args) {
  Parsed parsed;
  Config& c = parsed.config;
  constexpr std::uint64_t kMax32 = UINT32_MAX;
  struct Number {
    std::string_view flag;
    std::uint64_t* wide;
    std::uint32_t* narrow;
  };
  // Exactly one of `wide` and `narrow` is set in each row; that decides the field width and the
  // upper limit used when parsing.
  const Number numbers[] = {
      {"--max-body-bytes", &c.max_body_bytes, nullptr},
      {"--max-inflight-bytes", &c.max_inflight_bytes, nullptr},
      {"--max-ttl", &c.max_ttl_seconds, nullptr},
      {"--max-stored-bytes", &c.max_stored_bytes, nullptr},
      {"--max-stored-blobs", &c.max_stored_blobs, nullptr},
      {"--limit-uploads", nullptr, &c.limit_uploads},
      {"--limit-retrievals", nullptr, &c.limit_retrievals},
      {"--limit-misses", nullptr, &c.limit_misses},
      {"--max-addresses", nullptr, &c.max_addresses},
      {"--per-address-connections", nullptr, &c.per_address_connections},
      {"--max-connections", nullptr, &c.max_connections},
      {"--idle-timeout", nullptr, &c.idle_timeout_seconds},
      {"--threads", nullptr, &c.threads},
      {"--store-workers", nullptr, &c.store_workers},
      {"--sweep-interval", nullptr, &c.sweep_interval_seconds},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Returns at once and ignores the rest of the line. An unknown flag placed before --help has
    // already failed by this point, though.
    if (arg == "--help" || arg == "-h") {
      parsed.action = Action::help;
      return parsed;
    }
    if (arg == "--version") {
      parsed.action = Action::version;
      return parsed;
    }
    if (arg == "--allow-previews") {
      c.allow_previews = true;
      continue;
    }
    if (arg == "--admin-allow-remote") {
      c.admin_allow_remote = true;
      continue;
    }
    const auto number = std::find_if(std::begin(numbers), std::end(numbers),
                                     [&](const Number& n) { return n.flag == arg; });
    // These are the flags that take a value but are not numbers; each has its own branch below.
    const bool takes_text = arg == "--listen" || arg == "--store" || arg == "--trust-proxy" ||
                            arg == "--admin-listen" || arg == "--tls-cert" || arg == "--tls-key";
    if (number == std::end(numbers) && !takes_text) {
      return base::unexpected("unknown flag " + quote(arg));
    }
    // Every flag that reaches here takes a value, so a flag at the very end of the line is an
    // error.
    if (i + 1 >= args.size()) {
      return base::unexpected("flag " + quote(arg) + " requires a value");
    }
    // The next argument is used as the value even when it starts with "--".
    const std::string_view value = args[++i];
    if (number != std::end(numbers)) {
      if (number->wide != nullptr) {
        TRY_ASSIGN(*number->wide, parse_number(arg, value, UINT64_MAX));
      } else {
        // The limit of UINT32_MAX keeps the cast below lossless.
        TRY_ASSIGN(const std::uint64_t n, parse_number(arg, value, kMax32));
        *number->narrow = static_cast<std::uint32_t>(n);
      }
    } else if (arg == "--listen") {
      // The parse only checks the text; the original text is stored unchanged, brackets included,
      // and parsed again where it is used.
      TRY(parse_host_port(value));
      c.listen = std::string(value);
    } else if (arg == "--admin-listen") {
      TRY(parse_host_port(value));
      c.admin_listen = std::string(value);
    } else if (arg == "--store") {
      // The store URL is not checked here.
      c.store = std::string(value);
    } else if (arg == "--trust-proxy") {
      TRY_ASSIGN(Cidr block, parse_cidr(value));
      c.trusted_proxies.push_back(block);
    } else if (arg == "--tls-cert") {
      c.tls_cert = std::string(value);
    } else {
      c.tls_key = std::string(value);
    }
  }
  // A certificate needs its key and a key needs its certificate; neither alone is allowed.
  if (c.tls_cert.has_value() != c.tls_key.has_value()) {
    return base::unexpected(std::string("--tls-cert and --tls-key go together"));
  }
  // The upper limit is 100 years of 365 days: 100*365*86400 = 3153600000 seconds.
  if (c.max_ttl_seconds == 0 || c.max_ttl_seconds > std::uint64_t{100} * 365 * 86400) {
    return base::unexpected(std::string("flag '--max-ttl' takes 1 to 3153600000 seconds"));
  }
  // These five fields must be above 0. The rate limits, connection limits and --threads may be 0,
  // which the usage text reads as "none" or "automatic".
  if (c.max_body_bytes == 0 || c.store_workers == 0 || c.max_connections == 0 ||
      c.sweep_interval_seconds == 0 || c.idle_timeout_seconds == 0) {
    return base::unexpected(
        std::string("--max-body-bytes, --store-workers, --max-connections, --idle-timeout and "
                    "--sweep-interval take a number above 0"));
  }
  if (c.admin_listen && !c.admin_allow_remote) {
    // This text already passed parse_host_port inside the loop, so both results are present here.
    const auto host = parse_host_port(*c.admin_listen);
    const auto address = parse_address(host->host);
    Cidr v4_loopback = *parse_cidr("127.0.0.0/8");
    Cidr v6_loopback = *parse_cidr("::1/128");
    if (!contains(v4_loopback, *address) && !contains(v6_loopback, *address)) {
      return base::unexpected(
          "--admin-listen " + *c.admin_listen +
          " is not a loopback address; add --admin-allow-remote to serve metrics there");
    }
  }
  return parsed;
}

}  // namespace burnd
