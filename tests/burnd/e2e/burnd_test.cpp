// orvane-burnd as people run it: the real client against the built server on SQLite, raw HTTP
// for what the client never sends, crashes, expiry and the limits.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "burnd_server.hpp"
#include "harness.hpp"

namespace {

using burnd_e2e::Burnd;
using burnd_e2e::Reply;
using e2e::run_tool;
using e2e::TempDir;
using namespace std::chrono_literals;

// This is the exact stderr the client prints when it opens a link that was already read.
constexpr const char* kBurned =
    "error: blob not found or already retrieved (burn-after-read: destroyed after first "
    "retrieval)\n";

// The long loops run in full in bench/burnd_bench.sh, which sets these.
int from_env(const char* name, int fallback) {
  // atoi gives 0 for a non-numeric value, so such a setting runs zero rounds.
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : fallback;
}

// Splits on '\n' and drops the newline. Text ending in '\n' gives no empty last entry, and a final
// line without a newline is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// Deterministic for a given seed, so a blob can be rebuilt in a later comparison. The seed is
// first scrambled by a multiply, and each byte is the top 8 bits of the next step of a 32-bit
// linear congruential sequence.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Holds the two lines that seal prints with --upload: the URL first, then the key.
struct Link {
  std::string url;
  std::string key;
};

// Writes the content to a file in its own temporary directory and uploads it with the client's
// seal. If seal does not print exactly two lines, it returns an empty Link so that later steps
// fail instead of indexing past the end.
Link seal_upload(const Burnd& server, const std::string& content) {
  TempDir dir;
  e2e::write_file(dir.file("content"), content);
  const auto r = run_tool({"seal", "--file", dir.file("content"), "--upload", server.url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto l = lines(r.out);
  EXPECT_EQ(l.size(), 2u) << r.out;
  return l.size() == 2 ? Link{l[0], l[1]} : Link{};
}

std::string path_of(const std::string& url) {
  return url.substr(url.find("/store/"));
}

// Seals content with binary bytes and a NUL through the real client. HEAD and four preview-like
// GETs must leave the blob in place. The first open must return the content and the second must
// fail. The metrics must then show one burn and four preview refusals.
TEST(Burnd, ClientRoundTripAndPreviewsLeaveTheBlob) {
  TempDir dir;
  Burnd server(dir);
  // The explicit length keeps the bytes after the embedded NUL; a plain C string would stop there.
  const std::string content =
      std::string("\x01\xff binary \x00 burn\n", 18) + random_bytes(5000, 1);
  const Link link = seal_upload(server, content);
  const std::string path = path_of(link.url);

  // What a chat app or a browser sends does not burn the blob.
  EXPECT_EQ(burnd_e2e::request(server.port(), "HEAD", path).status, 200);
  // Each header set makes the request look like a preview: a link-expander User-Agent, a Range
  // request, a browser navigation and a prefetch hint. Each must get 403 with a JSON body.
  const struct {
    const char* name;
    std::string header;
  } previews[] = {
      {"an expander", "User-Agent: Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)\r\n"},
      {"a range", "User-Agent: facebookexternalhit/1.1\r\nRange: bytes=0-524287\r\n"},
      {"a browser", "Accept: text/html,application/xhtml+xml\r\nSec-Fetch-Mode: navigate\r\n"},
      {"a prefetch", "Sec-Purpose: prefetch\r\n"},
  };
  for (const auto& p : previews) {
    SCOPED_TRACE(p.name);
    const Reply r = burnd_e2e::request(server.port(), "GET", path, p.header);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_NE(r.body.find("so the blob was not read"), std::string::npos) << r.body;
  }

  // This open comes after all the previews, so its 200 shows that none of them burned the blob.
  const auto opened = run_tool({"open", "--url", link.url, "--key", link.key});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, content);
  const auto again = run_tool({"open", "--url", link.url, "--key", link.key});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, kBurned);
  // The reader learns it was read: 410 until the blob's expiry.
  EXPECT_EQ(burnd_e2e::request(server.port(), "GET", path).status, 410);
  EXPECT_EQ(burnd_e2e::request(server.port(), "HEAD", path).status, 410);
  // The preview count is 4, matching the four GETs; the HEAD got 200 and was not refused.
  EXPECT_EQ(server.metric("burnd_burns_total"), 1);
  EXPECT_EQ(server.metric("burnd_refusals_total{reason=\"preview\"}"), 4);
}

// With --allow-previews, the same link-expander User-Agent that got 403 above now receives the
// blob.
TEST(Burnd, PreviewsMayBurnWhenAllowed) {
  TempDir dir;
  Burnd server(dir, {"--allow-previews"});
  const auto id = burnd_e2e::upload(server.port(), "x", 60);
  ASSERT_TRUE(id);
  const Reply r = burnd_e2e::request(server.port(), "GET", "/store/v2/burn_secret/" + *id,
                                     "User-Agent: Slackbot-LinkExpanding 1.0\r\n");
  EXPECT_EQ(r.status, 200);
}

// Uses a 1000-byte body limit and a 3600 s TTL ceiling. Each case goes out on its own connection
// and must get the listed status and a body containing the listed text.
TEST(Burnd, BadInputIsRefusedAndNothingStored) {
  TempDir dir;
  Burnd server(dir, {"--max-body-bytes", "1000", "--max-ttl", "3600"});
  const std::string store = "/store/v2/burn_secret";
  // This valid ciphertext member is reused so that each case breaks only one thing.
  const std::string ok_ct = R"("ciphertext":"aGVsbG8=")";
  // In 'announced too large', the Content-Length of 1001 that request adds already exceeds the
  // limit. 'length and chunks' carries both that Content-Length and chunked encoding.
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::string headers;
    std::string body;
    int status;
    std::string says;
  } cases[] = {
      {"not JSON", "POST", store, "", "hello", 400, "the body is not JSON"},
      {"not an object", "POST", store, "", "[1]", 400, "must be a JSON object"},
      {"another member", "POST", store, "", "{" + ok_ct + R"(,"ttl_seconds":5,"id":"x"})", 400,
       R"(may hold only \"ciphertext\" and \"ttl_seconds\")"},
      {"repeated member", "POST", store, "", "{" + ok_ct + "," + ok_ct + R"(,"ttl_seconds":5})",
       400, "the body holds a member more than once"},
      {"empty ciphertext", "POST", store, "", R"({"ciphertext":"","ttl_seconds":5})", 400,
       "non-empty"},
      {"base64url", "POST", store, "", R"({"ciphertext":"a-_sbG8=","ttl_seconds":5})", 400,
       "not canonical standard base64"},
      {"no padding", "POST", store, "", R"({"ciphertext":"aGVsbG8","ttl_seconds":5})", 400,
       "not canonical standard base64"},
      {"stray bits", "POST", store, "", R"({"ciphertext":"aGVsbG9=","ttl_seconds":5})", 400,
       "not canonical standard base64"},
      {"ttl 0", "POST", store, "", "{" + ok_ct + R"(,"ttl_seconds":0})", 400,
       "an integer from 1 to 3600"},
      {"ttl above the maximum", "POST", store, "", "{" + ok_ct + R"(,"ttl_seconds":3601})", 400,
       "an integer from 1 to 3600"},
      {"ttl text", "POST", store, "", "{" + ok_ct + R"(,"ttl_seconds":"5"})", 400,
       "an integer from 1 to 3600"},
      {"ttl fraction", "POST", store, "", "{" + ok_ct + R"(,"ttl_seconds":5.5})", 400,
       "an integer from 1 to 3600"},
      {"ttl missing", "POST", store, "", "{" + ok_ct + "}", 400, "an integer from 1 to 3600"},
      {"announced too large", "POST", store, "", std::string(1001, ' '), 413,
       "larger than this server takes (1000 bytes of body)"},
      {"unknown path", "GET", "/admin", "", "", 404, "no such path"},
      {"id too short", "GET", store + "/" + std::string(21, 'A'), "", "", 404, "no such path"},
      {"id too long", "GET", store + "/" + std::string(23, 'A'), "", "", 404, "no such path"},
      {"id with a dot", "GET", store + "/" + std::string(21, 'A') + ".", "", "", 404,
       "no such path"},
      {"GET of the store", "GET", store, "", "", 405, "does not take that method"},
      {"DELETE of an id", "DELETE", store + "/" + std::string(22, 'A'), "", "", 405,
       "does not take that method"},
      {"length and chunks", "POST", store, "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 400, ""},
  };
  // An empty `says`, as in the last case, is found in any body, including an empty one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = burnd_e2e::request(server.port(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    // The JSON error shape is checked only when there is a body: the first 10 characters must be
    // the opening of an "error" member.
    if (!r.body.empty()) {
      EXPECT_EQ(r.body.substr(0, 10), R"({"error":")");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
  }
  // None of the cases may have stored a blob.
  EXPECT_EQ(server.metric("burnd_blobs_stored"), 0);
  // Bad ids never reach the store; the few calls made are the bad uploads' none.
  EXPECT_EQ(server.metric("burnd_store_seconds_count"), 0);
}

// With room for one blob, a second upload gets 507 and counts as a quota refusal. The admin
// listener serves health, readiness and metrics, and the metrics include a per-request counter
// labelled by method, route and status.
TEST(Burnd, FullStoreAnswers507AndTheAdminPathsAnswer) {
  TempDir dir;
  Burnd server(dir, {"--max-stored-blobs", "1"});
  ASSERT_TRUE(burnd_e2e::upload(server.port(), "the one", 60));
  const Reply full = burnd_e2e::request(server.port(), "POST", "/store/v2/burn_secret", "",
                                        R"({"ciphertext":"aGVsbG8=","ttl_seconds":60})");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body,
            R"({"error":"the server's storage is full; try again later or ask its operator"})");
  EXPECT_EQ(server.metric("burnd_blobs_stored"), 1);
  EXPECT_EQ(server.metric("burnd_refusals_total{reason=\"quota\"}"), 1);

  EXPECT_EQ(burnd_e2e::request(server.admin_port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(burnd_e2e::request(server.admin_port(), "GET", "/readyz").status, 200);
  const Reply metrics = burnd_e2e::request(server.admin_port(), "GET", "/metrics");
  EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_NE(metrics.body.find("burnd_requests_total{method=\"POST\",route=\"/store/v2/"
                              "burn_secret\",status=\"507\"} 1\n"),
            std::string::npos)
      << metrics.body;
  // The admin paths are not on the public listener.
  EXPECT_EQ(burnd_e2e::request(server.port(), "GET", "/metrics").status, 404);
}

// Whether any 16-byte block of `blob` (at a multiple of 16) stands in `file`: any 32-byte run of
// the blob holds such a block whole.
bool holds_a_run_of(const std::string& file, const std::string& blob) {
  // Steps through the blob in 16-byte blocks from offset 0; a blob shorter than 16 bytes is never
  // found.
  for (std::size_t i = 0; i + 16 <= blob.size(); i += 16) {
    if (file.find(blob.substr(i, 16)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The check covers the main file plus the WAL file when one exists. The first assertion shows the
// check can see a stored 48 KiB blob, which gives weight to the final false.
TEST(Burnd, NothingOfABurnedBlobStaysInTheDatabaseFiles) {
  TempDir dir;
  Burnd server(dir);
  const std::string blob = random_bytes(48 * 1024, 7);
  const auto id = burnd_e2e::upload(server.port(), blob, 600);
  ASSERT_TRUE(id);
  const auto files = [&] {
    std::string all = e2e::read_file(server.db());
    if (e2e::file_exists(server.db() + "-wal")) {
      all += e2e::read_file(server.db() + "-wal");
    }
    return all;
  };
  ASSERT_TRUE(holds_a_run_of(files(), blob));  // the check sees a stored blob
  ASSERT_EQ(burnd_e2e::retrieve(server.port(), *id).blob, blob);
  std::this_thread::sleep_for(300ms);  // the checkpoint after a burn, once the writer is idle
  EXPECT_FALSE(holds_a_run_of(files(), blob));
}

TEST(Burnd, SixtyFourParallelGetsOneWinner) {
  TempDir dir;
  // Allows 256 connections, above the 64 readers of each round.
  Burnd server(dir, {"--max-connections", "256"});
  const int kRounds = from_env("BURND_RACE_ROUNDS", 20);
  // Each round uploads a fresh blob under its own seed, then 64 threads GET it at once. Exactly
  // one may get 200, and the other 63 must get 410.
  for (int round = 0; round < kRounds; ++round) {
    const auto id =
        burnd_e2e::upload(server.port(), random_bytes(100, static_cast<unsigned>(round)), 60);
    ASSERT_TRUE(id);
    std::atomic<int> ok{0};
    std::atomic<int> gone{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 64; ++i) {
      readers.emplace_back([&] {
        // A 200 adds 1 to ok and a 410 adds 1 to gone. Any other status adds 1000 to gone, so a
        // single 503 would make gone 1062 and fail the check.
        const int status = burnd_e2e::retrieve(server.port(), *id).status;
        (status == 200 ? ok : gone).fetch_add(status == 200 || status == 410 ? 1 : 1000);
      });
    }
    for (auto& t : readers) {
      t.join();
    }
    ASSERT_EQ(ok.load(), 1) << "round " << round;
    ASSERT_EQ(gone.load(), 63) << "round " << round;
  }
}

// Sweeps every second. short_lived has a 1 s TTL and is never read; read_early has a 3 s TTL and
// is burned at once, so its second GET gets 410.
TEST(Burnd, ExpiryTombstoneAndSweep) {
  TempDir dir;
  Burnd server(dir, {"--sweep-interval", "1"});
  const auto short_lived = burnd_e2e::upload(server.port(), "soon gone", 1);
  const auto read_early = burnd_e2e::upload(server.port(), "read early", 3);
  ASSERT_TRUE(short_lived && read_early);
  EXPECT_EQ(burnd_e2e::retrieve(server.port(), *read_early).status, 200);
  EXPECT_EQ(burnd_e2e::retrieve(server.port(), *read_early).status, 410);
  // After 2.1 s, past the 1 s TTL and at least one sweep, the unread blob answers 404, not 410.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(burnd_e2e::retrieve(server.port(), *short_lived).status, 404);
  // The total is now about 3.6 s since upload, past read_early's 3 s TTL.
  std::this_thread::sleep_for(1500ms);
  // At the blob's original expiry, "it was read" becomes "no such blob".
  EXPECT_EQ(burnd_e2e::retrieve(server.port(), *read_early).status, 404);
  EXPECT_EQ(server.metric("burnd_blobs_stored"), 0);
  // Only short_lived counts as an expiry; read_early was burned before its TTL ran out.
  EXPECT_EQ(server.metric("burnd_expiries_total"), 1);
}

// A chunked upload with no declared size. A writer thread sends 64 KiB chunks toward 100 MiB while
// the main thread waits for the reply. The server must answer 413 for the 1 MiB limit long before
// the writer is done.
TEST(Burnd, UnsizedUploadStoppedAtTheLimit) {
  TempDir dir;
  Burnd server(dir, {"--max-body-bytes", "1048576"});
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::atomic<std::uint64_t> sent{0};
  std::thread writer([&] {
    std::string head =
        "POST /store/v2/burn_secret HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string piece(65536, 'A');
    char size_line[32];
    // Chunked encoding takes the size in hex, so 65536 gives '10000\r\n'.
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    const std::string chunk = std::string(size_line, static_cast<std::size_t>(n)) + piece + "\r\n";
    // Once the server stops reading and the buffers fill, the 10 s send timeout ends the writer
    // with a short send instead of blocking forever.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // 100 << 20 is 100 MiB. sent counts payload bytes only, not size lines or CRLFs.
    while (sent < (std::uint64_t{100} << 20)) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(chunk.size())) {
        return;
      }
      sent += piece.size();
    }
    ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  });
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string raw;
  char buf[4096];
  // Reads until the server closes or the 30 s receive timeout passes.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 413") << raw;
  EXPECT_NE(raw.find("larger than this server takes (1048576 bytes of body)"), std::string::npos);
  // The server stopped reading near the limit, not after 100 MB.
  EXPECT_LT(sent.load(), std::uint64_t{40} << 20);
  EXPECT_EQ(server.metric("burnd_blobs_stored"), 0);
}

// Holds 1000 idle connections, plus one that drips a byte every 50 ms into a declared 100000-byte
// body. A real seal and open must still finish within 2 s.
TEST(Burnd, IdleAndDrippingConnectionsDoNotStopAClient) {
  TempDir dir;
  Burnd server(dir, {"--max-connections", "1100", "--idle-timeout", "60"});
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Even connections send only a request line, which leaves the server waiting for headers; odd
    // ones send nothing.
    if (i % 2 == 0) {
      ::send(fd, "POST /store/v2/burn_secret HTTP/1.1\r\n", 37, MSG_NOSIGNAL);
    }
    idle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const std::string head =
        "POST /store/v2/burn_secret HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    while (!stop) {
      ::send(fd, "A", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
  });
  // Gives the server time to accept the crowd before timing starts.
  std::this_thread::sleep_for(500ms);
  const auto t0 = std::chrono::steady_clock::now();
  const Link link = seal_upload(server, "through the crowd");
  const auto opened = run_tool({"open", "--url", link.url, "--key", link.key});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(opened.out, "through the crowd") << opened.err;
  EXPECT_LT(took, 2s);
  stop = true;
  dripper.join();
  for (const int fd : idle) {
    ::close(fd);
  }
}

TEST(Burnd, PerClientLimitsAnswer429WithRetryAfter) {
  TempDir dir;
  Burnd server(dir, {"--limit-uploads", "2", "--limit-retrievals", "3", "--limit-misses", "1",
                     "--trust-proxy", "127.0.0.1/32"});
  const std::string body = R"({"ciphertext":"aGVsbG8=","ttl_seconds":60})";
  const auto post = [&](const std::string& forwarded) {
    return burnd_e2e::request(server.port(), "POST", "/store/v2/burn_secret",
                              forwarded.empty() ? "" : "X-Forwarded-For: " + forwarded + "\r\n",
                              body);
  };
  EXPECT_EQ(post("198.51.100.1").status, 201);
  EXPECT_EQ(post("203.0.113.9, 198.51.100.1").status, 201);  // a forged hop changes nothing
  const Reply refused = post("198.51.100.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "30");
  EXPECT_NE(refused.body.find("too many uploads"), std::string::npos);
  EXPECT_EQ(post("198.51.100.2").status, 201);  // another client behind the proxy

  const std::string unknown = "/store/v2/burn_secret/" + std::string(22, 'Q');
  // With --limit-misses 1, the first GET of an unknown id is a plain 404, and a second one from
  // the same sender is refused with a longer Retry-After than uploads get.
  EXPECT_EQ(burnd_e2e::request(server.port(), "GET", unknown).status, 404);
  const Reply guessing = burnd_e2e::request(server.port(), "GET", unknown);
  EXPECT_EQ(guessing.status, 429);
  EXPECT_EQ(guessing.header("Retry-After"), "60");
  EXPECT_EQ(server.metric("burnd_refusals_total{reason=\"rate_uploads\"}"), 1);
  EXPECT_EQ(server.metric("burnd_refusals_total{reason=\"rate_misses\"}"), 1);
}

// Runs kKills server lives on one directory, each ended by SIGKILL during traffic from 8 clients.
// A final server must answer 410 for every id that got a 200 and return the exact bytes for every
// id never asked for. An id whose GET was in flight may be in either state.
TEST(Burnd, SigkillKeepsEveryAnsweredPromise) {
  TempDir dir;
  const int kKills = from_env("BURND_KILLS", 3);
  std::map<std::string, std::string> stored;  // id -> blob, for every 201
  std::set<std::string> given;                // ids answered 200
  std::set<std::string> asked;                // ids whose GET went out, answered or not
  for (int kill = 0; kill < kKills; ++kill) {
    Burnd server(dir);
    std::mutex mutex;
    std::atomic<bool> down{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        for (unsigned n = 0; !down; ++n) {
          const std::string blob =
              random_bytes(200 + n % 300, static_cast<unsigned>(c * 100000) + n);
          if (const auto id = burnd_e2e::upload(server.port(), blob, 3600)) {
            std::lock_guard lock(mutex);
            stored[*id] = blob;
          }
          // Only odd n retrieve, so uploads outpace retrievals and ids that were never asked
          // remain for the final check.
          if (n % 2 == 1) {
            std::string victim;
            {
              std::lock_guard lock(mutex);
              for (const auto& [id, b] : stored) {
                if (asked.count(id) == 0) {
                  victim = id;
                  // The id is marked asked before its GET goes out. A kill between send and reply
                  // therefore lands it in the lenient case instead of the must-be-intact case.
                  asked.insert(id);
                  break;
                }
              }
            }
            if (!victim.empty()) {
              const auto got = burnd_e2e::retrieve(server.port(), victim);
              std::lock_guard lock(mutex);
              if (got.status == 200) {
                EXPECT_EQ(got.blob, stored[victim]);
                given.insert(victim);
              }
            }
          }
        }
      });
    }
    // Kill times cycle through 400, 550, 700 and 850 ms as kill % 4 goes from 0 to 3.
    std::this_thread::sleep_for(400ms + 150ms * (kill % 4));
    server.process().signal(SIGKILL);
    // This is set only after the kill, so requests in flight end with a failed connect or status
    // 0, and no 200 is recorded for them.
    down = true;
    for (auto& t : clients) {
      t.join();
    }
  }
  // Reopens the same directory, so this server sees everything the killed ones stored.
  Burnd server(dir);
  // More than 20 stored ids shows that the runs carried real traffic.
  ASSERT_GT(stored.size(), 20u);
  for (const auto& [id, blob] : stored) {
    const auto got = burnd_e2e::retrieve(server.port(), id);
    if (given.count(id) != 0) {
      EXPECT_TRUE(got.status == 410) << "given before the kill, then " << got.status;
    } else if (asked.count(id) != 0) {
      // Asked when the server died: burned with its reply lost, or still there.
      EXPECT_TRUE(got.status == 410 || (got.status == 200 && got.blob == blob)) << got.status;
    } else {
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.blob, blob);
    }
  }
}

// SIGTERM must make the server exit 0 within 10 s and log its stop line. A new server on the same
// directory must still return the blob.
TEST(Burnd, SigtermDrainsAndKeepsTheStore) {
  TempDir dir;
  std::optional<std::string> id;
  {
    Burnd server(dir);
    id = burnd_e2e::upload(server.port(), "survives a restart", 600);
    ASSERT_TRUE(id);
    const auto t0 = std::chrono::steady_clock::now();
    server.process().signal(SIGTERM);
    EXPECT_EQ(server.process().wait(11s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_NE(server.process().err().find("orvane-burnd: stopped\n"), std::string::npos);
  }
  EXPECT_FALSE(e2e::file_exists(dir.file("blobs.db-wal")));  // closed cleanly
  Burnd again(dir);
  EXPECT_EQ(burnd_e2e::retrieve(again.port(), *id).blob, "survives a restart");
}

TEST(Burnd, LogLinesNameTheRouteNeverTheId) {
  TempDir dir;
  Burnd server(dir);
  const auto id = burnd_e2e::upload(server.port(), "logged", 60);
  ASSERT_TRUE(id);
  burnd_e2e::retrieve(server.port(), *id);
  burnd_e2e::request(server.port(), "GET", "/store/v2/burn_secret/" + *id + "?x=" + *id);
  // Lets the server write its access lines before stderr is read.
  std::this_thread::sleep_for(200ms);
  const auto l = lines(server.process().err());
  ASSERT_GE(l.size(), 4u);
  // l[0] is the startup line; the three access lines follow it.
  EXPECT_EQ(l[0].substr(0, 31), "orvane-burnd: listening on port");
  const std::regex line(R"((POST|GET) /store/v2/burn_secret(/:id)? (201|200|410) [0-9]+ [0-9]+ms)");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(std::regex_match(l[i], line)) << l[i];
  }
}

// Each bad flag must stop the binary before it serves, with exactly the listed message.
TEST(Burnd, FlagsAreCheckedBeforeAnythingStarts) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--frobnicate"}, "orvane-burnd: unknown flag '--frobnicate'\n"},
      {{"--listen"}, "orvane-burnd: flag '--listen' requires a value\n"},
      {{"--listen", "localhost:80"},
       "orvane-burnd: 'localhost:80' is not ADDR:PORT with a numeric address\n"},
      {{"--limit-uploads", "-1"},
       "orvane-burnd: flag '--limit-uploads' takes a whole number from 0 to 4294967295, not "
       "'-1'\n"},
      {{"--trust-proxy", "10.0.0.0/40"},
       "orvane-burnd: '10.0.0.0/40' has a prefix longer than its address\n"},
      {{"--admin-listen", "0.0.0.0:9000"},
       "orvane-burnd: --admin-listen 0.0.0.0:9000 is not a loopback address; add "
       "--admin-allow-remote to serve metrics there\n"},
      {{"--tls-cert", "c.pem"}, "orvane-burnd: --tls-cert and --tls-key go together\n"},
      {{"--store", "memory:"},
       "orvane-burnd: --store takes sqlite:PATH, redis://HOST:PORT/DB or redis+unix:///PATH, "
       "not 'memory:'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{BURND_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    e2e::Process p(argv);
    const auto status = p.wait(10s);
    // Flag errors exit with 2; the unsupported --store value exits with 1.
    const bool is_store = c.args[0] == "--store";
    EXPECT_EQ(status, is_store ? 1 : 2);
    EXPECT_EQ(p.err(), c.err);
  }
  // --version prints to stdout and exits 0.
  e2e::Process version({BURND_PATH, "--version"});
  EXPECT_EQ(version.wait(10s), 0);
  EXPECT_EQ(version.out(), "orvane-burnd 0.1.0\n");
}

}  // namespace

namespace {

TEST(Burnd, ServesHttpsWithItsOwnCertificate) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem");
  const std::string key = dir.file("key.pem");
  // The IP subjectAltName lets a verifying client match the certificate to 127.0.0.1.
  e2e::Process openssl({OPENSSL_PATH, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(openssl.wait(30s), 0) << openssl.err();
  Burnd server(dir, {"--tls-cert", cert, "--tls-key", key});
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());

  // The client verifies the server: a throwaway certificate that no root vouches for gets no
  // upload.
  const auto refused = run_tool({"seal", "--message", "x", "--upload", url});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "error: upload failed: SSL peer certificate or SSH remote key was not OK: SSL "
            "certificate problem: self-signed certificate\n");

  // A client that trusts it: upload, burn, then gone, all over TLS.
  const std::string script = R"(
import http.client, json, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
def call(method, path, body=None):
    c = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[1]), context=ctx, timeout=20)
    c.request(method, path, body, {"Content-Type": "application/json"})
    r = c.getresponse()
    return r.status, r.read().decode()
s, b = call("POST", "/store/v2/burn_secret", '{"ciphertext":"c2VjcmV0","ttl_seconds":60}')
path = "/store/v2/burn_secret/" + json.loads(b)["id"]
print(s, call("GET", path), call("GET", path)[0])
)";
  // The port and the certificate path reach the script as argv[1] and argv[2]. It prints the
  // upload status, the first GET's status and body, and the second GET's status.
  e2e::Process client({PYTHON3_PATH, "-c", script, std::to_string(server.port()), cert});
  ASSERT_EQ(client.wait(30s), 0) << client.err();
  EXPECT_EQ(client.out(), "201 (200, '{\"ciphertext\":\"c2VjcmV0\"}') 410\n");
}

}  // namespace
