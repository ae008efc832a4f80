#include "stand_ins.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// One exchange with a stand-in, which must be there to answer.
HttpReply exchange(int port, const std::string& method, const std::string& path,
                   const std::string& body) {
  // A missing reply becomes a non-fatal test failure plus a default HttpReply, so callers keep
  // going and see an empty body.
  auto reply = http_exchange(port, method, path, body);
  if (!reply) {
    ADD_FAILURE() << "cannot reach the stand-in on port " << port;
    return {};
  }
  return *reply;
}

// The port a stand-in prints on its first line, once it is listening.
int first_line_port(const Process& process) {
  // Returns 0 after recording a failure if no newline appears within 20 s; the child's stderr is
  // shown to explain why.
  if (!process.wait_for_out("\n", 20s)) {
    ADD_FAILURE() << "stand-in did not start: " << process.err();
    return 0;
  }
  // std::stoi reads only the leading digits, so the trailing newline and any later output are
  // ignored.
  return std::stoi(process.out());
}

// Takes argv by value so the fixed arguments can be extended and returned without changing the
// caller's list.
std::vector<std::string> with(std::vector<std::string> argv,
                              const std::vector<std::string>& options) {
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

WakuNode::WakuNode(const std::vector<std::string>& options)
    : m_process(
          with({PYTHON3_PATH, TOOLS_DIR "/waku_node.py", "--port", "0", "--max-lifetime", "300"},
               options)),
      m_port(first_line_port(m_process)) {}

std::string WakuNode::url() const {
  return "http://127.0.0.1:" + std::to_string(m_port);
}

void WakuNode::control(const std::string& doc) const {
  const HttpReply r = exchange(m_port, "POST", "/__control", doc);
  EXPECT_EQ(r.status, 200) << doc << ": " << r.body;
}

// Looks for the first `"key":` anywhere in the state text and parses the number after it. For key
// "poll" the pattern is 7 characters, key.size() + 3, so stoi starts right after the colon and
// skips any leading space. An absent key, or the empty body left by a failed exchange, gives -1.
int WakuNode::state_number(const std::string& key) const {
  const std::string state = exchange(m_port, "GET", "/__control", "").body;
  const auto at = state.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stoi(state.substr(at + key.size() + 3));
}

int WakuNode::count(const std::string& kind) const {
  return state_number(kind);
}

int WakuNode::cached(const std::string& topic) const {
  return state_number(topic);
}

// Polls every 20 ms for up to 30 s, making one HTTP exchange per try, and returns false once the
// deadline passes.
bool WakuNode::wait_for_count(const std::string& kind, int n) const {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(kind) >= n) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

BurnServer::BurnServer(const std::vector<std::string>& options)
    : m_process(with({PYTHON3_PATH, TOOLS_DIR "/burn_server.py", "--port", "0", "--lifetime", "300",
                      "--log", m_dir.file("log")},
                     options)),
      m_port(first_line_port(m_process)),
      m_tls(std::find(options.begin(), options.end(), "--tls-cert") != options.end()) {}

std::vector<std::string> BurnServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_file(m_dir.file("log")));
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

std::string BurnServer::url() const {
  return (m_tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(m_port);
}

// Binding to port 0 lets the system pick a free loopback port, and getsockname reads it back. The
// socket is closed without ever listening, so the port is known but unanswered.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace e2e
