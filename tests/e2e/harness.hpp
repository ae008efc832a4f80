#pragma once

// Runs the built program as a user would: a subprocess with its own streams and environment.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace e2e {

struct Run {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
  test_support::Ended ended;  // the raw wait status and the resource usage
};

struct Options {
  std::optional<std::string> stdin_data;  // standard input (empty and closed when absent)
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string cwd;                                        // working directory (inherited if empty)
  std::chrono::seconds timeout{60};                       // killed after this long
  // Streams given to the program as these open descriptors (a terminal's, say) instead of files;
  // what is written there is then the caller's to read. A negative number: the stream is closed.
  std::optional<int> stdin_fd;
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
};

/// A pseudo-terminal in raw mode (no line-feed translation): the program sees a terminal on the
/// descriptor `terminal_fd()`, and everything written there is collected as `text()`.
class Terminal {
 public:
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  int terminal_fd() const { return m_slave; }
  /// Everything written to the terminal so far.
  std::string text() const;
  /// Waits until the terminal holds `text`; false on timeout.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) const;
  /// Types `keys` at the terminal, as a person at its keyboard would.
  void type(const std::string& keys) const;

 private:
  struct Shared;
  int m_master = -1;
  int m_slave = -1;
  std::shared_ptr<Shared> m_shared;
  std::thread m_reader;
};

/// A fresh temporary directory, removed with its contents when the object goes away.
using test_support::TempDir;

/// Runs the program with `args`. HOME points at a fresh empty directory and the relay
/// variable is unset unless `options.env` says otherwise.
Run run_tool(const std::vector<std::string>& args, const Options& options = {});

/// A program started in the background (a receive loop, a local server).
class Process {
 public:
  /// Starts `argv[0]` with its arguments; standard output and error go to files.
  Process(const std::vector<std::string>& argv, const Options& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return m_pid; }
  void signal(int sig) const;
  /// Waits for the process to end; gives the exit status (128 + signal), or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  /// How it ended (raw wait status, resource usage), once wait has seen the end.
  const std::optional<test_support::Ended>& ended() const { return m_ended; }
  /// Everything written so far.
  std::string out() const;
  std::string err() const;
  /// Waits until standard output (or error) holds `text`; false on timeout.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const;
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  int m_pid = -1;
  std::optional<test_support::Ended> m_ended;
  TempDir m_dir;
};

using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

/// What a server on 127.0.0.1 answered; status 0 when the reply could not be read as HTTP.
struct HttpReply {
  int status = 0;
  std::string body;
};

/// One HTTP/1.0 exchange with a test server on 127.0.0.1 (a JSON body, no time-out of the
/// server's beyond a minute); nothing when the port cannot be reached.
std::optional<HttpReply> http_exchange(int port, const std::string& method, const std::string& path,
                                       const std::string& body);

/// The built program.
inline const char* tool_path() {
  return TOOL_PATH;
}

/// Whether the program under test is the Windows build (run under wine), for the few checks of
/// POSIX-only behaviour (file modes, links) that differ there.
inline constexpr bool kToolIsWindows = TOOL_IS_WINDOWS;

}  // namespace e2e
