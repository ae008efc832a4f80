#include <unistd.h>

#include "platform/terminal.hpp"

namespace platform {

bool is_terminal(StdStream stream) {
  const int fd = stream == StdStream::In    ? STDIN_FILENO
                 : stream == StdStream::Out ? STDOUT_FILENO
                                            : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

const char* const kEndOfInputKeys = "Ctrl+D";

}  // namespace platform
