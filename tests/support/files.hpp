#pragma once

// Files for the tests, the same way on every system: a fresh temporary directory that goes away
// with its contents, and whole-file reads and writes.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace test_support {

/// A new empty directory (mode 0700) under the system's temporary directory, removed with
/// everything in it (whatever modes a test left on its subdirectories) when the object goes away.
/// `path()` is "" when none could be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orvane-test-") {
    std::random_device random;
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100 && !ec && m_path.empty(); ++attempt) {
      const std::filesystem::path path = base / (prefix + std::to_string(random()));
      if (std::filesystem::create_directory(path, ec)) {
        m_path = path.generic_string();
        // Whatever the umask: the program refuses a store directory others may write to, and a
        // test's directory is its own.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
      }
    }
  }
  ~TempDir() {
    if (m_path.empty()) {
      return;
    }
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  /// The names in the directory, sorted: what a failed write left behind shows here.
  std::vector<std::string> names() const { return names_in(m_path); }

  /// The names in any directory, sorted.
  static std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string m_path;
};

/// The whole content of a file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Creates or replaces a file with `data`.
inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

/// Whether anything stands at `path`; a link is not followed.
inline bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace test_support
