#include "burnd/server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "burnd/limits.hpp"
#include "burnd/metrics.hpp"
#include "burnd/wire.hpp"
#include "platform/crypto.hpp"
#include "platform/random.hpp"

namespace burnd {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// One line on standard error in one write, so that lines of threads never interleave.
void log_line(std::string line) {
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Threads that run store calls, so that the HTTP threads never wait on a commit.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      m_threads.emplace_back([this] { run(); });
    }
  }
  ~WorkerPool() { stop(); }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) {
      if (t.joinable()) {
        t.join();
      }
    }
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
      if (m_jobs.empty()) {
        return;
      }
      auto job = std::move(m_jobs.front());
      m_jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

struct Reply {
  unsigned status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::optional<std::uint32_t> retry_after;
  const char* allow = nullptr;  // the Allow header of a 405
};

enum class Stage { fresh, reading, waiting, ready, answered };

// What the server keeps of one request between the library's calls.
struct Request {
  Clock::time_point started = Clock::now();
  std::string method;
  Route route = Route::not_found;
  std::string id;
  std::string client;
  Stage stage = Stage::fresh;
  std::string body;
  std::uint64_t reserved = 0;      // of the in-flight body budget
  std::optional<Refusal> overrun;  // too_large or busy: the body is dropped, the reply says why
  Reply reply;
  unsigned status = 0;
  std::size_t bytes_out = 0;
  MHD_Connection* connection = nullptr;
};

std::optional<std::string_view> header(MHD_Connection* c, const char* name) {
  const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string_view(value);
}

std::string peer_address(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) {
    return "unknown";
  }
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

MHD_Result queue(Request& req, const Reply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) {
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", reply.content_type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  if (reply.retry_after) {
    MHD_add_response_header(response, "Retry-After", std::to_string(*reply.retry_after).c_str());
  }
  if (reply.allow != nullptr) {
    MHD_add_response_header(response, "Allow", reply.allow);
  }
  const MHD_Result queued = MHD_queue_response(req.connection, reply.status, response);
  MHD_destroy_response(response);
  if (queued == MHD_YES) {
    req.status = reply.status;
    req.bytes_out = reply.body.size();
    req.stage = Stage::answered;
  }
  return queued;
}

const char* reason_phrase(unsigned status) {
  switch (status) {
    case 413:
      return "Payload Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// A whole HTTP/1.1 reply with the headers every reply carries, for the one case where it is
// written on the socket past the library.
std::string raw_reply(const Reply& reply) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) +
                    "\r\nConnection: close\r\nContent-Type: " + reply.content_type +
                    "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                    "Referrer-Policy: no-referrer\r\n";
  if (reply.retry_after) {
    out += "Retry-After: " + std::to_string(*reply.retry_after) + "\r\n";
  }
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
  return out;
}

Reply json_reply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply error_reply(unsigned status, std::string_view sentence) {
  return json_reply(status, error_body(sentence));
}

Reply store_failure(const StoreError& e, Metrics& metrics) {
  if (e.fault == StoreFault::full) {
    metrics.refused(Refusal::quota);
    return error_reply(507, "the server's storage is full; try again later or ask its operator");
  }
  metrics.refused(Refusal::store_unavailable);
  Reply r = error_reply(503, "the server's storage does not answer; try again in a minute");
  r.retry_after = 60;
  return r;
}

// A new id: 16 random bytes in base64url without padding.
std::string new_id() {
  std::array<std::uint8_t, 16> bytes{};
  platform::os_random().fill(bytes);
  std::string id = base::b64::encode(bytes, base::b64::Alphabet::UrlSafe);
  id.resize(kIdChars);
  return id;
}

IdHash hash_id(std::string_view id) {
  const base::Bytes32 digest =
      platform::sha256(base::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
  IdHash out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

}  // namespace

struct Server::State {
  Config config;
  bool tls;
  BlobStore& store;
  Metrics metrics;
  RateLimiter uploads;
  RateLimiter retrievals;
  RateLimiter misses;
  std::atomic<std::uint64_t> inflight_body{0};
  std::atomic<std::int64_t> active{0};
  std::string tls_cert;
  std::string tls_key;
  MHD_Daemon* daemon = nullptr;
  MHD_Daemon* admin = nullptr;
  std::unique_ptr<WorkerPool> workers;
  std::mutex sweep_mutex;
  std::condition_variable sweep_wake;
  bool sweep_stop = false;
  std::thread sweeper;

  State(const Config& c, BlobStore& s)
      : config(c),
        tls(c.tls_cert.has_value()),
        store(s),
        uploads(c.limit_uploads, c.max_addresses),
        retrievals(c.limit_retrievals, c.max_addresses),
        misses(c.limit_misses, c.max_addresses) {}

  // Runs `work` on a store worker with the connection suspended; resumes it with the reply.
  void dispatch(Request& req, std::function<Reply()> work) {
    req.stage = Stage::waiting;
    MHD_suspend_connection(req.connection);
    workers->post([this, &req, work = std::move(work)] {
      req.reply = work();
      req.stage = Stage::ready;
      MHD_resume_connection(req.connection);
    });
  }

  Reply upload(const std::string& body) {
    auto parsed = parse_upload(body, config.max_ttl_seconds);
    if (!parsed) {
      metrics.refused(Refusal::bad_request);
      return error_reply(400, parsed.error());
    }
    const std::int64_t now = wall_seconds();
    const std::int64_t expires_at = now + static_cast<std::int64_t>(parsed->ttl_seconds);
    const std::string_view blob(reinterpret_cast<const char*>(parsed->blob.data()),
                                parsed->blob.size());
    // An id collides with one in use only by a fault of the random source; a few draws are
    // still cheaper than a wrong answer.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string id = new_id();
      const auto t0 = Clock::now();
      auto put = store.put(hash_id(id), blob, expires_at, now);
      metrics.store_call(std::chrono::duration<double>(Clock::now() - t0).count());
      if (put) {
        return json_reply(201, created_body(id, expires_at));
      }
      if (put.error().fault != StoreFault::collision) {
        return store_failure(put.error(), metrics);
      }
    }
    return store_failure({StoreFault::unavailable, "no free id"}, metrics);
  }

  Reply retrieve(const std::string& id, const std::string& client, bool head) {
    const IdHash hash = hash_id(id);
    const std::int64_t now = wall_seconds();
    BlobState state = BlobState::absent;
    std::string blob;
    const auto t0 = Clock::now();
    if (head) {
      auto peeked = store.peek(hash, now);
      if (!peeked) {
        return store_failure(peeked.error(), metrics);
      }
      state = *peeked;
    } else {
      auto taken = store.take(hash, now);
      if (!taken) {
        return store_failure(taken.error(), metrics);
      }
      state = taken->state;
      blob = std::move(taken->ciphertext);
    }
    metrics.store_call(std::chrono::duration<double>(Clock::now() - t0).count());
    switch (state) {
      case BlobState::present:
        if (head) {
          return json_reply(200, "{}");
        }
        metrics.burned();
        return json_reply(
            200, retrieved_body(base::ByteView(reinterpret_cast<const std::uint8_t*>(blob.data()),
                                               blob.size())));
      case BlobState::burned:
        return error_reply(410, "this blob was already read once and is gone");
      case BlobState::absent:
        break;
    }
    misses.take(client, steady_ms());
    return error_reply(404, "no such blob: it never existed, has expired, or was read long ago");
  }

  MHD_Result first_call(Request& req, MHD_Connection* c, const char* url) {
    const RouteMatch match = match_route(req.method, url);
    req.route = match.route;
    req.id = std::string(match.id);
    req.client =
        client_address(peer_address(c), header(c, "X-Forwarded-For"), config.trusted_proxies);
    if (match.route == Route::not_found) {
      return queue(req, error_reply(404,
                                    "no such path: the API is POST /store/v2/burn_secret "
                                    "and GET /store/v2/burn_secret/ID"));
    }
    if (match.route == Route::not_allowed) {
      Reply r = error_reply(405, "this path does not take that method");
      r.allow = std::string_view(url) == kStorePath ? "POST" : "GET, HEAD";
      return queue(req, r);
    }
    if (match.route == Route::upload) {
      if (auto wait = uploads.take(req.client, steady_ms())) {
        metrics.refused(Refusal::rate_uploads);
        Reply r = error_reply(429, "too many uploads from your address; try again later");
        r.retry_after = *wait;
        return queue(req, r);
      }
      const auto length = header(c, "Content-Length");
      if (length && header(c, "Transfer-Encoding")) {
        metrics.refused(Refusal::bad_request);
        return queue(req, error_reply(400,
                                      "a request may not have both Content-Length and "
                                      "Transfer-Encoding"));
      }
      if (length) {
        const std::uint64_t size = std::strtoull(std::string(*length).c_str(), nullptr, 10);
        if (size > config.max_body_bytes) {
          metrics.refused(Refusal::too_large);
          return queue(req, too_large_reply());
        }
        if (!reserve(req, size)) {
          return queue(req, busy_reply());
        }
      }
      req.stage = Stage::reading;
      return MHD_YES;
    }
    // A retrieval.
    const bool head = req.method == "HEAD";
    if (!head && !config.allow_previews) {
      const RetrievalHeaders h{header(c, "User-Agent"),     header(c, "Accept"),
                               header(c, "Range"),          header(c, "Sec-Fetch-Mode"),
                               header(c, "Sec-Fetch-Dest"), header(c, "Sec-Purpose"),
                               header(c, "Purpose"),        header(c, "X-Moz")};
      if (const auto reason = preview_reason(h)) {
        metrics.refused(Refusal::preview);
        return queue(req, error_reply(403, std::string(*reason) +
                                               ", so the blob was not read; open the link "
                                               "with orvane-elite open --url"));
      }
    }
    const std::int64_t now_ms = steady_ms();
    if (auto wait = misses.exhausted(req.client, now_ms)) {
      metrics.refused(Refusal::rate_misses);
      Reply r = error_reply(429,
                            "too many retrievals of unknown blobs from your address; "
                            "try again later");
      r.retry_after = *wait;
      return queue(req, r);
    }
    if (auto wait = retrievals.take(req.client, now_ms)) {
      metrics.refused(Refusal::rate_retrievals);
      Reply r = error_reply(429, "too many retrievals from your address; try again later");
      r.retry_after = *wait;
      return queue(req, r);
    }
    dispatch(req, [this, &req, head] { return retrieve(req.id, req.client, head); });
    return MHD_YES;
  }

  Reply too_large_reply() const {
    return error_reply(413, "the upload is larger than this server takes (" +
                                std::to_string(config.max_body_bytes) + " bytes of body)");
  }

  Reply busy_reply() {
    metrics.refused(Refusal::busy);
    Reply r = error_reply(503, "the server is taking in too many uploads; try again in a minute");
    r.retry_after = 60;
    return r;
  }

  bool reserve(Request& req, std::uint64_t bytes) {
    const std::uint64_t before = inflight_body.fetch_add(bytes);
    if (before + bytes > config.max_inflight_bytes) {
      inflight_body.fetch_sub(bytes);
      return false;
    }
    req.reserved += bytes;
    return true;
  }

  MHD_Result body_piece(Request& req, const char* data, std::size_t size) {
    if (req.overrun) {
      return MHD_YES;  // dropped: the reply is decided
    }
    const std::uint64_t want = req.body.size() + size;
    if (want > config.max_body_bytes) {
      req.overrun = Refusal::too_large;
    } else if (want > req.reserved && !reserve(req, want - req.reserved)) {
      req.overrun = Refusal::busy;
    }
    if (!req.overrun) {
      req.body.append(data, size);
      return MHD_YES;
    }
    release_body(req);
    metrics.refused(*req.overrun);
    // The library (0.9.75) takes a reply only right after the headers or once the whole body
    // is in, and reading on to the end of an unannounced body could take forever. So the reply
    // is written on the socket here and the connection closed: the rest is never read. Over
    // TLS the bytes would have to go through the library's session, so there the connection
    // is only closed.
    if (!tls) {
      const Reply reply = overrun_reply(req);
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(req.connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) {
        const std::string raw = raw_reply(reply);
        const ssize_t n =
            ::send(info->connect_fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(info->connect_fd, SHUT_WR);
        if (n == static_cast<ssize_t>(raw.size())) {
          req.status = reply.status;
          req.bytes_out = reply.body.size();
        }
      }
    }
    req.stage = Stage::answered;
    return MHD_NO;
  }

  Reply overrun_reply(const Request& req) const {
    if (req.overrun == Refusal::too_large) {
      return too_large_reply();
    }
    Reply r = error_reply(503, "the server is taking in too many uploads; try again in a minute");
    r.retry_after = 60;
    return r;
  }

  void release_body(Request& req) {
    base::wipe(std::span<char>(req.body.data(), req.body.size()));
    req.body.clear();
    req.body.shrink_to_fit();
    inflight_body.fetch_sub(req.reserved);
    req.reserved = 0;
  }

  MHD_Result handle(MHD_Connection* c, const char* url, const char* method, const char* upload_data,
                    std::size_t* upload_data_size, void** con_cls) {
    auto* req = static_cast<Request*>(*con_cls);
    if (req == nullptr) {
      req = new Request;
      req->method = method;
      req->connection = c;
      *con_cls = req;
      active.fetch_add(1);
      return first_call(*req, c, url);
    }
    switch (req->stage) {
      case Stage::ready:
        return queue(*req, req->reply);
      case Stage::reading:
        if (*upload_data_size > 0) {
          const MHD_Result r = body_piece(*req, upload_data, *upload_data_size);
          *upload_data_size = 0;
          return r;
        }
        if (req->overrun) {
          return queue(*req, overrun_reply(*req));
        }
        dispatch(*req, [this, req] {
          Reply r = upload(req->body);
          release_body(*req);
          return r;
        });
        return MHD_YES;
      case Stage::fresh:
      case Stage::waiting:
      case Stage::answered:
        *upload_data_size = 0;
        return MHD_YES;
    }
    return MHD_NO;
  }

  void completed(MHD_Connection*, void** con_cls) {
    auto* req = static_cast<Request*>(*con_cls);
    if (req == nullptr) {
      return;
    }
    *con_cls = nullptr;
    release_body(*req);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - req->started).count();
    const std::string_view route = route_label(req->route);
    metrics.request(req->method, route, req->status);
    // Never the id, the URL or a body: an id is the capability to read its blob.
    log_line(req->method + " " + std::string(route) + " " + std::to_string(req->status) + " " +
             std::to_string(req->bytes_out) + " " + std::to_string(ms) + "ms");
    delete req;
    active.fetch_sub(1);
  }

  void sweep_loop() {
    std::unique_lock lock(sweep_mutex);
    for (;;) {
      if (sweep_wake.wait_for(lock, std::chrono::seconds(config.sweep_interval_seconds),
                              [&] { return sweep_stop; })) {
        return;
      }
      lock.unlock();
      if (auto expired = store.sweep(wall_seconds())) {
        metrics.expired(*expired);
      } else {
        log_line("orvane-burnd: sweep failed: " + expired.error().message);
      }
      lock.lock();
    }
  }

  MHD_Result admin_handle(MHD_Connection* c, const char* url, const char* method) {
    Request req;
    req.connection = c;
    const std::string_view path = url;
    if (std::string_view(method) != "GET") {
      return queue(req, error_reply(405, "the admin paths take GET"));
    }
    if (path == "/healthz") {
      return queue(req, json_reply(200, R"({"status":"ok"})"));
    }
    if (path == "/readyz") {
      if (auto ping = store.ping(); !ping) {
        return queue(req, error_reply(503, "the store does not answer"));
      }
      return queue(req, json_reply(200, R"({"status":"ready"})"));
    }
    if (path == "/metrics") {
      std::optional<Usage> usage;
      if (auto u = store.usage()) {
        usage = *u;
      }
      Reply r = json_reply(200, metrics.render(usage));
      r.content_type = "text/plain; version=0.0.4";
      return queue(req, r);
    }
    return queue(req, error_reply(404, "the admin paths are /healthz, /readyz and /metrics"));
  }
};

namespace {

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char*, const char* upload_data, std::size_t* upload_data_size,
                      void** con_cls) {
  return static_cast<Server::State*>(cls)->handle(c, url, method, upload_data, upload_data_size,
                                                  con_cls);
}

void on_completed(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode) {
  static_cast<Server::State*>(cls)->completed(c, con_cls);
}

MHD_Result on_admin(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                    const char*, std::size_t* upload_data_size, void** con_cls) {
  if (*con_cls == nullptr) {
    *con_cls = cls;  // answered on the next call, once any body is in
    return MHD_YES;
  }
  *upload_data_size = 0;
  return static_cast<Server::State*>(cls)->admin_handle(c, url, method);
}

struct SocketAddress {
  sockaddr_storage storage{};
  bool v6 = false;
};

base::Result<SocketAddress, std::string> socket_address(const std::string& text) {
  auto hp = parse_host_port(text);
  if (!hp) {
    return base::unexpected(hp.error());
  }
  SocketAddress out;
  if (hp->host.find(':') == std::string::npos) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(hp->port);
    inet_pton(AF_INET, hp->host.c_str(), &sin->sin_addr);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(hp->port);
    inet_pton(AF_INET6, hp->host.c_str(), &sin6->sin6_addr);
    out.v6 = true;
  }
  return out;
}

base::Result<std::string, std::string> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::unexpected("cannot read " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint16_t bound_port(MHD_Daemon* d) {
  if (d == nullptr) {
    return 0;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
  return info == nullptr ? 0 : info->port;
}

}  // namespace

base::Result<std::unique_ptr<Server>, std::string> Server::start(const Config& config,
                                                                 BlobStore& store) {
  auto state = std::make_unique<State>(config, store);
  State& s = *state;
  auto address = socket_address(config.listen);
  if (!address) {
    return base::unexpected("--listen " + address.error());
  }
  const bool tls = config.tls_cert.has_value();
  if (tls) {
    auto cert = read_whole(*config.tls_cert);
    auto key = read_whole(*config.tls_key);
    if (!cert || !key) {
      return base::unexpected(std::string("--tls-cert and --tls-key: ") +
                              (!cert ? cert.error() : key.error()));
    }
    s.tls_cert = std::move(cert).value();
    s.tls_key = std::move(key).value();
  }
  unsigned threads = config.threads;
  if (threads == 0) {
    threads = std::max(2U, std::thread::hardware_concurrency());
  }
  s.workers = std::make_unique<WorkerPool>(config.store_workers);
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC;
  if (address->v6) {
    flags |= MHD_USE_IPv6;
  }
  if (tls) {
    flags |= MHD_USE_TLS;
  }
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_SOCK_ADDR, 0, &address->storage},
      {MHD_OPTION_THREAD_POOL_SIZE, threads, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, config.max_connections, nullptr},
      {MHD_OPTION_PER_IP_CONNECTION_LIMIT, config.per_address_connections, nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, config.idle_timeout_seconds, nullptr},
      // Headers and the read buffer of a connection: all a request's headers must fit.
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, tls ? 64 * 1024 : 32 * 1024, nullptr},
      {MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024, nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&on_completed), &s},
  };
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, s.tls_cert.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, s.tls_key.data()});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &on_request, &s, MHD_OPTION_ARRAY,
                              options.data(), MHD_OPTION_END);
  if (s.daemon == nullptr) {
    return base::unexpected(
        "cannot serve on " + config.listen +
        (tls ? " (is the TLS certificate and key a PEM pair?)" : " (is the address in use?)"));
  }
  if (config.admin_listen) {
    auto admin_address = socket_address(*config.admin_listen);
    if (!admin_address) {
      return base::unexpected("--admin-listen " + admin_address.error());
    }
    s.admin = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (admin_address->v6 ? MHD_USE_IPv6 : 0), 0,
        nullptr, nullptr, &on_admin, &s, MHD_OPTION_SOCK_ADDR, &admin_address->storage,
        MHD_OPTION_CONNECTION_LIMIT, 64U, MHD_OPTION_CONNECTION_TIMEOUT, 10U, MHD_OPTION_END);
    if (s.admin == nullptr) {
      MHD_stop_daemon(s.daemon);
      s.daemon = nullptr;
      return base::unexpected("cannot serve the admin paths on " + *config.admin_listen);
    }
  }
  s.sweeper = std::thread([&s] { s.sweep_loop(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Server::~Server() {
  drain(0);
}

std::uint16_t Server::port() const {
  return bound_port(m_state->daemon);
}

std::uint16_t Server::admin_port() const {
  return bound_port(m_state->admin);
}

void Server::drain(unsigned seconds) {
  State& s = *m_state;
  if (s.daemon == nullptr) {
    return;
  }
  const MHD_socket listener = MHD_quiesce_daemon(s.daemon);
  if (listener != MHD_INVALID_SOCKET) {
    ::close(listener);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (s.active.load() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Requests still waiting on the store are let finish, so that no connection stays suspended
  // when the library stops.
  s.workers->stop();
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  if (s.admin != nullptr) {
    MHD_stop_daemon(s.admin);
    s.admin = nullptr;
  }
  {
    std::lock_guard lock(s.sweep_mutex);
    s.sweep_stop = true;
  }
  s.sweep_wake.notify_all();
  if (s.sweeper.joinable()) {
    s.sweeper.join();
  }
}

}  // namespace burnd
