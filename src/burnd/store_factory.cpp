#include "burnd/store_factory.hpp"

#include "base/url.hpp"
#include "burnd/redis_store.hpp"
#include "burnd/wire.hpp"

namespace burnd {

base::Result<std::unique_ptr<BlobStore>, std::string> open_store(std::string_view url,
                                                                 const Quotas& quotas) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.substr(0, kSqlite.size()) == kSqlite && url.size() > kSqlite.size()) {
    auto store = SqliteStore::open(std::string(url.substr(kSqlite.size())), quotas);
    if (!store) {
      return base::unexpected(std::move(store).error());
    }
    return std::unique_ptr<BlobStore>(std::move(store).value());
  }
  if (is_redis_url(url)) {
    // Redis keeps its own quota (maxmemory with noeviction answers 507); the URL is never
    // quoted back, since it may hold a password.
    auto store = open_redis_store(url);
    if (!store) {
      return base::unexpected("--store: " + std::move(store).error());
    }
    return std::move(store).value();
  }
  return base::unexpected(
      "--store takes sqlite:PATH, redis://HOST:PORT/DB or "
      "redis+unix:///PATH, not " +
      quote(base::without_user_info(url)));
}

}  // namespace burnd
