#pragma once

// Fresh temporary directories for the tests, made the same way on every system.

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace test_support {

/// Creates a new empty directory under the system's temporary directory and gives its path with
/// "/" separators, or "" when none could be made.
inline std::string make_temp_dir(const std::string& prefix) {
  std::random_device random;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  for (int attempt = 0; attempt < 100 && !ec; ++attempt) {
    const std::filesystem::path path = base / (prefix + std::to_string(random()));
    if (std::filesystem::create_directory(path, ec)) {
      return path.generic_string();
    }
  }
  return "";
}

}  // namespace test_support
