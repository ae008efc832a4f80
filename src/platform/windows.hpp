#pragma once

// What the Windows files of the platform layer share: the program's text is UTF-8 and the
// system's is UTF-16, and the system's failures are Win32 error codes. Included by *_win.cpp
// only.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::win {

/// UTF-16 for the system. Fails with the system's description when `text` is not valid UTF-8:
/// such a name cannot be handed to Windows faithfully.
base::Result<std::wstring, std::string> widen(std::string_view text);

/// UTF-8 from the system's UTF-16; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

/// The description of a Win32 error in the words the POSIX build uses for the same failure
/// ("No such file or directory (os error 2)"), through the C runtime's errno mapping; a code
/// that has no errno counterpart keeps the system's own message and number.
std::string describe_error(DWORD code);

/// The description of the calling thread's last Win32 error.
inline std::string describe_last_error() {
  return describe_error(::GetLastError());
}

/// A file made by `create_new_file`: its handle, which the caller owns, and its name.
struct NewFile {
  HANDLE handle;
  std::wstring name;
};

/// Creates a file whose name `name_for` makes from `random_bytes` random bytes in hex, with
/// CREATE_NEW so that no file standing there is reused: a name that is taken is drawn again,
/// up to 100 times. Fails with `name_for`'s failure or the system's description.
base::Result<NewFile, std::string> create_new_file(
    std::size_t random_bytes,
    const std::function<base::Result<std::wstring, std::string>(const std::string& hex)>& name_for,
    DWORD access, DWORD share, DWORD flags);

/// A handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle) : m_handle(handle) {}
  ~Handle() { close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_handle; }
  bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  /// Gives up ownership: the caller closes the handle.
  HANDLE release() {
    const HANDLE handle = m_handle;
    m_handle = INVALID_HANDLE_VALUE;
    return handle;
  }
  void close() {
    if (valid()) {
      ::CloseHandle(m_handle);
    }
    m_handle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE m_handle;
};

}  // namespace platform::win
