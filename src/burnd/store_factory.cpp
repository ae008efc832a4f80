#include "burnd/store_factory.hpp"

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
  return base::unexpected("--store takes sqlite:PATH, not " + quote(url));
}

}  // namespace burnd
