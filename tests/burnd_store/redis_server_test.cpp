// orvane-burnd on a Redis of the test's own, through the real client and over plain HTTP: the
// blob is given once across two server processes on one Redis, and survives a crash of both.

#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "e2e/harness.hpp"

namespace {

using test_support::RedisServer;

// The exact error text the command-line tool prints when the blob is already gone.
constexpr const char* kBurned =
    "error: blob not found or already retrieved (burn-after-read: destroyed after first "
    "retrieval)\n";
constexpr const char* kPath = "/store/v2/burn_secret";

/// orvane-burnd on `store`, on a port of the system's choosing, killed with the object. The
/// per-address limits are off: every request of these tests comes from 127.0.0.1.
class Burnd {
 public:
  // Port 0 lets the kernel pick a port. The constructor waits up to 20 s for the "listening on
  // port " line on stderr and reads the number after it. If the line never comes, m_port stays 0,
  // which every test asserts against.
  explicit Burnd(const std::string& store)
      : m_process({BURND_PATH, "--listen", "127.0.0.1:0", "--store", store, "--limit-uploads", "0",
                   "--limit-retrievals", "0", "--limit-misses", "0", "--per-address-connections",
                   "0"}) {
    constexpr std::string_view kReady = "listening on port ";
    if (m_process.wait_for_err(std::string(kReady), std::chrono::seconds(20))) {
      const std::string err = m_process.err();
      m_port = std::atoi(err.c_str() + err.find(kReady) + kReady.size());
    }
  }
  int port() const { return m_port; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // SIGKILL gives the server no chance to shut down, which stands for a crash.
  void kill() { m_process.signal(SIGKILL); }
  std::string log() const { return m_process.err(); }

 private:
  e2e::Process m_process;
  int m_port = 0;
};

struct Reply {
  int status = 0;  // 0: no reply (the server went away)
  std::string body;
};

/// One HTTP/1.0 exchange with a server on 127.0.0.1, with extra header lines.
Reply http(int port, const std::string& method, const std::string& path,
           const std::string& body = "", const std::string& headers = "") {
  // The receive timeout of 20 s keeps a stalled server from hanging the test. HTTP/1.0 makes the
  // server close after its reply, so reading to end of file yields the whole reply.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  std::string request = method + " " + path + " HTTP/1.0\r\n" + headers;
  // Only a POST carries a body, so only it gets a content type and length.
  if (method == "POST") {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  for (std::size_t done = 0; done < request.size();) {
    // MSG_NOSIGNAL keeps a server that has gone from raising SIGPIPE; a failed send stops sending,
    // and whatever reply came is still read.
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto split = raw.find("\r\n\r\n");
  // The status starts at offset 9, after "HTTP/1.x ". A reply cut short, with no blank line,
  // leaves status 0, which the callers treat as no reply.
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12 && split != std::string::npos) {
    reply.status = std::atoi(raw.c_str() + 9);
    reply.body = raw.substr(split + 4);
  }
  return reply;
}

/// Uploads `ciphertext` (standard base64); gives the id, or "" when no 201 came.
std::string upload(int port, const std::string& ciphertext) {
  // Uploads for 600 s and takes the 22 characters after "id":" from a 201 body.
  const Reply r =
      http(port, "POST", kPath, R"({"ciphertext": ")" + ciphertext + R"(", "ttl_seconds": 600})");
  constexpr std::string_view kId = R"("id":")";
  const auto at = r.body.find(kId);
  if (r.status != 201 || at == std::string::npos) {
    return "";
  }
  return r.body.substr(at + kId.size(), 22);
}

// Only lines ended by a newline are returned; text after the last newline is dropped.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Runs once over TCP with database 1 and once over a Unix socket. The sealing tool prints the URL
// and then the key. A HEAD answers 200 and a preview agent gets 403, and neither burns the blob,
// because the first open still succeeds. After it burns, HEAD answers 410.
TEST(BurndOnRedis, SealUploadOpensOnceAndPreviewsLeaveItReadable) {
  RedisServer redis(REDIS_SERVER_PATH);
  ASSERT_TRUE(redis.ok()) << redis.log();
  for (const std::string& store : {redis.url() + "/1", "redis+unix://" + redis.socket_path()}) {
    SCOPED_TRACE(store);
    Burnd server(store);
    ASSERT_NE(server.port(), 0) << server.log();
    e2e::TempDir dir;
    const std::string content = std::string("\x01\xff binary \x00 burn on redis", 26);
    e2e::write_file(dir.file("c"), content);
    const auto sealed = e2e::run_tool({"seal", "--file", dir.file("c"), "--upload", server.url()});
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    const auto l = lines(sealed.out);
    ASSERT_EQ(l.size(), 2u);
    const std::string prefix = server.url() + kPath + "/";
    ASSERT_EQ(l[0].substr(0, prefix.size()), prefix);
    const std::string path = l[0].substr(server.url().size());

    EXPECT_EQ(http(server.port(), "HEAD", path).status, 200);
    const Reply preview =
        http(server.port(), "GET", path, "",
             "User-Agent: Slackbot-LinkExpanding 1.0 (+https://api.slack.com)\r\n");
    EXPECT_EQ(preview.status, 403) << preview.body;

    const auto opened = e2e::run_tool({"open", "--url", l[0], "--key", l[1]});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_EQ(opened.out, content);
    const auto again = e2e::run_tool({"open", "--url", l[0], "--key", l[1]});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, kBurned);
    EXPECT_EQ(http(server.port(), "HEAD", path).status, 410);
    // The server's log names no id.
    EXPECT_EQ(server.log().find(path.substr(path.size() - 22)), std::string::npos) << server.log();
  }
}

TEST(BurndOnRedis, SixtyFourReadersOfTwoServersOnOneRedisGetOneBlobOnce) {
  RedisServer redis(REDIS_SERVER_PATH);
  ASSERT_TRUE(redis.ok()) << redis.log();
  Burnd first(redis.url());
  Burnd second(redis.url());
  ASSERT_NE(first.port(), 0) << first.log();
  ASSERT_NE(second.port(), 0) << second.log();
  // bench/burnd_crash_bench.sh runs this 100 times; here it runs 20.
  const int rounds = std::getenv("ORVANE_BURND_ROUNDS") != nullptr
                         ? std::atoi(std::getenv("ORVANE_BURND_ROUNDS"))
                         : 20;
  constexpr int kReaders = 64;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // 8 + 4 + 4 characters give a valid 16-character base64 text, unique per round while round +
    // 1000 keeps four digits (round 0 gives "...1000AA==").
    const std::string ciphertext = "cm91bmQg" + std::to_string(1000 + round) + "AA==";
    const std::string id = upload(round % 2 == 0 ? first.port() : second.port(), ciphertext);
    ASSERT_EQ(id.size(), 22u);
    std::map<int, int> statuses;
    std::mutex mutex;
    // The barrier releases all 64 readers together, and alternate readers go to each server, so
    // both processes race on the same key in Redis.
    std::barrier start(kReaders);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&, t] {
        start.arrive_and_wait();
        const Reply r =
            http(t % 2 == 0 ? first.port() : second.port(), "GET", std::string(kPath) + "/" + id);
        std::lock_guard lock(mutex);
        // statuses is shared by all readers, hence the mutex.
        ++statuses[r.status];
        if (r.status == 200) {
          EXPECT_NE(r.body.find(ciphertext), std::string::npos) << r.body;
        }
      });
    }
    for (auto& reader : readers) {
      reader.join();
    }
    EXPECT_EQ(statuses[200], 1);
    EXPECT_EQ(statuses[410], kReaders - 1);
  }
}

/// What one client learned of one of its uploads.
struct Upload {
  std::string id;
  std::string ciphertext;
  enum { unread, read, maybe_read } state = unread;  // maybe: the reply to a GET never came
};

// Each kill round starts a server and 8 clients that upload and read back until both processes are
// killed, then restarts Redis on its data. A fresh server then checks every acknowledged upload.
// An unread blob must come back once, a read one must be burned, and an unsure one may be either.
// A second GET must always find it burned.
TEST(BurndOnRedis, KilledWhileClientsUploadAndRetrieveEveryAcknowledgedBlobIsGivenOnce) {
  RedisServer redis(REDIS_SERVER_PATH);
  ASSERT_TRUE(redis.ok()) << redis.log();
  // bench/burnd_crash_bench.sh kills 20 times; here 3.
  const int kills = std::getenv("ORVANE_BURND_KILLS") != nullptr
                        ? std::atoi(std::getenv("ORVANE_BURND_KILLS"))
                        : 3;
  constexpr int kClients = 8;
  std::vector<std::vector<Upload>> uploads(kClients);
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(kill);
    auto server = std::make_unique<Burnd>(redis.url());
    ASSERT_NE(server->port(), 0) << server->log();
    const int port = server->port();
    std::atomic<bool> gone{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        auto& mine = uploads[static_cast<std::size_t>(c)];
        for (unsigned n = 0; !gone; ++n) {
          // Standard base64 of a text unique to this client, kill and round.
          std::string text = "k";
          for (const unsigned part : {static_cast<unsigned>(kill), static_cast<unsigned>(c), n}) {
            text.append(std::to_string(part)).push_back('.');
          }
          while (text.size() % 3 != 0) {
            text += '.';
          }
          const std::string ciphertext =
              base::b64::encode(base::as_bytes(text), base::b64::Alphabet::Standard);
          const std::string id = upload(port, ciphertext);
          // Only uploads answered with a 201 are recorded, so the final check covers only
          // acknowledged blobs.
          if (!id.empty()) {
            mine.push_back({id, ciphertext});
          }
          // Every other round, read back the oldest unread blob of this client.
          if (n % 2 == 1) {
            // The first unread entry in the vector is the oldest, and the loop stops after one
            // GET.
            for (auto& u : mine) {
              if (u.state == Upload::unread) {
                const Reply r = http(port, "GET", std::string(kPath) + "/" + u.id);
                if (r.status == 200) {
                  EXPECT_NE(r.body.find(u.ciphertext), std::string::npos);
                  u.state = Upload::read;
                } else if (r.status == 0) {
                  u.state = Upload::maybe_read;
                } else {
                  ADD_FAILURE() << "an unread blob answered " << r.status;
                  // Marked unsure so the final check does not report the same blob again.
                  u.state = Upload::maybe_read;
                }
                break;
              }
            }
          }
        }
      });
    }
    // The wait grows with each kill, so crashes land at different moments of the traffic.
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + 100 * kill));
    // Both crash: what Redis acknowledged must come back from its append-only file.
    server->kill();
    redis.kill();
    // Set only after both kills, so the clients' last requests meet dead processes and their GETs
    // come back as status 0.
    gone = true;
    for (auto& client : clients) {
      client.join();
    }
    server.reset();
    // Restarts the same Redis on the same data before the next round or the final check.
    ASSERT_TRUE(redis.start()) << redis.log();
  }

  Burnd after(redis.url());
  ASSERT_NE(after.port(), 0) << after.log();
  // Each client checks its own uploads, as the eight did before.
  std::atomic<int> acknowledged{0};
  std::atomic<int> read_before_kill{0};
  std::vector<std::thread> checkers;
  for (const auto& mine : uploads) {
    // Each thread checks one client's uploads, reading that client's vector, which no other thread
    // writes by now.
    checkers.emplace_back([&] {
      for (const auto& u : mine) {
        ++acknowledged;
        const Reply first = http(after.port(), "GET", std::string(kPath) + "/" + u.id);
        if (u.state == Upload::unread) {
          EXPECT_EQ(first.status, 200) << "an acknowledged upload was lost";
          EXPECT_NE(first.body.find(u.ciphertext), std::string::npos);
        } else if (u.state == Upload::read) {
          ++read_before_kill;
          EXPECT_EQ(first.status, 410) << "a blob read before the crash lost its tombstone";
        } else {
          EXPECT_TRUE(first.status == 200 || first.status == 410) << first.status;
        }
        // Whatever the first answer was, the blob must be burned after it.
        EXPECT_EQ(http(after.port(), "GET", std::string(kPath) + "/" + u.id).status, 410);
      }
    });
  }
  for (auto& checker : checkers) {
    checker.join();
  }
  // More than one acknowledged upload per client per kill on average shows traffic actually ran in
  // each round.
  EXPECT_GT(acknowledged.load(), kills * kClients);
  // At least one read before a crash shows the tombstone case was really exercised.
  EXPECT_GT(read_before_kill.load(), 0);
}

}  // namespace
