#pragma once

// A Redis of the test's own (POSIX): redis-server on 127.0.0.1, on a port the system chose, in a
// temporary directory, run as the burn server's documentation asks (every write fsynced to the
// append-only file, no snapshots, no eviction), and killed with the object. It can be killed
// and started again on the same port and files, as a crash and a restart.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/process.hpp"

namespace test_support {

class RedisServer {
 public:
  /// Starts redis-server (at `program`) with `options` added to its command line; `ok()` says
  /// whether it came up.
  explicit RedisServer(std::string program, std::vector<std::string> options = {})
      : m_dir("orvane-redis-"), m_program(std::move(program)), m_options(std::move(options)) {
    m_port = free_port();
    m_ok = start();
  }
  ~RedisServer() { kill(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool ok() const { return m_ok; }
  int port() const { return m_port; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(m_port); }
  std::string socket_path() const { return m_dir.file("redis.sock"); }
  const TempDir& dir() const { return m_dir; }

  /// SIGKILL, as a crash: what was not fsynced is lost.
  void kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      wait_child(m_pid, std::chrono::seconds(10));
      m_pid = -1;
    }
  }

  /// Starts the server (again) on the same port and files; waits until it answers.
  bool start() {
    const std::string log = m_dir.file("redis-" + std::to_string(++m_starts) + ".log");
    Launch launch;
    launch.argv = {m_program,
                   "--port",
                   std::to_string(m_port),
                   "--bind",
                   "127.0.0.1",
                   "--dir",
                   m_dir.path(),
                   "--unixsocket",
                   socket_path(),
                   "--unixsocketperm",
                   "700",
                   "--appendonly",
                   "yes",
                   "--appendfsync",
                   "always",
                   "--save",
                   "",
                   "--maxmemory-policy",
                   "noeviction",
                   "--daemonize",
                   "no",
                   "--logfile",
                   log};
    launch.argv.insert(launch.argv.end(), m_options.begin(), m_options.end());
    launch.env = {"PATH=/usr/bin:/bin"};
    m_pid = spawn(launch);
    if (m_pid < 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (read_file(log).find("Ready to accept connections") != std::string::npos) {
        return true;
      }
      if (try_reap(m_pid)) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  /// Everything the server logged since its last start.
  std::string log() const {
    return read_file(m_dir.file("redis-" + std::to_string(m_starts) + ".log"));
  }

  /// A port of 127.0.0.1 that nothing listens on: bound by the system, then released.
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }

 private:
  TempDir m_dir;
  std::string m_program;
  std::vector<std::string> m_options;
  int m_port = 0;
  int m_starts = 0;
  pid_t m_pid = -1;
  bool m_ok = false;
};

}  // namespace test_support
