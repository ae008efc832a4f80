#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/process.hpp"
#include "platform/windows.hpp"

namespace platform {

void prepare_process() {
  // The program writes through the Win32 handles, but the C runtime's streams (the internal
  // error line, the test framework) must not add carriage returns either.
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    arguments.push_back(win::narrow(wide[i]));
  }
  ::LocalFree(wide);
  return arguments;
}

}  // namespace platform
