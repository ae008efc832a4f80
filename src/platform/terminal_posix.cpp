#include <unistd.h>

#include "platform/terminal.hpp"

namespace platform {

bool is_terminal(StdStream stream) {
  return ::isatty(stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace platform
