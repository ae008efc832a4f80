/*
 * Starts the server binary as a subprocess and talks raw HTTP/1.1 to it over loopback sockets. The
 * constructor launches it with both listeners on system-chosen ports and a SQLite store in the
 * test's directory, then reads both ports from its startup line on stderr. The destructor stops it
 * with SIGTERM and checks that its log holds no id-shaped text. send_raw writes one request and
 * reads until the server closes the connection, then splits the reply into status, head and body.
 * request builds that text with Connection: close so the read can end, and upload, retrieve and
 * metric are built on request.
 */
#include "burnd_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "base/base64.hpp"

namespace burnd_e2e {

using namespace std::chrono_literals;

Burnd::Burnd(const e2e::TempDir& dir, const std::vector<std::string>& flags)
    : m_db(dir.file("blobs.db")) {
  // Both listeners bind port 0, so the real ports are known only from the startup line parsed
  // below; the four limit flags set to 0 come before `flags`.
  std::vector<std::string> argv = {BURND_PATH,
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--admin-listen",
                                   "127.0.0.1:0",
                                   "--store",
                                   "sqlite:" + m_db,
                                   "--limit-uploads",
                                   "0",
                                   "--limit-retrievals",
                                   "0",
                                   "--limit-misses",
                                   "0",
                                   "--per-address-connections",
                                   "0"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  m_process = std::make_unique<e2e::Process>(argv);
  // The regex below needs the newline that ends the startup line, so a newline after 'admin on
  // port ' is awaited before parsing.
  const bool up =
      m_process->wait_for_err("admin on port ", 20s) && m_process->wait_for_err("\n", 5s);
  EXPECT_TRUE(up) << m_process->err();
  const std::string err = m_process->err();
  std::smatch m;
  // If the line never matches, both ports stay 0, every later request fails to connect, and its
  // Reply keeps status 0.
  if (std::regex_search(err, m, std::regex("listening on port (\\d+), admin on port (\\d+)\n"))) {
    m_port = std::stoi(m[1]);
    m_admin_port = std::stoi(m[2]);
  }
}

// The log is checked only after the wait, so it holds every line the process wrote before exiting.
Burnd::~Burnd() {
  m_process->signal(SIGTERM);
  m_process->wait(15s);
  // An id is the capability to read its blob: the log never holds one.
  EXPECT_FALSE(holds_id_shape(m_process->err())) << m_process->err();
}

std::string Burnd::url() const {
  return "http://127.0.0.1:" + std::to_string(m_port);
}

// Reads the admin listener's /metrics text line by line. A line counts only when `name` is
// followed directly by a space, so a name with labels must be given whole, and
// 'burnd_blobs_stored' does not match 'burnd_blobs_stored_x 3'. For 'burnd_blobs_stored 1', stod
// reads 1.
double Burnd::metric(const std::string& name) const {
  const Reply r = request(m_admin_port, "GET", "/metrics");
  std::istringstream lines(r.body);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ' ') {
      return std::stod(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// Compares the name case-insensitively and needs a colon right after it. The first matching line
// wins. Leading spaces are stripped, and so are trailing spaces and the '\r' that getline leaves,
// so 'retry-after: 30\r' gives '30'.
std::optional<std::string> Reply::header(const std::string& name) const {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > name.size() + 1 &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 && line[name.size()] == ':') {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ')) {
        value.erase(0, 1);
      }
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
        value.pop_back();
      }
      return value;
    }
  }
  return std::nullopt;
}

// If the connect fails, the Reply comes back with status 0. A failed or short send stops sending,
// but whatever the server answers is still read.
Reply send_raw(int port, const std::string& request_text) {
  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The 30 s receive timeout ends the read loop if the server never closes.
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  for (std::size_t done = 0; done < request_text.size();) {
    const ssize_t n =
        ::send(fd, request_text.data() + done, request_text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  // Reading stops only at end of stream, an error or the timeout, which is why request always
  // sends Connection: close.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = raw.find("\r\n\r\n");
  // Only a reply that starts with an HTTP/1.1 status line and contains a blank line is parsed;
  // otherwise status stays 0. The three digits at offset 9 give the status, so 'HTTP/1.1 201
  // Created' gives 201. head keeps the last header's CRLF (split + 2), and body starts after the
  // blank line (split + 4).
  if (raw.compare(0, 9, "HTTP/1.1 ") == 0 && split != std::string::npos) {
    reply.status = std::stoi(raw.substr(9, 3));
    reply.head = raw.substr(0, split + 2);
    reply.body = raw.substr(split + 4);
  }
  return reply;
}

Reply request(int port, const std::string& method, const std::string& path,
              const std::string& headers, const std::string& body) {
  // Caller headers come before the POST-only Content-Type and Content-Length; other methods send
  // any body without a length.
  std::string text =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (method == "POST") {
    text +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  text += "\r\n" + body;
  return send_raw(port, text);
}

// The blob is encoded with the standard alphabet. A reply counts only if it is a 201 whose whole
// body is the id of 22 base64url characters and a 20-character expires_at. Any other shape gives
// nothing.
std::optional<std::string> upload(int port, const std::string& blob, unsigned ttl) {
  const std::string body =
      R"({"ciphertext":")" +
      base::b64::encode(
          base::ByteView(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()),
          base::b64::Alphabet::Standard) +
      R"(","ttl_seconds":)" + std::to_string(ttl) + "}";
  const Reply r = request(port, "POST", "/store/v2/burn_secret", "", body);
  std::smatch m;
  if (r.status != 201 ||
      !std::regex_match(
          r.body, m,
          std::regex(R"re(\{"id":"([A-Za-z0-9_-]{22})","expires_at":"[0-9T:Z-]{20}"\})re"))) {
    return std::nullopt;
  }
  return m[1].str();
}

// Extracts the ciphertext without a JSON parser: it drops the prefix and the last two characters,
// the closing quote and brace. Any status other than 200, a different prefix or a failed decode
// leaves blob empty, but the status is still returned.
Got retrieve(int port, const std::string& id) {
  const Reply r = request(port, "GET", "/store/v2/burn_secret/" + id);
  Got got{r.status, {}};
  const std::string head = R"({"ciphertext":")";
  if (r.status == 200 && r.body.compare(0, head.size(), head) == 0 &&
      r.body.size() >= head.size() + 2) {
    const auto blob = base::b64::decode(r.body.substr(head.size(), r.body.size() - head.size() - 2),
                                        base::b64::Alphabet::Standard);
    if (blob) {
      got.blob.assign(blob->begin(), blob->end());
    }
  }
  return got;
}

// regex_search finds any 22 such characters in a row, so a longer run matches as well.
bool holds_id_shape(const std::string& text) {
  return std::regex_search(text, std::regex("[A-Za-z0-9_-]{22}"));
}

}  // namespace burnd_e2e
