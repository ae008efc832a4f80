#include "burnd/redis_store.hpp"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <utility>

#include "base/hex.hpp"
#include "base/try.hpp"

namespace burnd {
namespace {

constexpr std::string_view kTcpScheme = "redis://";
constexpr std::string_view kUnixScheme = "redis+unix://";

base::Result<int, std::string> parse_number(std::string_view text, int least, int most,
                                            std::string_view what) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < least ||
      value > most) {
    return base::unexpected("the Redis URL's " + std::string(what) + " is not a number from " +
                            std::to_string(least) + " to " + std::to_string(most));
  }
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

/// The user or password of a URL with its %XX escapes undone.
base::Result<std::string, std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      base::wipe(std::span<char>(out));
      return base::unexpected(
          std::string("the Redis URL's user or password has a '%' that is not followed by two hex "
                      "digits"));
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

/// Splits "USER:PASSWORD" into the address.
base::Result<void, std::string> read_user_info(std::string_view info, RedisAddress& address) {
  const auto colon = info.find(':');
  if (colon == std::string_view::npos || colon + 1 == info.size()) {
    return base::unexpected(std::string(
        "the Redis URL names a user without a password (write redis://USER:PASSWORD@HOST)"));
  }
  TRY_ASSIGN(address.user, percent_decoded(info.substr(0, colon)));
  TRY_ASSIGN(std::string password, percent_decoded(info.substr(colon + 1)));
  address.password = base::SecretText(std::move(password));
  return {};
}

base::Result<void, std::string> read_tcp(std::string_view rest, RedisAddress& address) {
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view db = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    TRY(read_user_info(authority.substr(0, at), address));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return base::unexpected(std::string("the Redis URL's IPv6 address lacks its ']'"));
    }
    address.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return base::unexpected(std::string("the Redis URL has text after its IPv6 address"));
    }
    port = after.empty() ? "" : after.substr(1);
    if (after == ":") {
      return base::unexpected(std::string("the Redis URL's port is empty"));
    }
  } else {
    const auto colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) {
        return base::unexpected(std::string("the Redis URL's port is empty"));
      }
    }
  }
  if (address.host.empty()) {
    return base::unexpected(std::string("the Redis URL has no host"));
  }
  if (!port.empty()) {
    TRY_ASSIGN(address.port, parse_number(port, 1, 65535, "port"));
  }
  if (!db.empty()) {
    TRY_ASSIGN(address.db, parse_number(db, 0, 1'000'000, "database"));
  }
  return {};
}

base::Result<void, std::string> read_unix(std::string_view rest, RedisAddress& address) {
  address.kind = RedisAddress::Kind::unix_socket;
  if (rest.empty() || rest.front() != '/') {
    const auto at = rest.find("@/");
    if (at == std::string_view::npos) {
      return base::unexpected(std::string(
          "a Redis socket URL needs an absolute path (redis+unix:///path/to/redis.sock)"));
    }
    TRY(read_user_info(rest.substr(0, at), address));
    rest.remove_prefix(at + 1);
  }
  const auto question = rest.find('?');
  address.path = std::string(rest.substr(0, question));
  if (address.path == "/") {
    return base::unexpected(std::string("the Redis socket URL has no path"));
  }
  if (question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (query.substr(0, 3) != "db=") {
      return base::unexpected(std::string("a Redis socket URL takes no query but ?db=N"));
    }
    TRY_ASSIGN(address.db, parse_number(query.substr(3), 0, 1'000'000, "database"));
  }
  return {};
}

StoreError unavailable(std::string message) {
  return StoreError{StoreFault::unavailable, std::move(message)};
}

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

StoreError lost(redisContext& context) {
  if (context.err == 0) {
    context.err = REDIS_ERR_OTHER;  // spent either way: it never goes back to the pool
  }
  return unavailable(std::string("the connection to Redis failed: ") + context.errstr);
}

/// Queues one command with binary-safe arguments.
base::Result<void, StoreError> append(redisContext& context,
                                      std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  if (redisAppendCommandArgv(&context, static_cast<int>(argv.size()), argv.data(),
                             lengths.data()) != REDIS_OK) {
    return base::unexpected(lost(context));
  }
  return {};
}

/// The reply to the oldest queued command. Fails only when none came, which spends the
/// connection; an error reply is a reply.
base::Result<Reply, StoreError> next_reply(redisContext& context) {
  void* raw = nullptr;
  if (redisGetReply(&context, &raw) != REDIS_OK || raw == nullptr) {
    return base::unexpected(lost(context));
  }
  return Reply(static_cast<redisReply*>(raw));
}

base::Result<Reply, StoreError> command(redisContext& context,
                                        std::initializer_list<std::string_view> args) {
  TRY(append(context, args));
  return next_reply(context);
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string_view reply_text(const redisReply& reply) {
  return {reply.str, reply.len};
}

bool is_error(const redisReply& reply) {
  return reply.type == REDIS_REPLY_ERROR;
}

/// The error Redis answered, as the operator should read it. An unknown command or a syntax
/// error may echo the arguments (a key, a value) after this marker: those never reach a log.
StoreError from_redis_error(std::string_view what, const redisReply& reply) {
  std::string_view text = reply_text(reply);
  text = text.substr(0, text.find(", with args beginning with"));
  text = text.substr(0, text.find('\n'));
  const StoreFault fault = text.substr(0, 4) == "OOM " ? StoreFault::full : StoreFault::unavailable;
  return StoreError{fault, "Redis refused " + std::string(what) + ": " + std::string(text)};
}

}  // namespace

bool is_redis_url(std::string_view url) {
  return url.substr(0, kTcpScheme.size()) == kTcpScheme ||
         url.substr(0, kUnixScheme.size()) == kUnixScheme;
}

base::Result<RedisAddress, std::string> parse_redis_url(std::string_view url) {
  RedisAddress address;
  if (url.substr(0, kTcpScheme.size()) == kTcpScheme) {
    TRY(read_tcp(url.substr(kTcpScheme.size()), address));
  } else if (url.substr(0, kUnixScheme.size()) == kUnixScheme) {
    TRY(read_unix(url.substr(kUnixScheme.size()), address));
  } else {
    return base::unexpected(std::string("a Redis URL starts with redis:// or redis+unix://"));
  }
  return address;
}

void RedisStore::ContextFree::operator()(redisContext* context) const {
  redisFree(context);
}

/// A borrowed connection that goes back to the pool when the call is done with it, unless it
/// failed: then it and every idle connection are closed, since Redis most likely went away.
class RedisStore::Lease {
 public:
  Lease(RedisStore& store, Connection connection)
      : m_store(store), m_connection(std::move(connection)) {}
  ~Lease() {
    if (m_connection->err == 0) {
      m_store.give_back(std::move(m_connection));
    } else {
      m_connection.reset();
      m_store.drop_idle();
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  redisContext& operator*() const { return *m_connection; }

 private:
  RedisStore& m_store;
  Connection m_connection;
};

RedisStore::RedisStore(RedisAddress address, RedisTimings timings, std::string key_prefix)
    : m_address(std::move(address)), m_timings(timings), m_key_prefix(std::move(key_prefix)) {}

RedisStore::~RedisStore() = default;

base::Result<RedisStore::Connection, StoreError> RedisStore::connect() {
  const timeval connect_timeout = to_timeval(m_timings.connect_timeout);
  Connection connection(
      m_address.kind == RedisAddress::Kind::tcp
          ? redisConnectWithTimeout(m_address.host.c_str(), m_address.port, connect_timeout)
          : redisConnectUnixWithTimeout(m_address.path.c_str(), connect_timeout));
  if (!connection) {
    return base::unexpected(unavailable("no memory for a Redis connection"));
  }
  if (connection->err != 0) {
    return base::unexpected(
        unavailable(std::string("Redis is unreachable: ") + connection->errstr));
  }
  redisSetTimeout(connection.get(), to_timeval(m_timings.command_timeout));
  if (m_address.kind == RedisAddress::Kind::tcp) {
    redisEnableKeepAlive(connection.get());
  }
  if (!m_address.password.view().empty()) {
    Reply reply;
    if (m_address.user.empty()) {
      TRY_ASSIGN(reply, command(*connection, {"AUTH", m_address.password.view()}));
    } else {
      TRY_ASSIGN(reply, command(*connection, {"AUTH", m_address.user, m_address.password.view()}));
    }
    if (is_error(*reply)) {
      return base::unexpected(from_redis_error("the user and password", *reply));
    }
  }
  if (m_address.db != 0) {
    const std::string db = std::to_string(m_address.db);
    TRY_ASSIGN(const Reply reply, command(*connection, {"SELECT", db}));
    if (is_error(*reply)) {
      return base::unexpected(from_redis_error("the database number", *reply));
    }
  }
  return connection;
}

base::Result<RedisStore::Connection, StoreError> RedisStore::borrow() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_idle.empty()) {
      Connection connection = std::move(m_idle.back());
      m_idle.pop_back();
      return connection;
    }
    if (std::chrono::steady_clock::now() < m_retry_at) {
      return base::unexpected(unavailable("Redis is unreachable; the next try is moments away"));
    }
  }
  auto connection = connect();
  std::lock_guard lock(m_mutex);
  if (!connection) {
    // Many threads may fail at once; each doubles from what it found, so the wait grows once
    // per round of failures and no faster than that.
    m_backoff = std::clamp(m_backoff * 2, m_timings.backoff_first, m_timings.backoff_most);
    m_retry_at = std::chrono::steady_clock::now() + m_backoff;
  } else {
    m_backoff = std::chrono::milliseconds{0};
    m_retry_at = {};
  }
  return connection;
}

void RedisStore::give_back(Connection connection) {
  std::lock_guard lock(m_mutex);
  m_idle.push_back(std::move(connection));
}

void RedisStore::drop_idle() {
  std::vector<Connection> dead;
  std::lock_guard lock(m_mutex);
  dead.swap(m_idle);
}

std::string RedisStore::key_of(const IdHash& id) const {
  return m_key_prefix + base::hex::encode(base::ByteView(id.data(), id.size()));
}

base::Result<void, StoreError> RedisStore::put(const IdHash& id, std::string_view ciphertext,
                                               std::int64_t expires_at, std::int64_t now) {
  // The empty value is the tombstone: an empty blob would read as already burned.
  if (ciphertext.empty()) {
    return base::unexpected(unavailable("an empty blob cannot be stored"));
  }
  const std::string ttl = std::to_string(std::max<std::int64_t>(expires_at - now, 1));
  TRY_ASSIGN(Connection connection, borrow());
  Lease lease(*this, std::move(connection));
  TRY_ASSIGN(const Reply reply, command(*lease, {"SET", key_of(id), ciphertext, "NX", "EX", ttl}));
  if (is_error(*reply)) {
    return base::unexpected(from_redis_error("to store a blob", *reply));
  }
  if (reply->type == REDIS_REPLY_NIL) {
    return base::unexpected(StoreError{StoreFault::collision, "the id is taken"});
  }
  if (reply->type != REDIS_REPLY_STATUS) {
    return base::unexpected(unavailable("Redis answered SET with an unexpected reply"));
  }
  return {};
}

base::Result<Taken, StoreError> RedisStore::take(const IdHash& id, std::int64_t /*now*/) {
  TRY_ASSIGN(Connection connection, borrow());
  Lease lease(*this, std::move(connection));
  const std::string key = key_of(id);
  TRY_ASSIGN(Reply reply, command(*lease, {"SET", key, "", "XX", "KEEPTTL", "GET"}));
  if (is_error(*reply) && reply_text(*reply).substr(0, 4) == "OOM ") {
    // Out of memory, Redis refuses every SET, the tombstone's too, while GETDEL still runs: it
    // is as atomic, only a later reader of this blob hears 404 instead of 410.
    TRY_ASSIGN(reply, command(*lease, {"GETDEL", key}));
  }
  if (is_error(*reply)) {
    return base::unexpected(from_redis_error("to burn a blob", *reply));
  }
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      return Taken{BlobState::absent, {}};
    case REDIS_REPLY_STRING:
      if (reply->len == 0) {
        return Taken{BlobState::burned, {}};
      }
      return Taken{BlobState::present, std::string(reply_text(*reply))};
    default:
      return base::unexpected(unavailable("Redis answered the burn with an unexpected reply"));
  }
}

base::Result<BlobState, StoreError> RedisStore::peek(const IdHash& id, std::int64_t /*now*/) {
  TRY_ASSIGN(Connection connection, borrow());
  Lease lease(*this, std::move(connection));
  // STRLEN alone is 0 both for no key and for a tombstone; one transaction asks both questions
  // of the same moment, and never reads the value (the ACL user needs no GET).
  const std::string key = key_of(id);
  TRY(append(*lease, {"MULTI"}));
  TRY(append(*lease, {"EXISTS", key}));
  TRY(append(*lease, {"STRLEN", key}));
  TRY(append(*lease, {"EXEC"}));
  Reply replies[4];
  for (auto& reply : replies) {
    TRY_ASSIGN(reply, next_reply(*lease));
  }
  for (const auto& reply : replies) {
    if (is_error(*reply)) {
      return base::unexpected(from_redis_error("to look at a blob", *reply));
    }
  }
  const redisReply& exec = *replies[3];
  if (exec.type != REDIS_REPLY_ARRAY || exec.elements != 2 ||
      exec.element[0]->type != REDIS_REPLY_INTEGER ||
      exec.element[1]->type != REDIS_REPLY_INTEGER) {
    return base::unexpected(unavailable("Redis answered a look at a blob unexpectedly"));
  }
  if (exec.element[0]->integer == 0) {
    return BlobState::absent;
  }
  return exec.element[1]->integer == 0 ? BlobState::burned : BlobState::present;
}

base::Result<std::uint64_t, StoreError> RedisStore::sweep(std::int64_t /*now*/) {
  return std::uint64_t{0};
}

base::Result<Usage, StoreError> RedisStore::usage() {
  TRY_ASSIGN(Connection connection, borrow());
  Lease lease(*this, std::move(connection));
  TRY_ASSIGN(const Reply keys, command(*lease, {"DBSIZE"}));
  if (is_error(*keys)) {
    return base::unexpected(from_redis_error("to count the keys", *keys));
  }
  TRY_ASSIGN(const Reply info, command(*lease, {"INFO", "memory"}));
  if (is_error(*info)) {
    return base::unexpected(from_redis_error("to tell its memory", *info));
  }
  if (keys->type != REDIS_REPLY_INTEGER || info->type != REDIS_REPLY_STRING) {
    return base::unexpected(unavailable("Redis answered DBSIZE or INFO unexpectedly"));
  }
  Usage usage;
  usage.blobs = static_cast<std::uint64_t>(std::max<long long>(keys->integer, 0));
  constexpr std::string_view kField = "\nused_memory_dataset:";
  const std::string_view text = reply_text(*info);
  const auto at = text.find(kField);
  if (at != std::string_view::npos) {
    const std::string_view digits = text.substr(at + kField.size());
    std::from_chars(digits.data(), digits.data() + digits.size(), usage.bytes);
  }
  return usage;
}

base::Result<void, StoreError> RedisStore::ping() {
  TRY_ASSIGN(Connection connection, borrow());
  Lease lease(*this, std::move(connection));
  TRY_ASSIGN(const Reply reply, command(*lease, {"PING"}));
  if (is_error(*reply)) {
    return base::unexpected(from_redis_error("PING", *reply));
  }
  return {};
}

base::Result<std::unique_ptr<BlobStore>, std::string> open_redis_store(std::string_view url) {
  TRY_ASSIGN(RedisAddress address, parse_redis_url(url));
  return std::unique_ptr<BlobStore>(std::make_unique<RedisStore>(std::move(address)));
}

}  // namespace burnd
