#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "platform/file_stream.hpp"
#include "platform/terminal.hpp"

namespace platform {

bool is_terminal(StdStream stream) {
  const int fd = stream == StdStream::In    ? STDIN_FILENO
                 : stream == StdStream::Out ? STDOUT_FILENO
                                            : STDERR_FILENO;
  return ::isatty(fd) == 1;
}

const char* const kEndOfInputKeys = "Ctrl+D";

namespace {

// The terminal whose echo is off, and how to give it back from a signal handler (tcsetattr is
// async-signal-safe). A shell does not restore the echo of a program that dies with it off.
constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int g_terminal = -1;
termios g_shown{};
std::atomic<bool> g_hidden{false};
struct sigaction g_previous[kStopSignals.size()];
bool g_replaced[kStopSignals.size()];

extern "C" void show_typing_then_stop(int signal_number) {
  if (g_hidden.exchange(false)) {
    ::tcsetattr(g_terminal, TCSANOW, &g_shown);
  }
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (kStopSignals[i] == signal_number) {
      ::sigaction(signal_number, &g_previous[i], nullptr);
    }
  }
  // Blocked while this handler runs; then delivered to what was there before (which ends the
  // process, or removes a temporary file and then ends it).
  ::raise(signal_number);
}

}  // namespace

HiddenTyping::HiddenTyping(const InputFile& file) {
  termios shown{};
  if (g_hidden.load() || ::isatty(file.m_fd) != 1 || ::tcgetattr(file.m_fd, &shown) != 0) {
    return;
  }
  g_terminal = file.m_fd;
  g_shown = shown;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    g_replaced[i] = false;
    struct sigaction current {};
    // An ignored signal ends nothing, and a handler taking siginfo is not ours to chain to.
    if (::sigaction(kStopSignals[i], nullptr, &current) != 0 ||
        (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = show_typing_then_stop;
    sigemptyset(&action.sa_mask);
    for (const int other : kStopSignals) {
      sigaddset(&action.sa_mask, other);
    }
    g_previous[i] = current;
    g_replaced[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
  g_hidden.store(true);
  termios hidden = shown;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(file.m_fd, TCSANOW, &hidden) != 0) {
    g_hidden.store(false);
  }
  m_active = true;
}

HiddenTyping::~HiddenTyping() {
  if (!m_active) {
    return;
  }
  if (g_hidden.exchange(false)) {
    ::tcsetattr(g_terminal, TCSANOW, &g_shown);
  }
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (g_replaced[i]) {
      ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
      g_replaced[i] = false;
    }
  }
}

}  // namespace platform
