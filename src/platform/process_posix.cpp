#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <csignal>
#include <cstring>

#include "platform/crypto.hpp"
#include "platform/process.hpp"

namespace platform {

void prepare_process() {
  // A closed pipe must show up as a failed write the program can report, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // A core file would hold the room and seal keys. The limit stops the kernel writing one here;
  // where cores go to a handler program instead, only a process that cannot be dumped is safe.
  // Not being dumpable also keeps other processes of the same user from attaching to this one
  // and reading its memory. Failures leave the process as it was: nothing better can be done.
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
#ifdef __linux__
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void hide_argument(int argc, char** argv, int index) {
#ifdef __linux__
  if (index < 0 || index >= argc || argv[index] == nullptr) {
    return;
  }
  // The bytes between the terminating NULs are what /proc/PID/cmdline shows.
  wipe(argv[index], std::strlen(argv[index]));
#else
  (void)argc;
  (void)argv;
  (void)index;
#endif
}

}  // namespace platform
