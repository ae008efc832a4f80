// Windows has no owner-only modes to set: a new file or directory takes the access control list
// it inherits from its parent, which under a user's profile already keeps other users out.

#include <algorithm>
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/portable.hpp"
#include "platform/private_files.hpp"
#include "platform/small_file.hpp"
#include "platform/windows.hpp"

namespace platform {
namespace {

using portable::Mkdir;

constexpr std::string_view kSeparators = "/\\";

Mkdir make_directory(const std::string& path, std::string& error) {
  auto wide = win::widen(path);
  if (!wide) {
    error = std::move(wide).error();
    return Mkdir::Failed;
  }
  if (::CreateDirectoryW(wide->c_str(), nullptr)) {
    return Mkdir::Done;
  }
  const DWORD code = ::GetLastError();
  error = win::describe_error(code);
  if (code == ERROR_PATH_NOT_FOUND) {
    // Windows says the same of a parent that is a file; that is no missing parent.
    const std::string parent = portable::lexical_parent(path, kSeparators);
    if (!parent.empty() && exists(parent) && !is_directory(parent)) {
      error = describe_os_error(ENOTDIR);
      return Mkdir::Failed;
    }
    return Mkdir::MissingParent;
  }
  // An existing directory (there before, or made meanwhile by another process) is what was
  // asked for.
  return is_directory(path) ? Mkdir::Done : Mkdir::Failed;
}

// A directory cannot be opened as a file ("access denied"); say what stands there instead.
std::string describe_open_failure(DWORD code, const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return describe_os_error(EISDIR);
  }
  return win::describe_error(code);
}

// Moves the temporary file onto the record. A reader that has the record open can hold up its
// replacement for a moment on Windows, so a refusal is tried again briefly.
bool move_onto(const std::wstring& from, const std::wstring& to, DWORD& code) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    const bool directory =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (directory || attempt >= 100 ||
        (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) {
      return false;
    }
    ::Sleep(10);
  }
}

ReplaceError write_failure(std::string description) {
  return ReplaceError{ReplaceStage::WriteTemp, std::move(description)};
}

// Opens the temporary file for this writer alone. Sharing reading and deletion only keeps other
// writers out until the rename (which deletion sharing allows) has moved the file onto the
// record; they wait and then start on a new temporary file, never on the record. Readers of the
// record may open it while this handle is still held.
base::Result<HANDLE, ReplaceError> open_exclusive_temp(const std::wstring& tmp_path) {
  for (;;) {
    const HANDLE handle =
        ::CreateFileW(tmp_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      return handle;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_SHARING_VIOLATION) {
      return base::unexpected(write_failure(describe_open_failure(code, tmp_path)));
    }
    ::Sleep(10);
  }
}

base::Result<void, ReplaceError> write_locked(HANDLE file, std::string_view bytes) {
  // The temporary name must be an ordinary file of ours, not a link or a device planted there.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return base::unexpected(write_failure("refusing a temporary file that is not a regular file"));
  }
  // A hard link planted there would carry the record's secrets out of the store; nothing is
  // changed in such a file. (Its owner is not compared: the store's directory takes the access
  // list of the user's profile, where other users cannot plant files.)
  if (info.nNumberOfLinks > 1) {
    return base::unexpected(write_failure("refusing a temporary file with " +
                                          std::to_string(info.nNumberOfLinks) + " links"));
  }
  // A temporary file left by an earlier failed save starts again from nothing.
  if (!::SetEndOfFile(file)) {
    return base::unexpected(write_failure(win::describe_last_error()));
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(file, bytes.data(), piece, &written, nullptr)) {
      return base::unexpected(write_failure(win::describe_last_error()));
    }
    bytes.remove_prefix(written);
  }
  // The record may be the only copy of a room key: its bytes must be on disk before the rename
  // makes them the record.
  if (!::FlushFileBuffers(file)) {
    return base::unexpected(write_failure(win::describe_last_error()));
  }
  return {};
}

}  // namespace

base::Result<void, std::string> create_directories_private(const std::string& path) {
  if (path.empty()) {
    return {};
  }
  return portable::create_tree(path, kSeparators, make_directory);
}

base::Result<void, ReplaceError> atomic_replace_private(const std::string& path,
                                                        const std::string& tmp_path,
                                                        std::string_view bytes) {
  auto wide_tmp = win::widen(tmp_path);
  if (!wide_tmp) {
    return base::unexpected(write_failure(std::move(wide_tmp).error()));
  }
  auto wide_path = win::widen(path);
  if (!wide_path) {
    return base::unexpected(ReplaceError{ReplaceStage::Rename, std::move(wide_path).error()});
  }
  auto opened = open_exclusive_temp(*wide_tmp);
  if (!opened) {
    return base::unexpected(std::move(opened).error());
  }
  win::Handle file(*opened);
  if (auto written = write_locked(file.get(), bytes); !written) {
    return written;
  }
  // Write-through: the move is on disk when the call returns, so there is no directory to sync
  // afterwards.
  if (DWORD code = 0; !move_onto(*wide_tmp, *wide_path, code)) {
    const std::string description = describe_open_failure(code, *wide_path);
    file.close();
    ::DeleteFileW(wide_tmp->c_str());
    return base::unexpected(ReplaceError{ReplaceStage::Rename, description});
  }
  return {};
}

// No owner and mode bits to compare: the store relies on the access list its directory
// inherits from the user's profile.
base::Result<std::optional<NotPrivate>, std::string> privacy_of(const std::string&) {
  return std::optional<NotPrivate>();
}

base::Result<std::optional<std::uint32_t>, std::string> restrict_to_owner(const std::string&) {
  return std::optional<std::uint32_t>();
}

base::Result<std::string, PrivateReadError> read_private_file(const std::string& path,
                                                              std::size_t limit) {
  // The size is taken before anything is read, and a pipe is never waited for.
  auto read = read_file_limited(path, limit);
  if (!read) {
    if (std::holds_alternative<TooLarge>(read.error())) {
      return base::unexpected(PrivateReadError(portable::too_large(limit)));
    }
    return base::unexpected(PrivateReadError(std::get<std::string>(read.error())));
  }
  auto text = portable::require_utf8(std::move(read).value());
  if (!text) {
    return base::unexpected(PrivateReadError(std::move(text).error()));
  }
  return std::move(text).value();
}

base::Result<std::vector<std::string>, std::string> list_directory(const std::string& path) {
  auto wide = win::widen(path);
  if (!wide) {
    return base::unexpected(std::move(wide).error());
  }
  if (!wide->empty() && wide->back() != L'/' && wide->back() != L'\\') {
    wide->push_back(L'\\');
  }
  wide->push_back(L'*');
  WIN32_FIND_DATAW entry{};
  const HANDLE find = ::FindFirstFileW(wide->c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    return base::unexpected(win::describe_last_error());
  }
  std::vector<std::string> names;
  do {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") {
      names.push_back(win::narrow(name));
    }
    // A read error ends the listing as the end of the directory does.
  } while (::FindNextFileW(find, &entry));
  ::FindClose(find);
  return names;
}

}  // namespace platform
