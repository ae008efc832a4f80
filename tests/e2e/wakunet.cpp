#include "wakunet.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Three nodes start in about 3 s here; a sanitizer or wine run beside them is slower.
constexpr auto kStartTimeout = 120s;

struct Reply {
  int status = 0;
  std::string body;
};

int port_of(const std::string& url) {
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// One HTTP/1.0 exchange with a node's REST port; status 0 when nothing sensible came back.
Reply exchange(const std::string& url, const std::string& method, const std::string& path,
               const std::string& body) {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A restart answers once the node is meshed again: seconds, not minutes.
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_of(url)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  const std::string request = method + " " + path +
                              " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t done = 0; done < request.size();) {
    const ssize_t n = ::write(fd, request.data() + done, request.size() - done);
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto space = raw.find(' ');
  const auto split = raw.find("\r\n\r\n");
  if (space != std::string::npos && split != std::string::npos) {
    reply.status = std::stoi(raw.substr(space + 1, 3));
    reply.body = raw.substr(split + 4);
  }
  return reply;
}

std::string percent_encoded(const std::string& topic) {
  std::string out;
  for (const char c : topic) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

WakuNet::WakuNet(int nodes)
    : m_process({NODE_PATH, TOOLS_DIR "/wakunet/wakunet.mjs", "--nodes", std::to_string(nodes),
                 "--url-file", m_dir.file("urls"), "--max-lifetime", "600"}) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!file_exists(m_dir.file("urls"))) {
    if (std::chrono::steady_clock::now() > deadline || m_process.wait(0ms).has_value()) {
      ADD_FAILURE() << "the relay test net did not start (node " NODE_PATH
                       "; scripts/ensure-wakunet.sh installs it): "
                    << m_process.err();
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::istringstream in(read_file(m_dir.file("urls")));
  for (std::string line; std::getline(in, line);) {
    m_urls.push_back(line);
  }
  EXPECT_EQ(m_urls.size(), static_cast<std::size_t>(nodes));
}

WakuNet::~WakuNet() {
  m_process.signal(SIGTERM);
  m_process.wait(10s);
}

std::string WakuNet::url(std::size_t i) const {
  return i < m_urls.size() ? m_urls[i] : std::string();
}

void WakuNet::restart(std::size_t i) const {
  const Reply r = exchange(url(i), "POST", "/admin/v1/restart", "");
  EXPECT_EQ(r.status, 200) << "restart of node " << i << ": " << r.body << m_process.err();
}

void WakuNet::publish(std::size_t i, const std::string& content_topic,
                      const std::string& payload_b64) const {
  const Reply r =
      exchange(url(i), "POST", "/relay/v1/auto/messages",
               R"({"contentTopic":")" + content_topic + R"(","payload":")" + payload_b64 + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
}

std::string WakuNet::poll(std::size_t i, const std::string& content_topic) const {
  return exchange(url(i), "GET", "/relay/v1/auto/messages/" + percent_encoded(content_topic), "")
      .body;
}

}  // namespace e2e
