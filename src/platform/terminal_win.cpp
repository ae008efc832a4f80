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

}  // namespace platform
