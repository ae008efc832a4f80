/*
 * Converts text between the program's UTF-8 and the system's UTF-16, turns Win32 error codes into
 * one-line descriptions, and creates files under freshly drawn random names. widen is strict and
 * fails on invalid UTF-8, while narrow never fails. describe_error first maps common codes through
 * errno_of to the wording the POSIX build uses, and otherwise takes the system's message and
 * appends the code. create_new_file draws bytes from os_random, has name_for build a name from
 * their hex, and creates it with CREATE_NEW, drawing again when the name is taken.
 */
#include <cerrno>
#include <vector>

#include "base/hex.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/windows.hpp"

namespace platform::win {

base::Result<std::wstring, std::string> widen(std::string_view text) {
  // A zero length is a failure for MultiByteToWideChar, so empty text returns before any call.
  if (text.empty()) {
    return std::wstring();
  }
  const int size = static_cast<int>(text.size());
  // The first call, with no output buffer, only measures; MB_ERR_INVALID_CHARS makes invalid UTF-8
  // fail instead of becoming U+FFFD.
  const int needed =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) {
    return base::unexpected(describe_last_error());
  }
  // The length is passed explicitly, so no terminating NUL is counted in `needed` or written into
  // `wide`.
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), needed);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) {
    return std::string();
  }
  const int size = static_cast<int>(text.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  // narrow has no failure path: a measurement that fails gives an empty string.
  if (needed <= 0) {
    return std::string();
  }
  std::string out(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

namespace {

// The C runtime's translation of the Win32 codes that file and pipe calls give, so that a
// missing file reads the same on every system.
int errno_of(DWORD code) {
  // A code with no counterpart gives 0, which sends describe_error to the system's own message.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return 0;
  }
}

}  // namespace

std::string describe_error(DWORD code) {
  // For example ERROR_FILE_NOT_FOUND maps to ENOENT, so the text matches the POSIX build's for a
  // missing file.
  if (const int e = errno_of(code); e != 0) {
    return describe_os_error(e);
  }
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
  // through `text`, hence the cast; it must be freed with LocalFree.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    message = narrow(std::wstring_view(text, length));
    ::LocalFree(text);
  }
  // The system's messages end in a line break, which the program's one-line reports cannot hold.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // A message trimmed to nothing, or none found, still gives a readable line.
  if (message.empty()) {
    message = "Unknown error";
  }
  // For a code without an errno counterpart, 1234 gives "<system message> (os error 1234)".
  return message + " (os error " + std::to_string(code) + ")";
}

base::Result<NewFile, std::string> create_new_file(
    std::size_t random_bytes,
    const std::function<base::Result<std::wstring, std::string>(const std::string& hex)>& name_for,
    DWORD access, DWORD share, DWORD flags) {
  // One buffer serves every attempt; each attempt refills it, so a taken name is followed by a
  // fresh one.
  std::vector<std::uint8_t> random(random_bytes);
  for (int attempt = 0;; ++attempt) {
    os_random().fill(random);
    auto name = name_for(base::hex::encode(random));
    if (!name) {
      return base::unexpected(std::move(name).error());
    }
    const HANDLE handle =
        ::CreateFileW(name->c_str(), access, share, nullptr, CREATE_NEW, flags, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      // The handle now belongs to the caller, which must close it.
      return NewFile{handle, std::move(name).value()};
    }
    const DWORD error = ::GetLastError();
    // Only a name that is taken is drawn again; any other failure, or an attempt count that has
    // reached 100, ends with the description.
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 100) {
      return base::unexpected(describe_error(error));
    }
  }
}

}  // namespace platform::win
