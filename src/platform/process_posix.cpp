#include <csignal>

#include "platform/process.hpp"

namespace platform {

void prepare_process() {
  // A closed pipe must show up as a failed write the program can report, not as a silent death.
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace platform
