#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <span>

#include "base/try.hpp"
#include "platform/crypto.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"
#include "platform/windows.hpp"

namespace platform {
namespace {

// The files are opened with the Win32 calls, which say exactly what failed (a directory, a
// name taken), and then handed to the C runtime as descriptors, the form the class keeps.
base::Result<int, std::string> to_descriptor(HANDLE handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY);
  if (fd < 0) {
    const int error = errno;
    ::CloseHandle(handle);
    return base::unexpected(describe_os_error(error));
  }
  return fd;
}

// The C runtime reads and writes at most INT_MAX bytes a call; these go a gigabyte at a time.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

// Reads until `out` is full or the file ends; fewer bytes only at its end.
base::Result<std::size_t, std::string> read_full(int fd, std::span<std::uint8_t> out) {
  std::size_t used = 0;
  while (used < out.size()) {
    const auto piece = static_cast<unsigned>(std::min(out.size() - used, kMostPerCall));
    const int n = ::_read(fd, out.data() + used, piece);
    if (n < 0) {
      return base::unexpected(describe_os_error(errno));
    }
    if (n == 0) {
      break;
    }
    used += static_cast<std::size_t>(n);
  }
  return used;
}

base::Result<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto piece = static_cast<unsigned>(std::min(bytes.size(), kMostPerCall));
    const int n = ::_write(fd, bytes.data(), piece);
    if (n < 0) {
      return base::unexpected(describe_os_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void, std::string> seek_to_start(int fd) {
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

// The temporary file of the AtomicFile being written, removed if the console's Ctrl+C, Ctrl+Break
// or closing ends the process first. The handler runs on a thread of its own; the file is open
// with deletion shared, so removing it there marks it for deletion when the process's handles
// close.
wchar_t g_pending_temp[32768];
std::atomic<bool> g_pending_armed{false};

BOOL WINAPI remove_pending_temp(DWORD /*event*/) {
  if (g_pending_armed.exchange(false)) {
    ::DeleteFileW(g_pending_temp);
  }
  return FALSE;  // the next handler, or the system's, which ends the process
}

void arm_pending_temp(const std::wstring& temp) {
  static const bool installed = ::SetConsoleCtrlHandler(remove_pending_temp, TRUE) != 0;
  if (!installed || temp.size() >= std::size(g_pending_temp) || g_pending_armed.load()) {
    return;
  }
  std::copy(temp.begin(), temp.end(), g_pending_temp);
  g_pending_temp[temp.size()] = L'\0';
  g_pending_armed.store(true);
}

void disarm_pending_temp(const std::wstring& temp) {
  if (g_pending_armed.load() && temp == g_pending_temp) {
    g_pending_armed.store(false);
  }
}

}  // namespace

base::Result<InputFile, std::string> InputFile::open(const std::string& path, PipeWriter /*pipe*/) {
  // Opening never waits on Windows: a pipe without a server is simply not found.
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(describe_os_error(EINVAL));
  }
  auto wide = win::widen(path);
  if (!wide) {
    return base::unexpected(std::move(wide).error());
  }
  const HANDLE handle = ::CreateFileW(
      wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return base::unexpected(win::describe_last_error());
  }
  std::optional<std::size_t> size;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(handle, &info)) {
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::CloseHandle(handle);
      return base::unexpected(describe_os_error(EISDIR));
    }
    size = (static_cast<std::size_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  auto fd = to_descriptor(handle, _O_RDONLY);
  if (!fd) {
    return base::unexpected(std::move(fd).error());
  }
  return InputFile(*fd, size);
}

InputFile::~InputFile() {
  if (m_fd >= 0) {
    ::_close(m_fd);
  }
}

base::Result<std::size_t, std::string> InputFile::read(std::span<std::uint8_t> out) {
  if (m_ended) {
    return 0;
  }
  TRY_ASSIGN(const std::size_t used, read_full(m_fd, out));
  m_ended = used < out.size();
  return used;
}

base::Result<void, std::string> InputFile::rewind() {
  TRY(seek_to_start(m_fd));
  // Read again from the start: the end met by the last pass is no end now.
  m_ended = false;
  return {};
}

base::Result<SpoolFile, std::string> SpoolFile::create() {
  wchar_t dir[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, dir);
  if (length == 0 || length > MAX_PATH) {
    return base::unexpected(win::describe_last_error());
  }
  // A fresh name, opened by nobody else and gone when the handle closes, however the process
  // ends.
  const std::wstring prefix = std::wstring(dir) + L"spool-";
  TRY_ASSIGN(const win::NewFile file,
             win::create_new_file(
                 8,
                 [&](const std::string& hex) -> base::Result<std::wstring, std::string> {
                   TRY_ASSIGN(const std::wstring wide_hex, win::widen(hex));
                   return prefix + wide_hex + L".tmp";
                 },
                 GENERIC_READ | GENERIC_WRITE, 0,
                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_SEQUENTIAL_SCAN));
  TRY_ASSIGN(const int fd, to_descriptor(file.handle, _O_RDWR));
  return SpoolFile(fd);
}

SpoolFile::~SpoolFile() {
  if (m_fd >= 0) {
    ::_close(m_fd);
  }
}

base::Result<void, std::string> SpoolFile::write(std::span<const std::uint8_t> bytes) {
  TRY(write_all(m_fd, bytes));
  m_size += bytes.size();
  return {};
}

base::Result<void, std::string> SpoolFile::rewind() {
  return seek_to_start(m_fd);
}

base::Result<std::size_t, std::string> SpoolFile::read(std::span<std::uint8_t> out) {
  return read_full(m_fd, out);
}

base::Result<AtomicFile, std::string> AtomicFile::create(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return base::unexpected(describe_os_error(EINVAL));
  }
  // A directory in the way is said now, not at the rename: by then the key may have been shown
  // for a blob that never takes its place.
  if (auto target = win::widen(path); target) {
    const DWORD attributes = ::GetFileAttributesW(target->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::unexpected(describe_os_error(EISDIR));
    }
  }
  // A fresh name beside the target, taken with CREATE_NEW so that no other file is reused.
  TRY_ASSIGN(const win::NewFile file,
             win::create_new_file(
                 4, [&](const std::string& hex) { return win::widen(path + ".tmp-" + hex); },
                 GENERIC_WRITE, FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL));
  auto fd = to_descriptor(file.handle, _O_WRONLY);
  if (!fd) {
    ::DeleteFileW(file.name.c_str());
    return base::unexpected(std::move(fd).error());
  }
  arm_pending_temp(file.name);
  return AtomicFile(*fd, path, win::narrow(file.name));
}

AtomicFile::~AtomicFile() {
  if (m_fd >= 0) {
    ::_close(m_fd);
  }
  if (!m_temp.empty()) {
    if (auto wide = win::widen(m_temp)) {
      ::DeleteFileW(wide->c_str());
      disarm_pending_temp(*wide);
    }
  }
}

base::Result<void, std::string> AtomicFile::write(std::string_view bytes) {
  return write_all(m_fd,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<void, std::string> AtomicFile::sync() {
  if (::_commit(m_fd) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  return {};
}

base::Result<void, std::string> AtomicFile::commit() {
  if (auto synced = sync(); !synced) {
    return synced;
  }
  const int fd = m_fd;
  m_fd = -1;
  if (::_close(fd) != 0) {
    return base::unexpected(describe_os_error(errno));
  }
  auto from = win::widen(m_temp);
  auto to = win::widen(m_path);
  if (!from || !to) {
    return base::unexpected(!from ? from.error() : to.error());
  }
  disarm_pending_temp(*from);
  if (!::MoveFileExW(from->c_str(), to->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    // A directory in the way gives "access denied"; say what stands there instead.
    const DWORD attributes = ::GetFileAttributesW(to->c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return base::unexpected(describe_os_error(EISDIR));
    }
    return base::unexpected(win::describe_error(error));
  }
  m_temp.clear();
  return {};
}

base::Result<LargeBuffer, std::string> LargeBuffer::allocate(std::size_t size) {
  // Committed pages arrive zeroed and are private to the process. Large pages would need a
  // privilege that ordinary accounts do not hold.
  const std::size_t mapped = std::max<std::size_t>(size, 1);
  void* p = ::VirtualAlloc(nullptr, mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) {
    return base::unexpected(win::describe_last_error());
  }
  auto* data = static_cast<std::uint8_t*>(p);
  return LargeBuffer(data, data, size, mapped);
}

LargeBuffer::~LargeBuffer() {
  if (m_data != nullptr) {
    wipe(m_data, m_used);
    ::VirtualFree(m_base, 0, MEM_RELEASE);
  }
}

}  // namespace platform
