#include <io.h>

#include <atomic>

#include "platform/file_stream.hpp"
#include "platform/terminal.hpp"
#include "platform/windows.hpp"

namespace platform {

bool is_terminal(StdStream stream) {
  // Only a console has a console mode; a pipe, a file or the NUL device has none.
  const HANDLE handle = ::GetStdHandle(stream == StdStream::In    ? STD_INPUT_HANDLE
                                       : stream == StdStream::Out ? STD_OUTPUT_HANDLE
                                                                  : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

const char* const kEndOfInputKeys = "Ctrl+Z, then Enter";

namespace {

// A console's mode outlives the program that set it, so the echo is given back before any
// ending the console announces.
HANDLE g_console = nullptr;
DWORD g_shown = 0;
std::atomic<bool> g_hidden{false};

BOOL WINAPI show_typing(DWORD) {
  if (g_hidden.exchange(false)) {
    ::SetConsoleMode(g_console, g_shown);
  }
  return FALSE;  // the next handler, in the end the default one, ends the process
}

}  // namespace

HiddenTyping::HiddenTyping(const InputFile& file) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.m_fd));
  DWORD mode = 0;
  if (g_hidden.load() || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    return;
  }
  g_console = handle;
  g_shown = mode;
  g_hidden.store(true);
  ::SetConsoleCtrlHandler(show_typing, TRUE);
  if (!::SetConsoleMode(handle, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    g_hidden.store(false);
  }
  m_active = true;
}

HiddenTyping::~HiddenTyping() {
  if (!m_active) {
    return;
  }
  if (g_hidden.exchange(false)) {
    ::SetConsoleMode(g_console, g_shown);
  }
  ::SetConsoleCtrlHandler(show_typing, FALSE);
}

}  // namespace platform
