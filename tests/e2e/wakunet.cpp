/*
 * Runs the local relay test net for the tests: net_command builds the node command line, the
 * WakuNet constructor starts it as a child Process and polls until the script writes one REST URL
 * per node into a file in m_dir, and the other methods talk to a chosen node over HTTP on its REST
 * port. free_base_port separately looks for a random base whose REST and relay ports can all be
 * bound. stop(), which the destructor also calls, ends the net with SIGTERM.
 */
#include "wakunet.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Three nodes start in about 3 s here; a sanitizer or wine run beside them is slower.
constexpr auto kStartTimeout = 120s;

// One exchange with node `url`'s REST port; status 0 when it cannot be reached.
HttpReply exchange(const std::string& url, const std::string& method, const std::string& path,
                   const std::string& body) {
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  return http_exchange(port, method, path, body).value_or(HttpReply{});
}

// Only '/' is escaped, so "/a/1/b/proto" becomes "%2Fa%2F1%2Fb%2Fproto" and the topic stays a
// single path segment.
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

namespace {

std::vector<std::string> net_command(int nodes, const std::string& url_file,
                                     const std::vector<std::string>& options) {
  std::vector<std::string> argv{NODE_PATH,        TOOLS_DIR "/wakunet/wakunet.mjs",
                                "--nodes",        std::to_string(nodes),
                                "--url-file",     url_file,
                                "--max-lifetime", "600"};
  // The caller's options come after the fixed ones.
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

namespace {

bool port_is_free(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // A socket that cannot be made counts as a busy port, so the caller tries another base.
  if (s < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding succeeds only if nothing holds the loopback port; the socket is closed at once, so the
  // port is free only at the moment of asking.
  const bool free = bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(s);
  return free;
}

}  // namespace

int free_base_port(int nodes) {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> bases(20000, 40000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = bases(pick);
    bool free = true;
    // With base 30000 and 3 nodes, this checks 30000 to 30002 and 30100 to 30102, and stops at the
    // first busy port.
    for (int i = 0; i < nodes && free; ++i) {
      free = port_is_free(base + i) && port_is_free(base + 100 + i);
    }
    if (free) {
      return base;
    }
  }
  // Reached after 200 draws that each hit a busy port.
  return 0;
}

WakuNet::WakuNet(int nodes, const std::vector<std::string>& options)
    : m_process(net_command(nodes, m_dir.file("urls"), options)) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!file_exists(m_dir.file("urls"))) {
    // Stops waiting at the deadline or when the child has already exited. ADD_FAILURE does not
    // throw, so the object remains with no URLs and url() gives "".
    if (std::chrono::steady_clock::now() > deadline || m_process.wait(0ms).has_value()) {
      ADD_FAILURE() << "the relay test net did not start (node " NODE_PATH
                       "; scripts/ensure-wakunet.sh installs it): "
                    << m_process.err();
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Each line of the file is one node's URL, in node order.
  std::istringstream in(read_file(m_dir.file("urls")));
  for (std::string line; std::getline(in, line);) {
    m_urls.push_back(line);
  }
  EXPECT_EQ(m_urls.size(), static_cast<std::size_t>(nodes));
}

WakuNet::~WakuNet() {
  stop();
}

std::string WakuNet::stop() {
  m_process.signal(SIGTERM);
  m_process.wait(10s);
  return m_process.err();
}

std::string WakuNet::url(std::size_t i) const {
  return i < m_urls.size() ? m_urls[i] : std::string();
}

// Returns only after the node's admin endpoint replies; any status but 200 fails the test and
// quotes the net's standard error.
void WakuNet::restart(std::size_t i) const {
  const HttpReply r = exchange(url(i), "POST", "/admin/v1/restart", "");
  EXPECT_EQ(r.status, 200) << "restart of node " << i << ": " << r.body << m_process.err();
}

void WakuNet::publish(std::size_t i, const std::string& content_topic,
                      const std::string& payload_b64) const {
  // The topic and payload are pasted into the JSON unescaped, so they must hold no characters that
  // JSON would need escaped.
  const HttpReply r =
      exchange(url(i), "POST", "/relay/v1/auto/messages",
               R"({"contentTopic":")" + content_topic + R"(","payload":")" + payload_b64 + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
}

HttpReply WakuNet::poll(std::size_t i, const std::string& content_topic) const {
  return exchange(url(i), "GET", "/relay/v1/auto/messages/" + percent_encoded(content_topic), "");
}

}  // namespace e2e
