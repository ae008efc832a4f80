// The HTTP client over libcurl, opened with dlopen on the first request: linking it would slow the
// start of every run, and only the network commands need it. The Windows build links it
// statically instead.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "base/try.hpp"
#include "platform/http.hpp"
#include "platform/transfer_pace.hpp"

namespace platform {
namespace {

// A reply is held whole in memory; a server that sends more than this is treated as broken.
constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  long ssl_options;  // CURLOPT_SSL_OPTIONS, when not 0
};

#ifndef _WIN32

template <class F>
void resolve(void* library, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  if (out == nullptr && missing.empty()) {
    missing = name;
  }
}

#endif

base::Result<Curl, std::string> load() {
#ifdef _WIN32
  // Linked in. Its OpenSSL knows no Windows certificate location of its own: the roots come
  // from the system's store, as every other Windows program's do.
  Curl c{&::curl_global_init,   &::curl_easy_init,        &::curl_easy_setopt,
         &::curl_easy_perform,  &::curl_easy_getinfo,     &::curl_easy_cleanup,
         &::curl_easy_strerror, &::curl_slist_append,     &::curl_slist_free_all,
         &::curl_multi_init,    &::curl_multi_add_handle, &::curl_multi_remove_handle,
         &::curl_multi_perform, &::curl_multi_poll,       &::curl_multi_info_read,
         &::curl_multi_cleanup, CURLSSLOPT_NATIVE_CA};
#else
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return base::unexpected("cannot load libcurl: " +
                            std::string(why != nullptr ? why : "unknown error"));
  }
  Curl c{};
  std::string missing;
  resolve(library, "curl_global_init", c.global_init, missing);
  resolve(library, "curl_easy_init", c.easy_init, missing);
  resolve(library, "curl_easy_setopt", c.easy_setopt, missing);
  resolve(library, "curl_easy_perform", c.easy_perform, missing);
  resolve(library, "curl_easy_getinfo", c.easy_getinfo, missing);
  resolve(library, "curl_easy_cleanup", c.easy_cleanup, missing);
  resolve(library, "curl_easy_strerror", c.easy_strerror, missing);
  resolve(library, "curl_slist_append", c.slist_append, missing);
  resolve(library, "curl_slist_free_all", c.slist_free_all, missing);
  resolve(library, "curl_multi_init", c.multi_init, missing);
  resolve(library, "curl_multi_add_handle", c.multi_add_handle, missing);
  resolve(library, "curl_multi_remove_handle", c.multi_remove_handle, missing);
  resolve(library, "curl_multi_perform", c.multi_perform, missing);
  resolve(library, "curl_multi_poll", c.multi_poll, missing);
  resolve(library, "curl_multi_info_read", c.multi_info_read, missing);
  resolve(library, "curl_multi_cleanup", c.multi_cleanup, missing);
  if (!missing.empty()) {
    return base::unexpected("cannot load libcurl: undefined symbol " + missing);
  }
#endif
  // Once per process, before any handle exists (it is not thread-safe, and nothing else runs yet).
  const CURLcode code = c.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return base::unexpected(std::string(c.easy_strerror(code)));
  }
  return c;
}

base::Result<const Curl*, std::string> curl() {
  static const base::Result<Curl, std::string> loaded = load();
  if (!loaded) {
    return base::unexpected(loaded.error());
  }
  return &loaded.value();
}

struct Sink {
  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool sized = false;  // room for a declared length was made
  bool too_large = false;
  bool out_of_memory = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (n > kMaxReplyBytes - sink->body.size()) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  // An exception must not cross libcurl's C frames: that would end the process on the spot.
  try {
    // A body grown piece by piece passes through buffers of up to twice its size while it is
    // copied; room for a declared length is made once instead.
    if (!sink->sized) {
      sink->sized = true;
      curl_off_t length = -1;
      if (sink->curl->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length > 0 && static_cast<std::uint64_t>(length) <= kMaxReplyBytes) {
        sink->body.reserve(static_cast<std::size_t>(length));
      }
    }
    sink->body.append(data, n);
  } catch (const std::bad_alloc&) {
    sink->out_of_memory = true;
    return 0;
  } catch (const std::length_error&) {
    sink->out_of_memory = true;
    return 0;
  }
  return n;
}

// What ends a request from its progress callback: Ctrl+C (when the request is stoppable) and the
// pace rules of its limits, which count from the moment the request is ready to go (connected,
// TLS done), as the connect time-out covers what comes before.
struct Watch {
  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  const std::atomic<bool>* running = nullptr;
  std::optional<TransferPace> pace;
  std::optional<PaceRule> broken;  // the rule that ended the transfer
};

// Called by curl as a request moves data, and at least once a second while it waits (in each
// slice of a stoppable one). Anything but 0 ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* watch = static_cast<Watch*>(user);
  if (watch->running != nullptr && !watch->running->load()) {
    return 1;
  }
  if (watch->pace) {
    curl_off_t ready = 0;
    watch->curl->easy_getinfo(watch->handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
    if (ready > 0) {
      watch->broken = watch->pace->moved(TransferPace::Clock::now(),
                                         static_cast<std::int64_t>(received + sent));
      if (watch->broken) {
        return 1;
      }
    }
  }
  return 0;
}

// Hands every request's progress to `watch`, which must outlive the transfer.
void set_watch(const Curl* c, CURL* h, const HttpLimits& limits, Watch& watch) {
  watch.curl = c;
  watch.handle = h;
  if (limits.total.count() == 0 && limits.stall_bytes > 0) {
    watch.pace.emplace(PaceRule{limits.stall_bytes, limits.stall_time},
                       PaceRule{limits.floor_bytes, limits.floor_time});
  }
  if (watch.running != nullptr || watch.pace) {
    c->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    c->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    c->easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  }
}

// How long a stoppable request waits for its sockets before it looks at the flag again. curl's
// own wait is up to a second, and a signal cuts it short only where the signal lands on the
// waiting thread: not on Windows, whose Ctrl+C handler runs on a thread of its own.
constexpr int kStopCheckMs = 50;

// easy_perform for a request that `running` may stop: the same transfer, driven in slices. When
// the flag is cleared it ends with CURLE_ABORTED_BY_CALLBACK, as the progress callback ends it.
CURLcode perform_stoppable(const Curl* c, CURL* h, const std::atomic<bool>& running) {
  // The multi calls fail only for want of memory (or on handles they did not make).
  const auto cleanup = [c](CURLM* m) { c->multi_cleanup(m); };
  const std::unique_ptr<CURLM, decltype(cleanup)> multi(c->multi_init(), cleanup);
  if (!multi || c->multi_add_handle(multi.get(), h) != CURLM_OK) {
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OUT_OF_MEMORY;
  for (;;) {
    int active = 0;
    if (c->multi_perform(multi.get(), &active) != CURLM_OK) {
      break;
    }
    if (active == 0) {
      int left = 0;
      const CURLMsg* message = c->multi_info_read(multi.get(), &left);
      if (message != nullptr && message->msg == CURLMSG_DONE) {
        result = message->data.result;
      }
      break;
    }
    if (!running.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (c->multi_poll(multi.get(), nullptr, 0, kStopCheckMs, nullptr) != CURLM_OK) {
      break;
    }
  }
  c->multi_remove_handle(multi.get(), h);
  return result;
}

constexpr std::string_view kStopped = "stopped";

// A streamed body handed to curl piece by piece; a failure of the body ends the transfer.
struct BodyFeed {
  HttpBody* body = nullptr;
  bool failed = false;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* feed = static_cast<BodyFeed*>(user);
  const auto n = feed->body->read(std::span(reinterpret_cast<std::uint8_t*>(buffer), size * count));
  if (!n) {
    feed->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

struct StreamSink {
  const Curl* curl = nullptr;
  CURL* handle = nullptr;
  ReplySink* sink = nullptr;
  bool stopped = false;
};

std::size_t on_streamed_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<StreamSink*>(user);
  const std::size_t n = size * count;
  long status = 0;
  s->curl->easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!s->sink->take(static_cast<int>(status), std::string_view(data, n))) {
    s->stopped = true;
    return 0;  // makes curl stop with a write error
  }
  return n;
}

// A curl handle, cleaned up by the library it came from.
struct HandleCleanup {
  const Curl* c;
  void operator()(CURL* h) const { c->easy_cleanup(h); }
};
using Handle = std::unique_ptr<CURL, HandleCleanup>;

base::Result<Handle, std::string> new_handle(const Curl* c) {
  Handle handle(c->easy_init(), HandleCleanup{c});
  if (!handle) {
    return base::unexpected(std::string(c->easy_strerror(CURLE_FAILED_INIT)));
  }
  return handle;
}

// What every request sets alike: where it goes, when it gives up, no redirects, HTTP(S) only and
// verified TLS. `error_detail` (CURL_ERROR_SIZE bytes) takes curl's own words on a failure.
void set_connection(const Curl* c, CURL* h, const std::string& url, const HttpLimits& limits,
                    char* error_detail) {
  c->easy_setopt(h, CURLOPT_URL, url.c_str());
  c->easy_setopt(h, CURLOPT_ERRORBUFFER, error_detail);
  c->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A burn-after-read server refuses to burn for link previews; it tells us from them by name.
  c->easy_setopt(h, CURLOPT_USERAGENT, "orvane-elite/" ORVANE_VERSION);
  if (limits.total.count() > 0) {
    c->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count() * 1000));
  }
  if (limits.connect.count() > 0) {
    c->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count() * 1000));
  }
  c->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  c->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  c->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (c->ssl_options != 0) {
    c->easy_setopt(h, CURLOPT_SSL_OPTIONS, c->ssl_options);
  }
}

// "1 byte", "5000 bytes"; "1 KiB" for a whole number of kibibytes.
std::string byte_amount(curl_off_t bytes) {
  if (bytes > 0 && bytes % 1024 == 0) {
    return std::to_string(bytes / 1024) + " KiB";
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// A failed transfer in curl's words: its code's text, then the detail it gave, if any. One that
// broke a pace rule is said in our words with what had moved: whoever reads it learns whether
// anything came at all.
std::string failure_text(const Curl* c, CURL* h, CURLcode code, const char* error_detail,
                         const Watch& watch) {
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.broken) {
    curl_off_t received = 0;
    curl_off_t sent = 0;
    c->easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
    c->easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
    const auto count = [](curl_off_t n) {
      return std::to_string(n) + (n == 1 ? " byte" : " bytes");
    };
    std::string text = "transfer stalled: less than " + byte_amount(watch.broken->bytes) + " in " +
                       std::to_string(watch.broken->window.count()) + " s, after " +
                       count(received) + " received";
    if (sent > 0) {
      text += " (" + count(sent) + " sent)";
    }
    return text;
  }
  std::string text = c->easy_strerror(code);
  if (error_detail[0] != '\0') {
    text += ": ";
    text += error_detail;
  }
  return text;
}

class CurlHttp final : public Http {
 public:
  /// `running`: when given, a request ends as soon as it is false.
  explicit CurlHttp(const std::atomic<bool>* running = nullptr) : m_running(running) {}

  base::Result<HttpResponse, std::string> request(std::string_view method, const std::string& url,
                                                  std::string_view body,
                                                  std::string_view content_type,
                                                  const HttpLimits& limits) override {
    if (stopped()) {
      return base::unexpected(std::string(kStopped));
    }
    return perform(method, url, content_type, limits, [&](const Curl* c, CURL* h) {
      c->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      c->easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    });
  }

  base::Result<HttpResponse, std::string> request_streamed(std::string_view method,
                                                           const std::string& url, HttpBody& body,
                                                           std::string_view content_type,
                                                           const HttpLimits& limits) override {
    BodyFeed feed{&body};
    auto reply = perform(method, url, content_type, limits, [&](const Curl* c, CURL* h) {
      c->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      c->easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
      c->easy_setopt(h, CURLOPT_READDATA, &feed);
      // Fewer, larger pieces: the body is produced in pieces of about this size anyway.
      c->easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadPiece);
    });
    if (feed.failed) {
      return base::unexpected(std::string("the request body could not be produced"));
    }
    return reply;
  }

 private:
  static constexpr long kUploadPiece = 1L << 20;

  template <class SetBody>
  base::Result<HttpResponse, std::string> perform(std::string_view method, const std::string& url,
                                                  std::string_view content_type,
                                                  const HttpLimits& limits,
                                                  const SetBody& set_body) {
    TRY_ASSIGN(const Curl* c, curl());
    TRY_ASSIGN(const Handle handle, new_handle(c));
    CURL* h = handle.get();

    const auto free_list = [c](curl_slist* l) { c->slist_free_all(l); };
    std::unique_ptr<curl_slist, decltype(free_list)> headers(nullptr, free_list);
    const auto add_header = [&](const std::string& line) {
      if (curl_slist* next = c->slist_append(headers.get(), line.c_str())) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    if (!content_type.empty()) {
      add_header("Content-Type: " + std::string(content_type));
    } else if (method != "GET") {
      // curl would otherwise announce a form; no header at all is what the caller asked for.
      add_header("Content-Type:");
    }
    // No "Expect: 100-continue" round trip for larger bodies: servers that ignore it cost a
    // second of waiting.
    add_header("Expect:");
    const std::string method_text(method);

    Sink sink;
    sink.curl = c;
    sink.handle = h;
    char error_detail[CURL_ERROR_SIZE] = {};
    set_connection(c, h, url, limits, error_detail);
    c->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    c->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    c->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    Watch watch;
    watch.running = m_running;
    set_watch(c, h, limits, watch);
    if (method == "GET") {
      c->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (method == "POST") {
        c->easy_setopt(h, CURLOPT_POST, 1L);
      } else {
        c->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
      }
      set_body(c, h);
    }

    const CURLcode code =
        m_running != nullptr ? perform_stoppable(c, h, *m_running) : c->easy_perform(h);
    if (sink.out_of_memory) {
      return base::unexpected(std::string("out of memory"));
    }
    if (sink.too_large) {
      return base::unexpected("reply body larger than " + std::to_string(kMaxReplyBytes) +
                              " bytes");
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && stopped()) {
      return base::unexpected(std::string(kStopped));
    }
    if (code != CURLE_OK) {
      return base::unexpected(failure_text(c, h, code, error_detail, watch));
    }
    long status = 0;
    c->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), std::move(sink.body)};
  }

  base::Result<int, std::string> get_streaming(const std::string& url, const HttpLimits& limits,
                                               ReplySink& reply_sink) override {
    TRY_ASSIGN(const Curl* c, curl());
    TRY_ASSIGN(const Handle handle, new_handle(c));
    CURL* h = handle.get();
    StreamSink sink{c, h, &reply_sink};
    char error_detail[CURL_ERROR_SIZE] = {};
    set_connection(c, h, url, limits, error_detail);
    // Large pieces: each one costs the sink a decoding step and a write to its spool.
    c->easy_setopt(h, CURLOPT_BUFFERSIZE, 512L << 10);
    c->easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_streamed_data);
    c->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    c->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    Watch watch;
    watch.running = m_running;
    set_watch(c, h, limits, watch);
    // A streamed reply (an archive page, a blob) may be long in coming: Ctrl+C ends it too.
    const CURLcode code =
        m_running != nullptr ? perform_stoppable(c, h, *m_running) : c->easy_perform(h);
    if (sink.stopped) {
      return base::unexpected(std::string(kStoppedBySink));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && stopped()) {
      return base::unexpected(std::string(kStopped));
    }
    if (code != CURLE_OK) {
      return base::unexpected(failure_text(c, h, code, error_detail, watch));
    }
    long status = 0;
    c->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int>(status);
  }

 private:
  bool stopped() const { return m_running != nullptr && !m_running->load(); }

  const std::atomic<bool>* m_running;
};

}  // namespace

base::Result<HttpResponse, std::string> Http::request_streamed(std::string_view method,
                                                               const std::string& url,
                                                               HttpBody& body,
                                                               std::string_view content_type,
                                                               const HttpLimits& limits) {
  std::string whole;
  std::uint8_t piece[std::size_t{64} << 10];
  for (;;) {
    const auto n = body.read(piece);
    if (!n) {
      return base::unexpected(std::string("the request body could not be produced"));
    }
    if (*n == 0) {
      break;
    }
    whole.append(reinterpret_cast<const char*>(piece), *n);
  }
  return request(method, url, whole, content_type, limits);
}

Http& system_http() {
  static CurlHttp http;
  return http;
}

std::unique_ptr<Http> stoppable_http(const std::atomic<bool>& running) {
  return std::make_unique<CurlHttp>(&running);
}

std::string status_text(int status) {
  // The reason phrases of the IANA HTTP Status Code Registry. Codes it lists only as "(Unused)"
  // (306, 418) have no phrase.
  static constexpr struct {
    int code;
    const char* phrase;
  } kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& entry : kPhrases) {
    if (entry.code == status) {
      return std::to_string(status) + " " + entry.phrase;
    }
  }
  return std::to_string(status) + " <unknown status code>";
}

}  // namespace platform
