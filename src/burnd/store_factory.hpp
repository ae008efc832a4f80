#pragma once

// The one place a --store URL becomes a store.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "burnd/blob_store.hpp"
#include "burnd/sqlite_store.hpp"

namespace burnd {

/// Opens the store that `url` names: "sqlite:PATH", "redis://[USER:PASSWORD@]HOST[:PORT][/DB]"
/// or "redis+unix://[USER:PASSWORD@]/PATH[?db=DB]". Fails with one line (a URL of another kind,
/// or a store that cannot be opened).
base::Result<std::unique_ptr<BlobStore>, std::string> open_store(std::string_view url,
                                                                 const Quotas& quotas);

}  // namespace burnd
