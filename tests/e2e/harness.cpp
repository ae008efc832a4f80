/*
 * Starts the program under test as a child process with a controlled environment and controlled
 * standard streams, waits for it to end, and provides a pseudo-terminal and an HTTP helper for
 * talking to test servers. run_tool and Process both go through the private spawn. spawn builds
 * the environment with build_env and gives each standard stream a file in a temporary directory, a
 * descriptor the caller passes in, or a closed slot; the output files are read back later with
 * read_file. Terminal shares its collected text with a background reader thread through a
 * mutex-guarded Shared block, which the thread keeps alive with its own shared_ptr. http_exchange
 * makes one blocking HTTP/1.0 request over loopback.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

// Copies the inherited environment into a map keyed by name, so later settings replace entries by
// name; entries without '=' are dropped. HOME is forced and the relay variable removed before
// options.env is applied, so a test can still set either one back. The result comes out in name
// order, e.g. {"A=1", "HOME=/tmp/x"}.
std::vector<std::string> build_env(const Options& options, const std::string& home) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) {
      // If a name appears twice in environ, the later entry wins.
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  env["HOME"] = home;
  env.erase("ORVANE_WAKU_RELAY_URL");
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) {
    out.push_back(k + "=" + v);
  }
  return out;
}

// Standard input is always staged as a file, empty when stdin_data is absent, so the child never
// reads the test runner's own input.
int spawn(const std::vector<std::string>& argv, const Options& options, const std::string& dir,
          const std::string& home) {
  const std::string in_path = dir + "/stdin";
  write_file(in_path, options.stdin_data.value_or(""));
  test_support::Launch launch;
  launch.argv = argv;
  launch.env = build_env(options, home);
  launch.cwd = options.cwd;
  // A negative descriptor closes the stream in the child, a given one is duplicated onto it, and
  // otherwise the named file is opened; e.g. stdout_fd = 7 adds the dup (1, 7).
  const auto stream = [&](int target, const std::optional<int>& given, const std::string& path,
                          int flags) {
    if (given && *given < 0) {
      launch.closes.push_back(target);
    } else if (given) {
      launch.dups.emplace_back(target, *given);
    } else {
      launch.opens.push_back({target, path, flags});
    }
  };
  stream(0, options.stdin_fd, in_path, O_RDONLY);
  stream(1, options.stdout_fd, dir + "/stdout", O_WRONLY | O_CREAT | O_TRUNC);
  stream(2, options.stderr_fd, dir + "/stderr", O_WRONLY | O_CREAT | O_TRUNC);
  // Children start with default signal dispositions and no signal blocked, whatever the test
  // runner set.
  const pid_t pid = test_support::spawn(launch);
  // A negative pid means the spawn failed; the message reports errno as that call left it.
  if (pid < 0) {
    throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(errno)));
  }
  return pid;
}

}  // namespace

// An unreachable port gives nullopt. A reply without a status line or without the blank line still
// comes back as an HttpReply, with status 0 and an empty body.
std::optional<HttpReply> http_exchange(int port, const std::string& method, const std::string& path,
                                       const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A node restart is answered once the node is meshed again: seconds, not minutes.
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = method + " " + path +
                              " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // A short write continues from where it stopped; a failed write stops sending, and the reply
  // read below decides the result.
  for (std::size_t done = 0; done < request.size();) {
    const ssize_t n = ::write(fd, request.data() + done, request.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[4096];
  // Under HTTP/1.0 the server closes the connection after its reply, and that close is what ends
  // this loop.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  HttpReply reply;
  const auto space = raw.find(' ');
  const auto split = raw.find("\r\n\r\n");
  if (space != std::string::npos && split != std::string::npos) {
    // The status is the three characters after the first space, e.g. "HTTP/1.0 200 OK" gives 200.
    reply.status = std::stoi(raw.substr(space + 1, 3));
    reply.body = raw.substr(split + 4);
  }
  return reply;
}

// Shared lives as long as either the Terminal or its reader thread holds it, so the thread never
// touches freed state.
struct Terminal::Shared {
  mutable std::mutex mutex;
  std::string text;
  std::atomic<bool> stop{false};
};

Terminal::Terminal() : m_shared(std::make_shared<Shared>()) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal. O_CLOEXEC
  // keeps both ends out of children unless a launch duplicates the slave onto one of its streams.
  m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
    throw std::runtime_error("cannot open a pseudo-terminal");
  }
  m_slave = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_slave < 0) {
    throw std::runtime_error("cannot open the pseudo-terminal's other end");
  }
  // Raw mode passes the program's bytes to the master unchanged, e.g. "\n" is not turned into
  // "\r\n", so text() can be compared byte for byte.
  termios raw{};
  ::tcgetattr(m_slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(m_slave, TCSANOW, &raw);
  // The 20 ms poll limit lets the thread notice stop within about that time. A read of 0, or an
  // error other than EINTR, ends the thread.
  m_reader = std::thread([master = m_master, shared = m_shared] {
    char buf[4096];
    while (!shared->stop.load()) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) {
          continue;
        }
        return;  // the terminal was closed
      }
      const std::lock_guard lock(shared->mutex);
      shared->text.append(buf, static_cast<std::size_t>(n));
    }
  });
}

// stop must be set before join, or join would wait forever. The descriptors are closed only after
// the thread has exited, so it never reads a closed or reused one.
Terminal::~Terminal() {
  m_shared->stop.store(true);
  m_reader.join();
  ::close(m_slave);
  ::close(m_master);
}

void Terminal::type(const std::string& keys) const {
  for (std::size_t done = 0; done < keys.size();) {
    // Partial writes and EINTR retry until every key has been written.
    const ssize_t n = ::write(m_master, keys.data() + done, keys.size() - done);
    if (n < 0 && errno != EINTR) {
      throw std::runtime_error("cannot type at the pseudo-terminal");
    }
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

std::string Terminal::text() const {
  const std::lock_guard lock(m_shared->mutex);
  return m_shared->text;
}

// Searches all the text collected so far every 20 ms, so an occurrence that arrived earlier also
// counts.
bool Terminal::wait_for(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (this->text().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Run run_tool(const std::vector<std::string>& args, const Options& options) {
  // Fresh output and HOME directories for each run; both are removed on return, after their files
  // have been read.
  TempDir dir;
  TempDir home;
  std::vector<std::string> argv{tool_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const int pid = spawn(argv, options, dir.path(), home.path());
  Run run;
  run.ended = test_support::wait_child(
      pid, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout));
  // A program killed at the time-out shows as ended by SIGKILL, as it always did.
  run.exit_code = run.ended.finished ? run.ended.code() : 128 + SIGKILL;
  run.out = read_file(dir.file("stdout"));
  run.err = read_file(dir.file("stderr"));
  return run;
}

// One directory serves both as HOME and as the home of the stdout and stderr files.
Process::Process(const std::vector<std::string>& argv, const Options& options) {
  m_pid = spawn(argv, options, m_dir.path(), m_dir.path());
}

// A process that wait has already seen end is not killed again; otherwise it is killed and reaped
// at once.
Process::~Process() {
  if (!m_ended && m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    test_support::wait_child(m_pid, std::chrono::milliseconds(0));
  }
}

void Process::signal(int sig) const {
  ::kill(m_pid, sig);
}

// Once the end is recorded, later calls return the same code without reaping again; until then it
// polls every 5 ms.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (!m_ended) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!(m_ended = test_support::try_reap(m_pid))) {
      if (std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return m_ended->code();
}

std::string Process::out() const {
  return read_file(m_dir.file("stdout"));
}
std::string Process::err() const {
  return read_file(m_dir.file("stderr"));
}

namespace {
// The final check after the deadline catches text written during the last sleep.
bool wait_for(const std::function<std::string()>& read, const std::string& text,
              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read().find(text) != std::string::npos;
}
}  // namespace

bool Process::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_for([this] { return out(); }, text, timeout);
}
bool Process::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_for([this] { return err(); }, text, timeout);
}

}  // namespace e2e
