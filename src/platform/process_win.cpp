#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/process.hpp"
#include "platform/windows.hpp"

// Declared here: the MinGW werapi.h does not compile on its own. Exported by kernel32.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);

namespace platform {
namespace {

// WER_FAULT_REPORTING_FLAG_NOHEAP.
constexpr DWORD kWerNoHeap = 1;

// A crash ends the process at once, with the exception's code as its status, instead of going
// on to Windows Error Reporting, which would write a dump of the process's memory.
LONG WINAPI end_at_once(EXCEPTION_POINTERS* info) {
  ::TerminateProcess(::GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void prepare_process() {
  // The program writes through the Win32 handles, but the C runtime's streams (the internal
  // error line, the test framework) must not add carriage returns either.
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  // Memory holding keys must not outlive a crash: no error dialog (it keeps the process and its
  // memory around, for a debugger to attach), no report through the unhandled-exception path,
  // and reports that reach Windows Error Reporting anyway (fail-fast ends) without the heap,
  // where the keys are. Excluding the program from reporting altogether would change the
  // user's registry, which a run must not do.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(end_at_once);
  (void)::WerSetFlags(kWerNoHeap);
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

void hide_argument(int /*argc*/, char** /*argv*/, int /*index*/) {
  // Windows keeps the command line in the process's own memory, and a process's default access
  // rules let only its own user, administrators and the system open it to read that.
}

}  // namespace platform
