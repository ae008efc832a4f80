#pragma once

// Whether output goes to a person's terminal, where outside text must have its control
// characters made visible (base/terminal_text.hpp), or to a pipe or file, which get the bytes as
// they are.

namespace platform {

class InputFile;

enum class StdStream { In, Out, Err };

/// True when the stream is a terminal (a console on Windows).
bool is_terminal(StdStream stream);

/// The keys that end what is typed at the terminal: "Ctrl+D", or on Windows "Ctrl+Z, then Enter".
extern const char* const kEndOfInputKeys;

/// While it lives, what is typed on the terminal that `file` reads is not shown. The echo comes
/// back when it goes, and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT end the process first
/// (on Windows: Ctrl+C, Ctrl+Break or the console closing). Does nothing when `file` is no
/// terminal. One at a time.
class HiddenTyping {
 public:
  explicit HiddenTyping(const InputFile& file);
  ~HiddenTyping();
  HiddenTyping(const HiddenTyping&) = delete;
  HiddenTyping& operator=(const HiddenTyping&) = delete;
  /// True when `file` is a terminal, whose echo is now off.
  bool active() const { return m_active; }

 private:
  bool m_active = false;
};

}  // namespace platform
