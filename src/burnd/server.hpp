#pragma once

// The HTTP side of the server, on libmicrohttpd: its own epoll loop in a pool of threads, the
// limits on connections, headers, bodies and idle time, and the glue between a request and the
// store. Store calls never run on the HTTP threads: a request that needs the store is suspended,
// handed to a store worker, and resumed with its reply, so a commit's fsync never stalls the
// other connections of a thread.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "burnd/blob_store.hpp"
#include "burnd/config.hpp"

namespace burnd {

class Server {
 public:
  /// Starts serving `config.listen` (and `config.admin_listen`) from `store`, which must
  /// outlive the server. Fails with one line.
  static base::Result<std::unique_ptr<Server>, std::string> start(const Config& config,
                                                                  BlobStore& store);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port served (the one the system chose for port 0).
  std::uint16_t port() const;
  std::uint16_t admin_port() const;

  /// Stops accepting connections, lets the requests in flight finish for at most
  /// `seconds`, and stops.
  void drain(unsigned seconds);

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace burnd
